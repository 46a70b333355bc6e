// Admission of callers signed in at one module into the modules on its line:
// the position check, the origin link, administrator rights that never
// travel upward, and the administrators of a module let in below it.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admission_world.hpp"
#include "module/module_address.hpp"
#include "run_awaitable.hpp"
#include "session/descendant_admission.hpp"

namespace kavro::session {
namespace {

namespace s = module::substrate;
using test::admission_world;
using test::value_in;

DescendantAdmissionRequest from(std::string caller_module, std::string subject, std::string target) {
  return DescendantAdmissionRequest{std::move(subject), std::move(caller_module), admission_world().stage, "root",
                                    std::move(target)};
}

bool is_admin_through(const request::RequestSession& session) {
  auto admin = test::run(request::request_query(session, "RETURN fn::session_is_admin();"));
  if (!admin) throw std::runtime_error(admin.error().text());
  return admin->is_bool() && admin->as_bool();
}

TEST(DescendantAdmission, ADescendantAdministratorIsNoAdministratorAbove) {
  const auto& w = admission_world();
  test::make_local_user(w.grand, "gus", "Gus", true);
  for (const auto* target : {&w.kid, &w.registry}) {
    SCOPED_TRACE(target->ns);
    auto session = test::run(admit_local_caller(from("grand", "user:gus", target->ns), w.root_client, w.settings));
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->principal, "user:gus");
    EXPECT_EQ(session->created_principal, test::grand_link("gus"));
    EXPECT_FALSE(is_admin_through(*session));
    const auto row = value_in(*target, "RETURN SELECT root_subject, is_admin FROM ONLY user:gus;");
    EXPECT_EQ(row["root_subject"], test::grand_link("gus"));
    EXPECT_EQ(row["is_admin"], false);
  }

  // What the ancestor decides for the account is kept: its own grant makes
  // the caller an administrator there, and the next admission finds it.
  test::expect_ok(test::root_sql(w.kid, "UPDATE user:gus SET is_admin = true;"));
  auto again = test::run(admit_local_caller(from("grand", "user:gus", "kid"), w.root_client, w.settings));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->created_principal, "");
  EXPECT_TRUE(is_admin_through(*again));
}

TEST(DescendantAdmission, OnlyTheCallerModuleAndItsAncestorsAreReached) {
  const auto& w = admission_world();
  const auto ref = [](std::string_view module) {
    return fmt::format(
        "{}@{}", module,
        value_in(admission_world().registry, fmt::format("RETURN <string>module:{}.incarnation;", module))
            .get<std::string>());
  };
  struct Case {
    std::string caller, user, target;
  };
  // A sibling of the caller module's parent, whose database is never
  // touched, so the caller needs no account; and a child of the caller
  // module, which a member there does not reach.
  test::make_local_user(w.kid, "kim", "Kim", false);
  for (const Case& c : {Case{"grand", "user:nobody", "other"}, Case{"kid", "user:kim", "grand"}}) {
    SCOPED_TRACE(c.target);
    auto refused = test::run(admit_local_caller(from(c.caller, c.user, c.target), w.root_client, w.settings));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), fmt::format("module `{}` is not admitted to `{}`", ref(c.caller), ref(c.target)));
  }
  EXPECT_EQ(value_in(w.grand, "RETURN count(SELECT id FROM user WHERE id = user:kim);"), 0);

  // The target is looked up before the caller module's chain is walked: an
  // unknown target is named even from a disabled caller module.
  test::expect_ok(test::root_sql(
      w.registry, "CREATE module:off SET name = 'Off', key = 'off', parent = module:root, enabled = false;"));
  auto unknown = test::run(admit_local_caller(from("off", "user:nobody", "nowhere"), w.root_client, w.settings));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<s::UnknownModule>()) << unknown.error().text();

  test::make_local_user(w.grand, "gwen", "Gwen", false, ", enabled = false");
  auto inactive = test::run(admit_local_caller(from("grand", "user:gwen", "kid"), w.root_client, w.settings));
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().text(), "module session principal is inactive");
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT id FROM user WHERE id = user:gwen);"), 0);
}

// An administrator of a module is one in every module below it, as the
// root's are, judged by the module's own row each time: once that row says
// otherwise (no longer an administrator, a password to change, disabled)
// the account below opens nothing more.
TEST(DescendantAdmission, AnAdministratorOfAModuleIsAdmittedBelowItAsAnAdministrator) {
  const auto& w = admission_world();
  const std::string link = fmt::format("kid@{}/user:kade", w.kid_incarnation);
  test::make_local_user(w.kid, "kade", "Kade", true);
  auto session = test::run(admit_local_caller(from("kid", "user:kade", "grand"), w.root_client, w.settings));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->principal, "user:kade");
  EXPECT_EQ(session->created_principal, link);
  EXPECT_TRUE(is_admin_through(*session));
  const auto row = value_in(w.grand, "RETURN SELECT root_subject, is_admin FROM ONLY user:kade;");
  EXPECT_EQ(row["root_subject"], link);
  EXPECT_EQ(row["is_admin"], true);

  struct Case {
    const char* change;
    const char* refusal;
  };
  const std::string not_admitted =
      fmt::format("module `kid@{}` is not admitted to `grand@{}`", w.kid_incarnation, w.grand_incarnation);
  const Case cases[] = {
      {"is_admin = false", not_admitted.c_str()},
      {"must_reset_password = true", "module session principal is inactive"},
      {"enabled = false", "module session principal is inactive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    test::expect_ok(test::root_sql(w.kid, std::string("UPDATE user:kade SET ") + c.change + ";"));
    auto refused = test::run(admit_local_caller(from("kid", "user:kade", "grand"), w.root_client, w.settings));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.refusal);
    test::expect_ok(
        test::root_sql(w.kid, "UPDATE user:kade SET is_admin = true, must_reset_password = false, enabled = true;"));
  }
  auto again = test::run(admit_local_caller(from("kid", "user:kade", "grand"), w.root_client, w.settings));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->created_principal, "");
}

TEST(DescendantAdmission, AFailedAdmissionRemovesTheAccountItCreated) {
  const auto& w = admission_world();
  test::make_local_user(w.grand, "gia", "Gia", false);
  test::HookedSteps steps;
  steps.fail_attest = [] { return std::optional<ModuleSubstrateError>(s::AttestationFailed{"forced"}); };
  test::FakeAdmissionClock clock;
  auto failed =
      test::run(admit_local_caller(from("grand", "user:gia", "kid"), w.root_client, w.settings, steps, clock));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "module session attestation failed: forced");
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT id FROM user WHERE id = user:gia);"), 0);
  EXPECT_FALSE(test::on_disk(w.kid, "users/gia"));

  // When the removal is refused too, both failures are told.
  test::make_local_user(w.grand, "gil2", "Gil", false);
  test::HookedSteps relinked;
  relinked.before_attest = [&] {
    test::expect_ok(test::root_sql(w.kid, "UPDATE user:gil2 SET root_subject = 'elsewhere';"));
  };
  relinked.fail_attest = steps.fail_attest;
  auto left =
      test::run(admit_local_caller(from("grand", "user:gil2", "kid"), w.root_client, w.settings, relinked, clock));
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().text(),
            "descendant account created by this admission could not be removed: database: SurrealDB query error: \"An "
            "error occurred: refusing to remove a same-ID account this admission did not create\"; admission: module "
            "session attestation failed: forced");
}

// An id the database quotes (about a third of random ids begin with a digit)
// reaches admission as the database named it at the sign-in: the caller is
// admitted, and the account a failed admission made is removed again.
TEST(DescendantAdmission, ACallerWhoseIdTheDatabaseQuotesIsAdmittedAndItsAccountRemoved) {
  const auto& w = admission_world();
  const std::string open = "\xE2\x9F\xA8";
  const std::string close = "\xE2\x9F\xA9";
  const auto kid_has = [&](std::string_view id) {
    return value_in(w.kid, fmt::format("RETURN count(SELECT id FROM user WHERE id = type::record('user', '{}'));", id));
  };
  test::make_local_user(w.grand, "0gdig7", "Gdig", false);
  auto session =
      test::run(admit_local_caller(from("grand", "user:" + open + "0gdig7" + close, "kid"), w.root_client, w.settings));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(module::canonical_user_subject(session->principal), "user:0gdig7");
  EXPECT_EQ(session->created_principal, test::grand_link("0gdig7"));
  EXPECT_EQ(kid_has("0gdig7"), 1);

  test::make_local_user(w.grand, "1gdig7", "Gdig", false);
  test::HookedSteps steps;
  steps.fail_attest = [] { return std::optional<ModuleSubstrateError>(s::AttestationFailed{"forced"}); };
  test::FakeAdmissionClock clock;
  auto failed = test::run(admit_local_caller(from("grand", "user:" + open + "1gdig7" + close, "kid"), w.root_client,
                                             w.settings, steps, clock));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "module session attestation failed: forced");
  EXPECT_EQ(kid_has("1gdig7"), 0);
  EXPECT_FALSE(test::on_disk(w.kid, "users/1gdig7"));
}

}  // namespace
}  // namespace kavro::session
