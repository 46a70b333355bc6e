// Admission of callers signed in at the root: provisioning for
// administrators, lookup for everyone else, clean-up of a created account
// after a failed attempt, and the retry and restart loop.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admission_world.hpp"
#include "json/writer.hpp"
#include "module/module_address.hpp"
#include "run_awaitable.hpp"
#include "session/local_admission.hpp"
#include "session/request_admission.hpp"

namespace kavro::session {
namespace {

namespace s = module::substrate;
using test::admission_world;
using test::value_in;

AdmissionRequest into(std::string subject, std::optional<std::string> target) {
  return AdmissionRequest{std::move(subject), admission_world().stage, "root", std::move(target)};
}

std::string home_key_in_kid(std::string_view id) {
  return value_in(admission_world().kid, fmt::format("RETURN user:{}.home_key;", id)).get<std::string>();
}

bool kid_has_user(std::string_view id) {
  return value_in(admission_world().kid, fmt::format("RETURN count(SELECT id FROM user WHERE id = user:{});", id))
             .get<int>() == 1;
}

ModuleSubstrateError revalidation_refused() {
  return s::AdmissionRevalidationFailed{
      "database: SurrealDB query error: \"An error occurred: module grant changed "
      "before admission\""};
}

TEST(RequestAdmission, RootAdministratorGetsTheSameIdAccountHomeAndCortexInAChild) {
  const auto& w = admission_world();
  test::make_root_user("ann", "Ann", true);
  auto session = test::run(admit_request(into("user:ann", "kid"), w.root_client, w.settings));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->principal, "user:ann");
  EXPECT_EQ(session->created_principal, "user:ann");
  EXPECT_EQ(session->ns, "kid");
  EXPECT_EQ(session->incarnation, w.kid_incarnation);

  const auto row = value_in(
      w.kid,
      "RETURN SELECT root_subject, <string>module_incarnation AS lifetime, is_admin, home_key FROM ONLY user:ann;");
  EXPECT_EQ(row["root_subject"], "user:ann");
  EXPECT_EQ(row["lifetime"], w.kid_incarnation);
  EXPECT_EQ(row["is_admin"], true);
  EXPECT_EQ(row["home_key"], "ann");
  EXPECT_TRUE(test::kid_file("users/ann/README.md"));
  EXPECT_TRUE(test::kid_file("users/ann/cortex/README.md"));

  // The session is the administrator's own, in the child's database.
  auto admin = test::run(request::request_query(*session, "RETURN fn::session_is_admin();"));
  ASSERT_TRUE(admin) << admin.error().text();
  EXPECT_EQ(json::write_compact(*admin), "true");

  // The next admission finds the account and creates nothing.
  auto again = test::run(admit_request(into("user:ann", "kid"), w.root_client, w.settings));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->created_principal, "");
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT id FROM user WHERE root_subject = 'user:ann');"), 1);
}

// A root account, and with `from_before` the administrator's account in kid
// that an admission made for it before admin_source was recorded.
void make_root_member(const std::string& id, bool root_admin, bool from_before) {
  const auto& w = admission_world();
  test::make_root_user(id, id, root_admin);
  if (!from_before) return;
  test::make_local_user(
      w.kid, id, id, true,
      fmt::format(", root_subject = 'user:{}', module_incarnation = <uuid>'{}'", id, w.kid_incarnation));
}

// What is done to a root member's rights, in order: an admission into the
// child or the grandchild, a change of her right at the root, and one the
// child's administrator makes there in a session of hers.
enum class RightStep { kAdmitKid, kAdmitGrand, kDemoteAtRoot, kPromoteAtRoot, kChildPromotes, kChildDemotes };

// Runs `steps` for the root account `id`; the session of the last admission
// into `watched` ("kid" or "grand").
std::optional<request::RequestSession> run_right_steps(const std::string& id, const std::vector<RightStep>& steps,
                                                       const request::RequestSession& kid_admin,
                                                       std::string_view watched) {
  using enum RightStep;
  const auto& w = admission_world();
  std::optional<request::RequestSession> last;
  for (const RightStep step : steps) {
    switch (step) {
      case kAdmitKid:
      case kAdmitGrand: {
        const std::string target = step == kAdmitKid ? "kid" : "grand";
        auto admitted = test::run(admit_request(into("user:" + id, target), w.root_client, w.settings));
        EXPECT_TRUE(admitted) << admitted.error().text();
        if (!admitted) return std::nullopt;
        if (target == watched) last = std::move(*admitted);
        break;
      }
      case kDemoteAtRoot:
      case kPromoteAtRoot:
        value_in(w.registry, fmt::format("UPDATE user:{} SET is_admin = {};", id, step == kPromoteAtRoot));
        break;
      case kChildPromotes:
      case kChildDemotes: {
        auto changed = test::run(request::request_query(
            kid_admin,
            fmt::format("UPDATE user:{} SET is_admin = {} RETURN VALUE is_admin;", id, step == kChildPromotes)));
        EXPECT_TRUE(changed) << changed.error().text();
        if (!changed) return std::nullopt;
        EXPECT_EQ(json::write_compact(*changed), fmt::format("[{}]", step == kChildPromotes));
        break;
      }
    }
  }
  return last;
}

// What an account made for a root administrator in a child may do there
// follows where the right came from. A right the admission gave because she
// administers the root ends with it (and comes back with it); one the
// child's own administrators gave or took, in a session of theirs, stays
// whatever happens at the root; an account from before this was recorded
// counts as one the admission gave, whenever she comes again.
TEST(RequestAdmission, AnAdministratorsRightInAChildFollowsTheRootUnlessTheChildDecidedIt) {
  const auto& w = admission_world();
  test::make_local_user(w.kid, "rf_kid_admin", "Rf Kid Admin", true);
  auto kid_admin = test::run(resolve_admission_target(
      LocalAdmissionRequest{"user:rf_kid_admin", "kid", w.stage, "root"}, w.root_client, w.settings));
  ASSERT_TRUE(kid_admin) << kid_admin.error().text();

  using enum RightStep;
  constexpr RightStep kAdmit = kAdmitKid;
  struct Case {
    const char* name;
    bool root_admin;       // at the root before the first step
    bool row_from_before;  // the child's account made as an administrator before admin_source was recorded
    std::vector<RightStep> steps;
    bool admin;  // in the session of the last admission, and on the row
    const char* source;
  };
  const Case cases[] = {
      {"demoted at the root", true, false, {kAdmit, kDemoteAtRoot, kAdmit}, false, "above_ended"},
      {"promoted at the root again",
       true,
       false,
       {kAdmit, kDemoteAtRoot, kAdmit, kPromoteAtRoot, kAdmit},
       true,
       "above"},
      {"an account from before, met while she administers the root, then demoted there",
       true,
       true,
       {kAdmit, kDemoteAtRoot, kAdmit},
       false,
       "above_ended"},
      // Before the mark only a root administrator's admission made a root
      // member an administrator of a child: a right from then follows the
      // root, whether or not she came while she held it there.
      {"an account from before of a member of the root", false, true, {kAdmit}, false, "above_ended"},
      {"an account from before, demoted at the root before she came again",
       true,
       true,
       {kDemoteAtRoot, kAdmit},
       false,
       "above_ended"},
      {"an account from before, demoted at the root before she came again, then promoted there",
       true,
       true,
       {kDemoteAtRoot, kAdmit, kPromoteAtRoot, kAdmit},
       true,
       "above"},
      {"promoted by the child, then demoted at the root",
       true,
       false,
       {kAdmit, kChildDemotes, kChildPromotes, kDemoteAtRoot, kAdmit},
       true,
       "module"},
      {"promoted by the child once the root's right ended",
       true,
       false,
       {kAdmit, kDemoteAtRoot, kAdmit, kChildPromotes, kPromoteAtRoot, kAdmit, kDemoteAtRoot, kAdmit},
       true,
       "module"},
      {"demoted by the child while she administers the root",
       true,
       false,
       {kAdmit, kChildDemotes, kAdmit},
       false,
       "module"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("rf{}", n++);
    make_root_member(id, c.root_admin, c.row_from_before);
    const auto last = run_right_steps(id, c.steps, *kid_admin, "kid");
    ASSERT_TRUE(last);
    auto admin = test::run(request::request_query(*last, "RETURN fn::session_is_admin();"));
    ASSERT_TRUE(admin) << admin.error().text();
    EXPECT_EQ(json::write_compact(*admin), c.admin ? "true" : "false");
    const auto row = value_in(w.kid, fmt::format("RETURN SELECT is_admin, admin_source FROM ONLY user:{};", id));
    EXPECT_EQ(row["is_admin"], c.admin);
    EXPECT_EQ(row.value("admin_source", "none"), std::string(c.source));
  }
}

// A child whose account table an earlier version made, without the mark of
// where a right came from: the first admissions after the upgrade give a
// root administrator her account there and take back the right of one the
// root demoted, from an account the earlier version made for her.
TEST(RequestAdmission, AChildOfAnEarlierVersionFollowsTheRootsRightsFromItsFirstAdmission) {
  const auto& w = admission_world();
  const auto info = value_in(w.kid, "INFO FOR TABLE user;");
  const std::string field = info["fields"]["admin_source"].get<std::string>();
  const std::string event = info["events"]["user_admin_decided_here"].get<std::string>();
  struct Restore {
    const test::TestDatabase& kid;
    std::string statements;
    ~Restore() { value_in(kid, statements); }
  } restore{w.kid, field + "; " + event + ";"};
  value_in(w.kid, "REMOVE EVENT user_admin_decided_here ON user; REMOVE FIELD admin_source ON user;");

  struct Case {
    const char* name;
    bool account_from_before;  // an administrator's account the earlier version made
    bool root_admin;           // at the root when she comes
    bool admin;
  };
  const Case cases[] = {
      {"a root administrator new to the child", false, true, true},
      {"a root administrator with an account from before", true, true, true},
      {"demoted at the root, with an account from before", true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("ev{}", n++);
    make_root_member(id, c.root_admin, c.account_from_before);
    auto admitted = test::run(admit_request(into("user:" + id, "kid"), w.root_client, w.settings));
    ASSERT_TRUE(admitted) << admitted.error().text();
    auto admin = test::run(request::request_query(*admitted, "RETURN fn::session_is_admin();"));
    ASSERT_TRUE(admin) << admin.error().text();
    EXPECT_EQ(json::write_compact(*admin), c.admin ? "true" : "false");
    EXPECT_EQ(value_in(w.kid, fmt::format("RETURN user:{}.is_admin;", id)), c.admin);
  }
}

// An administrator of a child by the child's own decision administers the
// modules below it, as the root's administrators do: her right in the
// grandchild stays while the child's holds, whatever the root decides, and
// ends once the child's administrators take theirs back. A right in the
// grandchild that only the root's right gave ends with the root's.
TEST(RequestAdmission, AChildsOwnAdministratorKeepsTheModulesBelowItWhateverTheRootDecides) {
  const auto& w = admission_world();
  test::make_local_user(w.kid, "gd_kid_admin", "Gd Kid Admin", true);
  auto kid_admin = test::run(resolve_admission_target(
      LocalAdmissionRequest{"user:gd_kid_admin", "kid", w.stage, "root"}, w.root_client, w.settings));
  ASSERT_TRUE(kid_admin) << kid_admin.error().text();

  using enum RightStep;
  struct Case {
    const char* name;
    std::vector<RightStep> steps;  // she administers the root before the first
    bool admin;                    // in the grandchild's last session, and on its row
    const char* source;            // of the grandchild's row
  };
  const Case cases[] = {
      {"the child's own right, the root's ended",
       {kAdmitKid, kChildDemotes, kChildPromotes, kAdmitGrand, kDemoteAtRoot, kAdmitGrand},
       true,
       "above"},
      {"made the child's administrator once the root's right ended, new to the grandchild",
       {kAdmitKid, kDemoteAtRoot, kAdmitKid, kChildPromotes, kAdmitGrand},
       true,
       "above"},
      {"the child's own right taken back",
       {kAdmitKid, kChildDemotes, kChildPromotes, kAdmitGrand, kDemoteAtRoot, kAdmitGrand, kChildDemotes, kAdmitGrand},
       false,
       "above_ended"},
      {"only the root's right", {kAdmitKid, kAdmitGrand, kDemoteAtRoot, kAdmitGrand}, false, "above_ended"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("gd{}", n++);
    test::make_root_user(id, id, true);
    const auto last = run_right_steps(id, c.steps, *kid_admin, "grand");
    ASSERT_TRUE(last);
    auto admin = test::run(request::request_query(*last, "RETURN fn::session_is_admin();"));
    ASSERT_TRUE(admin) << admin.error().text();
    EXPECT_EQ(json::write_compact(*admin), c.admin ? "true" : "false");
    const auto row = value_in(w.grand, fmt::format("RETURN SELECT is_admin, admin_source FROM ONLY user:{};", id));
    EXPECT_EQ(row["is_admin"], c.admin);
    EXPECT_EQ(row.value("admin_source", "none"), std::string(c.source));
  }
}

// The same-ID account is found or made in the request that issues its
// session grant; when the account script refuses, that grant is revoked
// again, and a good admission leaves none either.
TEST(RequestAdmission, TheGrantSentWithARefusedAccountScriptDoesNotStayLive) {
  const auto& w = admission_world();
  auto live_grants = [&](std::string_view id) {
    const auto grants = value_in(w.kid, "ACCESS module_session SHOW WHERE revocation = NONE;");
    int n = 0;
    for (const auto& g : grants) n += g.dump().find(fmt::format("user:{}", id)) != std::string::npos ? 1 : 0;
    return n;
  };
  test::make_root_user("pg_stale", "Pg Stale", true);
  // An account of the child under that id that belongs to another origin.
  test::make_local_user(
      w.kid, "pg_stale", "Pg Stale", false,
      fmt::format(", root_subject = 'user:someone', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  auto refused = test::run(admit_request(into("user:pg_stale", "kid"), w.root_client, w.settings));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "same-ID target principal is independent, inactive or stale");
  EXPECT_EQ(live_grants("pg_stale"), 0);

  test::make_root_user("pg_fresh", "Pg Fresh", true);
  auto admitted = test::run(admit_request(into("user:pg_fresh", "kid"), w.root_client, w.settings));
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(live_grants("pg_fresh"), 0);
}

TEST(RequestAdmission, OtherCallersAreOnlyLookedUp) {
  const auto& w = admission_world();
  test::make_root_user("bo", "Bo", false, "kid");
  auto missing = test::run(admit_request(into("user:bo", std::nullopt), w.root_client, w.settings));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "module `kid` has no active target user for root subject `user:bo`");
  EXPECT_FALSE(kid_has_user("bo"));

  // An account the child gave this origin admits the caller into its home
  // module when no target is named.
  test::make_local_user(w.kid, "bo_here", "Bo", false,
                        fmt::format(", root_subject = 'user:bo', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  auto session = test::run(admit_request(into("user:bo", std::nullopt), w.root_client, w.settings));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->principal, "user:bo_here");
  EXPECT_EQ(session->ns, "kid");
  EXPECT_EQ(session->created_principal, "");

  for (std::string_view subject : {"user:", "member:bo", "user:a.b", "bo"}) {
    SCOPED_TRACE(subject);
    auto refused = test::run(admit_request(into(std::string(subject), "kid"), w.root_client, w.settings));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), fmt::format("user `{}` has no active module projection", subject));
  }
}

// A root id that is no plain identifier reaches admission bare or quoted (the
// database answers "user:⟨0abc⟩"), and the child's account for it may carry
// its origin link in any of the database's spellings: the caller is found in
// each case, under the child's account whatever its own id looks like, and
// the refusal names the link bare.
TEST(RequestAdmission, CallersWhoseIdsNeedQuotesAreLookedUpInEverySpelling) {
  const auto& w = admission_world();
  const std::string open = "\xE2\x9F\xA8";
  const std::string close = "\xE2\x9F\xA9";
  struct Case {
    std::string id;
    std::string subject;      // as the caller's token names it
    std::string stored_link;  // as the child's row holds it
  };
  const std::vector<Case> cases = {
      {"0sp_digit", "user:" + open + "0sp_digit" + close, "user:0sp_digit"},
      {"1sp_digit", "user:1sp_digit", "user:" + open + "1sp_digit" + close},
      {"sp-hyphen", "user:" + open + "sp-hyphen" + close, "user:`sp-hyphen`"},
      {"sp-hyphen-two", "user:`sp-hyphen-two`", "user:" + open + "sp-hyphen-two" + close},
      {"sp_plain", "user:sp_plain", "user:sp_plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    test::expect_ok(test::root_sql(
        w.registry, fmt::format("CREATE type::record('user', '{0}') SET name = '{0}', email = '{0}@example.org', "
                                "password_hash = 'x', is_admin = false, home_module = module:kid, "
                                "root_subject = 'user:{0}', module_incarnation = module:root.incarnation;",
                                c.id)));
    auto missing = test::run(admit_request(into(c.subject, std::nullopt), w.root_client, w.settings));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              fmt::format("module `kid` has no active target user for root subject `user:{}`", c.id));

    std::string key = c.id;
    std::replace(key.begin(), key.end(), '_', '-');
    test::expect_ok(test::root_sql(
        w.kid, fmt::format("CREATE type::record('user', '{0}_here') SET name = '{0}', email = 'here-{0}@example.org', "
                           "password_hash = 'x', is_admin = false, home_key = 'local-here-{1}', "
                           "root_subject = '{2}', module_incarnation = <uuid>'{3}';",
                           c.id, key, c.stored_link, w.kid_incarnation)));
    auto session = test::run(admit_request(into(c.subject, std::nullopt), w.root_client, w.settings));
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->ns, "kid");
    // The session names its principal as the database does.
    EXPECT_EQ(module::canonical_user_subject(session->principal), "user:" + c.id + "_here");
  }
}

// The home "cy" already holds an older file, so the account gets a home of
// its own; a file that arrives in that home before the failure is not the
// admission's and stays.
TEST(RequestAdmission, FailureAfterCreationRemovesExactlyWhatItCreated) {
  const auto& w = admission_world();
  test::make_root_user("cy", "Cy", true);
  test::put_on_disk(w.kid, "users/cy/notes/old.md", "older");
  test::HookedSteps steps;
  std::string key;
  steps.before_attest = [&] {
    key = home_key_in_kid("cy");
    test::put_on_disk(w.kid, "users/" + key + "/late.md", "not the admission's");
  };
  steps.fail_attest = [] { return std::optional<ModuleSubstrateError>(s::AttestationFailed{"forced"}); };
  test::FakeAdmissionClock clock;
  auto failed = test::run(admit_request(into("user:cy", "kid"), w.root_client, w.settings, steps, clock));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "module session attestation failed: forced");

  EXPECT_EQ(key, "user-" + value_in(w.kid, "RETURN crypto::sha256('user:cy');").get<std::string>());
  EXPECT_FALSE(kid_has_user("cy"));
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT id FROM access_grant WHERE user = user:cy);"), 0);
  EXPECT_FALSE(test::kid_file("users/" + key + "/README.md"));
  EXPECT_FALSE(test::kid_file("users/" + key + "/cortex/README.md"));
  EXPECT_FALSE(test::on_disk(w.kid, "users/" + key + "/cortex"));
  EXPECT_TRUE(test::on_disk(w.kid, "users/" + key + "/late.md"));
  EXPECT_TRUE(test::on_disk(w.kid, "users/cy/notes/old.md"));
}

TEST(RequestAdmission, ARemovedHomeIsFreeForTheNextAttempt) {
  const auto& w = admission_world();
  test::make_root_user("dee", "Dee", true);
  test::HookedSteps steps;
  int attests = 0;
  // The first attempt meets a busy database after the account was made.
  steps.fail_attest = [&] {
    return ++attests == 1 ? std::optional<ModuleSubstrateError>(s::TargetSessionGrantFailed{"database: Resource busy"})
                          : std::nullopt;
  };
  test::FakeAdmissionClock clock;
  auto session = test::run(admit_request(into("user:dee", "kid"), w.root_client, w.settings, steps, clock));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(attests, 2);
  EXPECT_EQ(home_key_in_kid("dee"), "dee");
  EXPECT_EQ(session->created_principal, "user:dee");
}

TEST(RequestAdmission, AnAccountThatCannotBeRemovedIsReported) {
  const auto& w = admission_world();
  const std::string refusal =
      "descendant account created by this admission could not be removed: database: SurrealDB query error: \"An "
      "error occurred: refusing to remove a same-ID account this admission did not create\"; admission: ";
  struct Case {
    std::string id;
    bool changed;  // the attempt ends in a changed registry rather than an error
    std::string admission;
  };
  const Case cases[] = {{"eve", false, "module session attestation failed: forced"},
                        {"eli", true, "admission changed before the session was ready"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    test::make_root_user(c.id, c.id, true);
    test::HookedSteps steps;
    // Someone relinks the new row before the attempt fails.
    const auto relink = [&] {
      test::expect_ok(test::root_sql(w.kid, fmt::format("UPDATE user:{} SET root_subject = 'user:someone';", c.id)));
    };
    if (c.changed) {
      steps.fail_revalidate = [&] {
        relink();
        return std::optional<ModuleSubstrateError>(revalidation_refused());
      };
    } else {
      steps.before_attest = relink;
      steps.fail_attest = [] { return std::optional<ModuleSubstrateError>(s::AttestationFailed{"forced"}); };
    }
    test::FakeAdmissionClock clock;
    auto failed = test::run(admit_request(into("user:" + c.id, "kid"), w.root_client, w.settings, steps, clock));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<s::DescendantAccountLeftBehind>());
    EXPECT_EQ(failed.error().text(), refusal + c.admission);
    // A left-behind account ends the call.
    EXPECT_EQ(steps.grants, 1);
    EXPECT_TRUE(kid_has_user(c.id));
  }
}

TEST(RequestAdmission, ThreeChangedRegistriesInARowEndTheCallWithoutLeftovers) {
  const auto& w = admission_world();
  test::make_root_user("fay", "Fay", true);
  test::HookedSteps steps;
  steps.fail_revalidate = [] { return std::optional<ModuleSubstrateError>(revalidation_refused()); };
  test::FakeAdmissionClock clock;
  auto failed = test::run(admit_request(into("user:fay", "kid"), w.root_client, w.settings, steps, clock));
  ASSERT_FALSE(failed);
  const auto root_incarnation = value_in(w.registry, "RETURN <string>module:root.incarnation;").get<std::string>();
  EXPECT_EQ(failed.error().text(),
            fmt::format("module `root@{}` is not admitted to `kid@{}`", root_incarnation, w.kid_incarnation));
  EXPECT_EQ(steps.grants, 3);
  EXPECT_TRUE(clock.pauses.empty());
  EXPECT_FALSE(kid_has_user("fay"));
  EXPECT_FALSE(test::on_disk(w.kid, "users/fay"));
}

// Passing failures are retried every 200 ms until 30 s have passed since
// the first attempt; restarts do not wait and keep counting across retries.
TEST(RequestAdmission, RetriesFollowTheBudgetAndStopOnFinalRefusals) {
  const auto& w = admission_world();
  test::make_root_user("gil", "Gil", false);
  test::make_local_user(w.kid, "gil_here", "Gil", false,
                        fmt::format(", root_subject = 'user:gil', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  const auto busy = [] { return std::optional<error::LibError>(error::LibError::db("Resource busy")); };

  test::HookedSteps always_busy;
  always_busy.fail_grant = busy;
  test::FakeAdmissionClock clock;
  auto spent = test::run(admit_request(into("user:gil", "kid"), w.root_client, w.settings, always_busy, clock));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text(), "target module session grant failed: database: Resource busy");
  EXPECT_EQ(always_busy.grants, 151);  // at 0 s, 0.2 s, …, 30 s
  ASSERT_EQ(clock.pauses.size(), 150u);
  for (const auto pause : clock.pauses) EXPECT_EQ(pause, std::chrono::milliseconds(200));
  EXPECT_EQ(clock.now_ - async::Clock::time_point{}, std::chrono::seconds(30));

  test::HookedSteps final_refusal;
  final_refusal.fail_grant = [] { return std::optional<error::LibError>(error::LibError::db("grant refused")); };
  test::FakeAdmissionClock final_clock;
  auto refused =
      test::run(admit_request(into("user:gil", "kid"), w.root_client, w.settings, final_refusal, final_clock));
  ASSERT_FALSE(refused);
  EXPECT_EQ(final_refusal.grants, 1);
  EXPECT_TRUE(final_clock.pauses.empty());

  // Attempt 2 is busy, attempts 1, 3 and 4 meet a changed registry.
  test::HookedSteps mixed;
  mixed.fail_grant = [&] { return mixed.grants == 2 ? busy() : std::nullopt; };
  mixed.fail_revalidate = [] { return std::optional<ModuleSubstrateError>(revalidation_refused()); };
  test::FakeAdmissionClock mixed_clock;
  auto restarted = test::run(admit_request(into("user:gil", "kid"), w.root_client, w.settings, mixed, mixed_clock));
  ASSERT_FALSE(restarted);
  EXPECT_TRUE(restarted.error().is<s::NotAdmitted>()) << restarted.error().text();
  EXPECT_EQ(mixed.grants, 4);
  EXPECT_EQ(mixed_clock.pauses.size(), 1u);

  // Once the database answers again the retried admission succeeds.
  test::HookedSteps busy_twice;
  busy_twice.fail_grant = [&] { return busy_twice.grants <= 2 ? busy() : std::nullopt; };
  test::FakeAdmissionClock twice_clock;
  auto admitted = test::run(admit_request(into("user:gil", "kid"), w.root_client, w.settings, busy_twice, twice_clock));
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(twice_clock.pauses.size(), 2u);
}

}  // namespace
}  // namespace kavro::session
