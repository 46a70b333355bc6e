// Module sessions kept between one caller's admissions: reused only while
// every fact they were opened under holds, opened afresh otherwise, and
// never a way past a refusal.

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admission_world.hpp"
#include "json/writer.hpp"
#include "run_awaitable.hpp"
#include "session/kept_module_sessions.hpp"
#include "session/request_admission.hpp"

namespace kavro::session {
namespace {

using test::admission_world;
using test::value_in;

struct KeptWorld {
  std::chrono::steady_clock::time_point now{};
  KeptModuleSessions kept{std::chrono::seconds(60), 8, [this] { return now; }};
  test::HookedSteps steps;
  test::FakeAdmissionClock clock;

  std::expected<request::RequestSession, ModuleSubstrateError> admit(std::string subject,
                                                                     std::optional<std::string> target) {
    AdmissionRequest request{std::move(subject), admission_world().stage, "root", std::move(target)};
    request.kept = &kept;
    return test::run(
        admit_request(std::move(request), admission_world().root_client, admission_world().settings, steps, clock));
  }
};

TEST(KeptModuleSession, ServesTheNextAdmissionOnlyWhileEveryFactItWasOpenedUnderHolds) {
  const auto& w = admission_world();
  KeptWorld k;
  test::make_root_user("kip", "Kip", true);
  auto admit = [&] { return k.admit("user:kip", "kid"); };

  // The admission that creates the account keeps nothing: a call that fails
  // later removes that account again.
  auto created = admit();
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->created_principal, "user:kip");
  EXPECT_EQ(k.kept.size(), 0u);
  ASSERT_TRUE(admit());
  EXPECT_EQ(k.steps.grants, 2);
  EXPECT_EQ(k.kept.size(), 1u);

  // Kept: no grant, the same principal, and the session works.
  auto reused = admit();
  ASSERT_TRUE(reused) << reused.error().text();
  EXPECT_EQ(k.steps.grants, 2);
  EXPECT_EQ(reused->principal, "user:kip");
  EXPECT_EQ(reused->created_principal, "");
  auto admin = test::run(request::request_query(*reused, "RETURN fn::session_is_admin();"));
  ASSERT_TRUE(admin) << admin.error().text();
  EXPECT_EQ(json::write_compact(*admin), "true");

  // A changed profile at the root provisions the account again.
  value_in(w.registry, "UPDATE user:kip SET name = 'Kip Renamed';");
  ASSERT_TRUE(admit());
  EXPECT_EQ(k.steps.grants, 3);
  EXPECT_EQ(value_in(w.kid, "RETURN user:kip.name;"), "Kip Renamed");
  ASSERT_TRUE(admit());
  EXPECT_EQ(k.steps.grants, 3);
  // Back to the first name: provisioned again, not served by what was kept
  // under it before.
  value_in(w.registry, "UPDATE user:kip SET name = 'Kip';");
  ASSERT_TRUE(admit());
  EXPECT_EQ(k.steps.grants, 4);
  EXPECT_EQ(value_in(w.kid, "RETURN user:kip.name;"), "Kip");
  EXPECT_EQ(k.kept.size(), 1u);

  // Past the keep time the session is opened afresh.
  k.now += std::chrono::seconds(61);
  ASSERT_TRUE(admit());
  EXPECT_EQ(k.steps.grants, 5);

  // A refusal is the same with a session kept: the root account disabled,
  // then the child's account disabled. The kept session goes with it.
  struct Refusal {
    const test::TestDatabase& where;
    const char* off;
    const char* on;
  };
  const Refusal refusals[] = {
      {w.registry, "UPDATE user:kip SET enabled = false;", "UPDATE user:kip SET enabled = true;"},
      {w.kid, "UPDATE user:kip SET enabled = false;", "UPDATE user:kip SET enabled = true;"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.off);
    ASSERT_TRUE(admit());
    ASSERT_EQ(k.kept.size(), 1u);
    value_in(refusal.where, refusal.off);
    auto refused = admit();
    EXPECT_FALSE(refused);
    value_in(refusal.where, refusal.on);
  }
  EXPECT_EQ(k.kept.size(), 0u);
  const int before = k.steps.grants;
  ASSERT_TRUE(admit());
  EXPECT_EQ(k.steps.grants, before + 1);
}

// A caller who is no administrator is kept under the account the child gave
// its origin, whose id is not the caller's.
TEST(KeptModuleSession, AMemberKeepsTheAccountTheChildGaveIt) {
  const auto& w = admission_world();
  KeptWorld k;
  test::make_root_user("kim", "Kim", false, "kid");
  test::make_local_user(w.kid, "kim_here", "Kim", false,
                        fmt::format(", root_subject = 'user:kim', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  for (int i = 0; i < 3; ++i) {
    auto session = k.admit("user:kim", std::nullopt);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->principal, "user:kim_here");
  }
  EXPECT_EQ(k.steps.grants, 1);
  // The account handed to someone else: the kept session no longer attests.
  value_in(w.kid, "UPDATE user:kim_here SET root_subject = 'user:someone_else';");
  EXPECT_FALSE(k.admit("user:kim", std::nullopt));
  EXPECT_EQ(k.kept.size(), 0u);
}

}  // namespace
}  // namespace kavro::session
