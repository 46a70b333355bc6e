// The module_session grant lifecycle against the database front: a projected
// caller's session, registry changes between grant and revalidation, and a
// failure injected at every step, each followed by a look at the grants the
// target database still holds.

#include "session/session_credential.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "run_awaitable.hpp"
#include "session/local_admission.hpp"
#include "session_world.hpp"

namespace kavro::session {
namespace {

using module::ModuleSubstrateError;
using test::run;

// The id must be present in the snapshot, since the lookup goes through at() and has no answer for
// an unknown module.
registry::ModuleRef ref_of(const registry::RegistrySnapshot& s, std::string_view id) {
  return s.modules.at(registry::ModuleId(std::string(id))).module;
}

// A projected caller: registry user:alice from the home module, target
// principal user:proj.
struct Projected {
  // Read once, when the struct is built. Registry changes made afterwards don't show up here,
  // which is how the tests get a request that was admitted on facts the registry no longer holds.
  registry::RegistrySnapshot snapshot = test::registry_snapshot_now();
  // Builds the request from this object's own snapshot and passes a pointer to it along, so the
  // Projected must outlive every use of the request. Setup failures throw because gtest's ASSERT
  // macros need a function returning void; the thrown text carries the registry's own reason.
  SessionCredentialRequest request() const {
    const auto& w = test::session_world();
    auto route =
        registry::admission_route(snapshot, ref_of(snapshot, w.home_module), ref_of(snapshot, w.target_module));
    if (!route) throw std::runtime_error(route.error().text());
    auto chain = registry::resolve_module_chain(snapshot, ref_of(snapshot, w.target_module));
    if (!chain) throw std::runtime_error(chain.error().text());
    // Filled by position: the target principal user:proj comes before the registry subject
    // user:alice. Both are plain strings, so swapping them would still compile. The write and
    // landed members are not set here; the test that needs them assigns them afterwards.
    return SessionCredentialRequest{
        *route,          ExpectedTarget{w.target_module, w.target_incarnation, w.stage, *chain},
        w.target_client, "user:proj",
        "user:alice",    &w.registry_client,
        &snapshot};
  }
};

// The real steps, with a hook around each and a record of revocations.
class HookedSteps : public DatabaseCredentialSteps {
 public:
  // Each may fail its step (a value) or let it run (nothing).
  std::function<std::optional<error::LibError>()> fail_grant, fail_sign_in, fail_revoke;
  std::function<std::optional<std::string>(std::string&)> rewrite_refresh;  // may replace the refresh credential
  std::optional<ModuleSubstrateError> fail_attest, fail_revalidate;
  // Both are skipped when empty. They wrap the real revalidation, so a change in the first and its
  // undo in the second are visible to that one check and gone before the next attempt.
  std::string before_revalidate, after_revalidate;  // SurrealQL run on the registry as root
  std::vector<std::string> revoked;
  // Counts calls, including those that fail_revalidate answers without asking the registry.
  int revalidations = 0;

  boost::asio::awaitable<std::expected<SessionGrant, error::LibError>> grant(const db::DbClient& target,
                                                                             std::string_view subject) override {
    // An unset std::function throws when called, so it is tested first and an empty hook counts as
    // no failure. An injected failure returns before the base class is reached, so no grant exists
    // in the database after it.
    if (auto failure = fail_grant ? fail_grant() : std::nullopt) {
      error::LibError e = *failure;
      co_return std::unexpected(std::move(e));
    }
    co_return co_await DatabaseCredentialSteps::grant(target, subject);
  }
  boost::asio::awaitable<std::expected<std::pair<db::DbClient, std::optional<std::string>>, error::LibError>> sign_in(
      const db::DbClient& target, std::string_view key) override {
    if (auto failure = fail_sign_in ? fail_sign_in() : std::nullopt) {
      error::LibError e = *failure;
      co_return std::unexpected(std::move(e));
    }
    auto r = co_await DatabaseCredentialSteps::sign_in(target, key);
    // The real sign-in has already happened by now, so the server holds a refresh grant whatever
    // this hook returns. Replacing the text changes what the caller is told, not what is live, and
    // a test that uses it has to revoke the real one itself.
    if (r && rewrite_refresh && r->second) {
      if (auto replaced = rewrite_refresh(*r->second)) r->second = *replaced;
    }
    co_return r;
  }
  boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> attest(
      db::DbClient client, SessionExpectation expectation, AttestationCheck kind) override {
    if (fail_attest) {
      ModuleSubstrateError e = *fail_attest;
      co_return std::unexpected(std::move(e));
    }
    co_return co_await DatabaseCredentialSteps::attest(std::move(client), std::move(expectation), kind);
  }
  boost::asio::awaitable<std::expected<void, ModuleSubstrateError>> revalidate(
      const RevalidationInput& input) override {
    // Counted ahead of the injected failure, so the total is attempts rather than answers.
    ++revalidations;
    // Returns before either SurrealQL hook, so a test that sets fail_revalidate leaves the
    // registry untouched.
    if (fail_revalidate) {
      ModuleSubstrateError e = *fail_revalidate;
      co_return std::unexpected(std::move(e));
    }
    if (!before_revalidate.empty()) test::expect_ok(test::root_sql(test::session_world().registry, before_revalidate));
    auto r = co_await DatabaseCredentialSteps::revalidate(input);
    // Runs whether the revalidation passed or was refused. The undo must not depend on the result,
    // or a refusal would leave the module disabled for the next attempt and for later tests.
    if (!after_revalidate.empty()) test::expect_ok(test::root_sql(test::session_world().registry, after_revalidate));
    co_return r;
  }
  boost::asio::awaitable<std::expected<void, error::LibError>> revoke(const db::DbClient& target,
                                                                      std::string_view grant_id) override {
    // Recorded before the failure hook is asked, so the list holds each revocation that was tried,
    // even one that did not take effect. Tests use these ids to clean up after an injected
    // revocation failure.
    revoked.emplace_back(grant_id);
    if (auto failure = fail_revoke ? fail_revoke() : std::nullopt) {
      error::LibError e = *failure;
      co_return std::unexpected(std::move(e));
    }
    co_return co_await DatabaseCredentialSteps::revoke(target, grant_id);
  }
};

// Flattens the three outcomes into one string, so a mismatch prints what really happened: "ready
// user:proj", "admission changed", or the text of the error.
std::string outcome_text(const CredentialOutcome& o) {
  if (const auto* ready = std::get_if<CredentialReady>(&o)) return "ready " + ready->session.principal;
  if (std::holds_alternative<CredentialAdmissionChanged>(o)) return "admission changed";
  return std::get<CredentialFailed>(o).error.text();
}

TEST(SessionCredential, ProjectedCallerIsAttestedByRootSubject) {
  Projected p;
  HookedSteps steps;
  auto outcome = run(request_session_credential(p.request(), steps));
  ASSERT_EQ(outcome_text(outcome), "ready user:proj");
  auto& session = std::get<CredentialReady>(outcome).session;
  // The session carries two identities: principal is the record in the target database, and
  // expected_principal is the registry user on whose behalf it was opened.
  EXPECT_EQ(session.expected_principal, "user:alice");
  // Asks the database who is signed in instead of relying on the field the session reports about
  // itself.
  auto id = run(request::request_query(session, "RETURN $auth.id;"));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->as_string(), "user:proj");
  // The sign-in redeemed the issued grant; the refresh grant it left was revoked.
  ASSERT_EQ(steps.revoked.size(), 1u);
  EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());
}

TEST(SessionCredential, RegistryChangeBeforeRevalidationRestartsAdmission) {
  struct Case {
    std::string_view name, change, undo, refusal;
  };
  // Each row gives a change, the statement that reverts it, and the text the refusal must contain.
  // Disabling the projected user and forcing a password reset share one refusal, as both make the
  // projection invalid.
  const Case cases[] = {
      {"target module disabled", "UPDATE module:`target-mod` SET enabled = false;",
       "UPDATE module:`target-mod` SET enabled = true;", "module identity changed or is disabled before admission"},
      {"home module disabled", "UPDATE module:`home-mod` SET enabled = false;",
       "UPDATE module:`home-mod` SET enabled = true;", "module identity changed or is disabled before admission"},
      {"projection user disabled", "UPDATE user:alice SET enabled = false;", "UPDATE user:alice SET enabled = true;",
       "module user projection changed before admission"},
      {"projection must reset", "UPDATE user:alice SET must_reset_password = true;",
       "UPDATE user:alice SET must_reset_password = false;", "module user projection changed before admission"},
      {"grant disabled", "UPDATE module_grant:g SET enabled = false;", "UPDATE module_grant:g SET enabled = true;",
       "module grant changed before admission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case while the registry is in its normal state, so admission starts out
    // valid and the change appears first at revalidation.
    Projected p;
    const auto request = p.request();
    HookedSteps steps;
    steps.before_revalidate = c.change;
    steps.after_revalidate = c.undo;
    auto outcome = run(request_session_credential(request, steps));
    ASSERT_EQ(outcome_text(outcome), "admission changed");
    // The outcome hands back the route that was refused, so the caller can tell which admission
    // went stale.
    EXPECT_EQ(std::get<CredentialAdmissionChanged>(outcome).route, request.route);
    // A refused admission still has to give up its grant: one revocation is tried, and the target
    // must end with no live grant.
    EXPECT_EQ(steps.revoked.size(), 1u);
    EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());

    // The refusal itself names what changed.
    RevalidationInput input{*registry::collect_session_modules(p.snapshot, request.route), "alice", &request.route,
                            &test::session_world().registry_client};
    // The outcome above says that admission changed but not why. The same change is made again
    // here and the revalidation called directly, to read its error text.
    test::expect_ok(test::root_sql(test::session_world().registry, std::string(c.change)));
    auto refused = run(revalidate_admission(input));
    // The undo comes before the assertions. ASSERT_FALSE leaves the test function at once, and the
    // registry would otherwise stay changed for the tests that follow.
    test::expect_ok(test::root_sql(test::session_world().registry, std::string(c.undo)));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find(c.refusal), std::string::npos) << refused.error().text();
  }
}

// A call into the registry's own database: the revalidation and the
// revocation go in one request, and each keeps its own answer.
TEST(SessionCredential, RevalidationAndRevocationInTheRegistryDatabase) {
  const auto& w = test::session_world();
  // Looks in the registry database, because the grants in this test are issued there and not in
  // the target. A grant is live if it is listed with no revocation or a null one; an id that isn't
  // listed counts as not live.
  auto live_in_registry = [&](const std::string& id) {
    // The helper returns one result per statement, and back() takes the last.
    auto all = test::expect_ok(test::root_sql(w.registry, "ACCESS module_session SHOW ALL;")).back();
    for (const auto& g : all) {
      if (g.value("id", "") == id) return !g.contains("revocation") || g["revocation"].is_null();
    }
    return false;
  };
  const std::string_view disable = "UPDATE module:`target-mod` SET enabled = false;";
  const std::string_view enable = "UPDATE module:`target-mod` SET enabled = true;";
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "registry changed" : "registry unchanged");
    Projected p;
    const auto request = p.request();
    // The subject is the bare id "alice" here, while the grant below names the full record
    // "user:alice".
    RevalidationInput input{*registry::collect_session_modules(p.snapshot, request.route), "alice", &request.route,
                            &w.registry_client};
    auto grant = run(grant_module_session(w.registry_client, "user:alice"));
    ASSERT_TRUE(grant) << grant.error().text();
    // Needed for the later check to mean anything: live_in_registry also returns false for an id
    // it cannot find, so the grant has to be seen live first.
    ASSERT_TRUE(live_in_registry(grant->id));
    // Made after the input is collected and the grant issued, so the input describes the registry
    // as it was before the change.
    if (changed) test::expect_ok(test::root_sql(w.registry, std::string(disable)));
    DatabaseCredentialSteps steps;
    auto finished = run(steps.revalidate_and_revoke(input, w.registry_client, grant->id));
    std::optional<std::string> alone;
    if (changed) {
      // Has to run while the module is still disabled; once it is enabled again there would be no
      // refusal to compare with.
      auto refused = run(revalidate_admission(input));
      // If the lone revalidation unexpectedly passes, the empty string makes the comparisons below
      // fail instead of reading an error that isn't there.
      alone = refused ? std::string() : refused.error().text();
      test::expect_ok(test::root_sql(w.registry, std::string(enable)));
    }
    // Expected in both rounds: a refused revalidation must not hold back the revocation sent with
    // it.
    EXPECT_TRUE(finished.revoked) << finished.revoked.error().text();
    EXPECT_FALSE(live_in_registry(grant->id));
    if (!changed) {
      EXPECT_TRUE(finished.revalidated) << finished.revalidated.error().text();
      continue;
    }
    ASSERT_FALSE(finished.revalidated);
    // The refusal reads as the revalidation's own when sent alone.
    EXPECT_EQ(finished.revalidated.error().text(), *alone);
    EXPECT_NE(alone->find("module identity changed or is disabled before admission"), std::string::npos) << *alone;
  }
  // A revocation the database refuses fails on its own; the revalidation passes.
  Projected p;
  const auto request = p.request();
  RevalidationInput input{*registry::collect_session_modules(p.snapshot, request.route), "alice", &request.route,
                          &w.registry_client};
  DatabaseCredentialSteps steps;
  // The id is made of plain letters, so it has the form of a simple token, unlike "a;b" in the
  // last test, which is turned down for its form.
  auto finished = run(steps.revalidate_and_revoke(input, w.registry_client, "nosuchgrant"));
  EXPECT_TRUE(finished.revalidated) << finished.revalidated.error().text();
  EXPECT_FALSE(finished.revoked);
}

// A write sent with the revalidation commits exactly when the revalidation
// holds; a write that fails on its own leaves the revalidation to be asked
// again without it.
TEST(SessionCredential, AWriteLandsOnlyWithARevalidationThatHolds) {
  const auto& w = test::session_world();
  // IF NOT EXISTS lets the definition run again on a registry that already has the table, and
  // SCHEMALESS accepts the mark field without a definition.
  test::expect_ok(test::root_sql(w.registry, "DEFINE TABLE IF NOT EXISTS admission_write_probe SCHEMALESS;"));
  // Counts probe rows by mark. Rows from earlier cases stay in the table, so each case needs a
  // mark of its own for a count of 0 or 1 to be meaningful.
  auto landed = [&](const std::string& mark) {
    return test::expect_ok(test::root_sql(w.registry, fmt::format("RETURN count(SELECT id FROM admission_write_probe "
                                                                  "WHERE mark = '{}');",
                                                                  mark)))
        .back()
        .get<int>();
  };
  struct Case {
    std::string_view name;
    std::string_view change, undo;  // on the registry, before and after
    std::string_view write;
    // The two flags are separate because the third case splits them: the write throws, yet the
    // revalidation is expected to hold and written to be false.
    bool revalidated, written;
  };
  // CREATE ONLY gives a single record rather than an array, so $probe.id is one record id that the
  // write's answer can cast to a string. $probe_mark is bound from the write's variables, not
  // pasted into the text.
  const std::string_view create = "LET $probe = (CREATE ONLY admission_write_probe SET mark = $probe_mark);";
  const Case cases[] = {
      {"registry unchanged", "", "", create, true, true},
      {"registry changed", "UPDATE module:`target-mod` SET enabled = false;",
       "UPDATE module:`target-mod` SET enabled = true;", create, false, false},
      {"the write refused", "", "", "THROW 'the probe write is refused'; LET $probe = NONE;", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on past the loop: the three cases use marks ending in 1 to 3, and the
    // attempt after them uses 4.
    const std::string mark = fmt::format("probe-mark-Qzxw-{}", ++n);
    Projected p;
    const auto request = p.request();
    // Three parts: the statements to run, the expression whose value becomes the answer, and the
    // bindings. The input below keeps a pointer to this object, so it must live until the run
    // returns.
    request::AdmissionWrite write{
        std::string(c.write), "RETURN <string>$probe.id;", {{"probe_mark", json::Value::string(mark)}}};
    RevalidationInput input{*registry::collect_session_modules(p.snapshot, request.route), "alice", &request.route,
                            &w.registry_client, &write};
    auto grant = run(grant_module_session(w.registry_client, "user:alice"));
    ASSERT_TRUE(grant) << grant.error().text();
    if (!c.change.empty()) test::expect_ok(test::root_sql(w.registry, std::string(c.change)));
    DatabaseCredentialSteps steps;
    auto finished = run(steps.revalidate_and_revoke(input, w.registry_client, grant->id));
    // Undone before any assertion, so a failing case cannot leave the module disabled for the next
    // one.
    if (!c.undo.empty()) test::expect_ok(test::root_sql(w.registry, std::string(c.undo)));
    EXPECT_TRUE(finished.revoked) << finished.revoked.error().text();
    EXPECT_EQ(finished.revalidated.has_value(), c.revalidated);
    if (!c.revalidated) {
      EXPECT_NE(finished.revalidated.error().text().find("before admission"), std::string::npos);
    }
    // Reads the table itself, so the case checks what was committed and not just what the call
    // reported.
    EXPECT_EQ(landed(mark), c.written ? 1 : 0);
    // The outer optional tells whether a write landed at all. It is empty both when the registry
    // changed and when the write threw; the error inside is looked at only when a write is
    // present.
    ASSERT_EQ(finished.written.has_value(), c.written);
    if (c.written) {
      ASSERT_TRUE(*finished.written) << finished.written->error().text();
      EXPECT_TRUE((*finished.written)->as_string().starts_with("admission_write_probe:"));
    }
  }

  // A write an earlier attempt of the same admission landed is not sent
  // again: the session of the attempt that ends ready takes its answer.
  const std::string mark = fmt::format("probe-mark-Qzxw-{}", ++n);
  Projected p;
  auto request = p.request();
  request::AdmissionWrite write{
      std::string(create), "RETURN <string>$probe.id;", {{"probe_mark", json::Value::string(mark)}}};
  // Stands for the answer of an earlier attempt. Its record id is made up and matches no row, so
  // finding it in the session shows that the answer was carried over and not read from the
  // database.
  std::optional<std::expected<json::Value, error::LibError>> kept =
      json::Value::string("admission_write_probe:earlier");
  request.write = &write;
  request.landed = &kept;
  HookedSteps steps;
  // Moving the request moves its pointers, not what they point to, so write and kept are still
  // valid here and kept can be inspected afterwards.
  auto outcome = run(request_session_credential(std::move(request), steps));
  ASSERT_EQ(outcome_text(outcome), "ready user:proj");
  auto& session = std::get<CredentialReady>(outcome).session;
  ASSERT_TRUE(session.admission_write.has_value() && *session.admission_write);
  EXPECT_EQ((*session.admission_write)->as_string(), "admission_write_probe:earlier");
  EXPECT_FALSE(kept.has_value()) << "taken by the session";
  // No row with mark 4 exists, which shows that the pending write was not sent even though the
  // request carried it.
  EXPECT_EQ(landed(mark), 0);
}

TEST(SessionCredential, ThreeRegistryChangesInARowEndInNotAdmitted) {
  const auto& w = test::session_world();
  HookedSteps steps;
  // The module is disabled just before each revalidation and enabled right after, so every new
  // attempt finds it admissible and then loses it at the last check.
  steps.before_revalidate = "UPDATE module:`target-mod` SET enabled = false;";
  steps.after_revalidate = "UPDATE module:`target-mod` SET enabled = true;";
  auto session = run(
      resolve_admission_target({"user:alice", w.target_module, w.stage, "root"}, w.registry_client, w.settings, steps));
  ASSERT_FALSE(session);
  const auto target = w.target_module + "@" + w.target_incarnation;
  // The text names the same module twice because the caller in this test acts from the target
  // module itself.
  EXPECT_EQ(session.error().text(), "module `" + target + "` is not admitted to `" + target + "`");
  EXPECT_EQ(steps.revalidations, 3);
  // One revocation per attempt: restarting must not leave the previous attempt's grant behind.
  EXPECT_EQ(steps.revoked.size(), 3u);
  EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());
}

TEST(SessionCredential, PassingFailuresAreRetriedWithoutResettingTheRestartCount) {
  const auto& w = test::session_world();
  HookedSteps steps;
  int grants = 0;
  // Attempt 2 meets a busy database; attempts 1, 3 and 4 a changed registry.
  steps.fail_grant = [&]() -> std::optional<error::LibError> {
    // The counter goes up on each grant attempt, and just the second is answered with the busy
    // error. That attempt has no grant and never reaches revalidation.
    if (++grants == 2) return error::LibError::db("Resource busy");
    return std::nullopt;
  };
  steps.before_revalidate = "UPDATE module:`target-mod` SET enabled = false;";
  steps.after_revalidate = "UPDATE module:`target-mod` SET enabled = true;";
  auto session = run(
      resolve_admission_target({"user:alice", w.target_module, w.stage, "root"}, w.registry_client, w.settings, steps));
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().is<module::substrate::NotAdmitted>()) << session.error().text();
  // Attempts 1, 3 and 4 use up the three restarts, and attempt 2 is the busy one, giving 4 grants
  // and 3 revalidations. If the busy answer reset the restart count, the sequence would need a
  // fifth grant.
  EXPECT_EQ(grants, 4);
  EXPECT_EQ(steps.revalidations, 3);
  EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());

  // Once the database answers again, the retried admission succeeds.
  HookedSteps busy_once;
  int tries = 0;
  busy_once.fail_grant = [&]() -> std::optional<error::LibError> {
    if (++tries == 1) return error::LibError::db("Resource busy");
    return std::nullopt;
  };
  auto admitted = run(resolve_admission_target({"user:alice", w.target_module, w.stage, "root"}, w.registry_client,
                                               w.settings, busy_once));
  ASSERT_TRUE(admitted) << admitted.error().text();
  // One busy answer and one that went through.
  EXPECT_EQ(tries, 2);
}

TEST(SessionCredential, EveryFailedStepRevokesTheLiveGrant) {
  // Held by reference in the table's lambdas, so it must outlive the cases.
  auto injected = [] { return std::optional<error::LibError>(error::LibError::db("injected")); };
  struct Case {
    std::string_view name;
    std::function<void(HookedSteps&)> arm;
    std::string_view want;
    std::size_t revocations;
  };
  // The count in each row follows from how far the attempt got: a failed grant leaves nothing to
  // revoke, while a failure at any later step leaves one grant that must be given up. In the last
  // row both attestation and revocation fail, and the error reported is the attestation's, so the
  // cleanup failure doesn't hide the cause.
  const Case cases[] = {
      {"grant", [&](HookedSteps& s) { s.fail_grant = injected; },
       "target module session grant failed: database: injected", 0},
      {"sign-in", [&](HookedSteps& s) { s.fail_sign_in = injected; },
       "target module session grant failed: database: injected", 1},
      {"attestation", [](HookedSteps& s) { s.fail_attest = module::substrate::AttestationFailed{"injected"}; },
       "module session attestation failed: injected", 1},
      {"revalidation",
       [](HookedSteps& s) {
         s.fail_revalidate = module::substrate::AdmissionRevalidationFailed{"database: unreachable"};
       },
       "module admission revalidation failed: database: unreachable", 1},
      {"attestation, then revocation",
       [&](HookedSteps& s) {
         s.fail_attest = module::substrate::AttestationFailed{"injected"};
         s.fail_revoke = injected;
       },
       "module session attestation failed: injected", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Projected p;
    HookedSteps steps;
    c.arm(steps);
    const bool revoke_fails = static_cast<bool>(steps.fail_revoke);
    auto outcome = run(request_session_credential(p.request(), steps));
    EXPECT_EQ(outcome_text(outcome), c.want);
    EXPECT_EQ(steps.revoked.size(), c.revocations);
    // With the hook failing, the real revocation never ran and the grant is still live. It is
    // revoked through the free function, which bypasses the hook, so the check below and the next
    // case start from an empty list.
    if (revoke_fails) {
      ASSERT_EQ(test::live_session_grants().size(), 1u);
      ASSERT_TRUE(run(revoke_session_grant(test::session_world().target_client, steps.revoked.at(0))));
    }
    EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());
  }
}

TEST(SessionCredential, FailedRevocationAfterSuccessFailsTheSession) {
  Projected p;
  HookedSteps steps;
  steps.fail_revoke = [] { return std::optional<error::LibError>(error::LibError::db("injected")); };
  auto outcome = run(request_session_credential(p.request(), steps));
  // Here the earlier steps succeed, so the revocation error has nothing to yield to and becomes
  // the outcome. A session is not handed out while its grant may still be live.
  EXPECT_EQ(outcome_text(outcome), "target module session grant failed: database: injected");
  ASSERT_EQ(steps.revoked.size(), 1u);
  ASSERT_EQ(test::live_session_grants().size(), 1u);
  ASSERT_TRUE(run(revoke_session_grant(test::session_world().target_client, steps.revoked[0])));
  EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());
}

TEST(SessionCredential, MalformedRefreshCredentialRevokesTheIssuedGrant) {
  Projected p;
  HookedSteps steps;
  std::string real_refresh;
  // Keeps the server's real credential before replacing it, because its id is needed at the end to
  // revoke the grant behind it.
  steps.rewrite_refresh = [&](std::string& refresh) {
    real_refresh = refresh;
    // The prefix is right, but no second hyphen follows to separate an id from the secret, so no
    // refresh grant id can be read from it.
    return std::optional<std::string>("surreal-refresh-nohyphen");
  };
  auto outcome = run(request_session_credential(p.request(), steps));
  EXPECT_EQ(outcome_text(outcome),
            "target module session grant failed: database: SurrealDB module_session signin response had an invalid "
            "refresh grant");
  ASSERT_EQ(steps.revoked.size(), 1u);
  // The issued grant is what is known to be live; the server's refresh grant
  // is tidied up here so later tests start clean.
  auto refresh_id = parse_refresh_grant_id(kModuleSessionAccess, real_refresh);
  ASSERT_TRUE(refresh_id);
  // Confirms that the revocation went to the issued grant and not to the one behind the refresh
  // credential.
  EXPECT_NE(steps.revoked[0], *refresh_id);
  ASSERT_TRUE(run(revoke_session_grant(test::session_world().target_client, *refresh_id)));
  EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());
}

TEST(SessionCredential, LocalCallerWithPendingResetGetsNoGrant) {
  const auto& w = test::session_world();
  HookedSteps steps;
  auto session = run(
      resolve_admission_target({"user:reset", w.target_module, w.stage, "root"}, w.registry_client, w.settings, steps));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "module session principal is inactive");
  // No revocation was even tried, and the target lists no live grant: the refusal comes before
  // there is anything to clean up.
  EXPECT_TRUE(steps.revoked.empty());
  EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());
}

TEST(SessionCredential, SubjectsAndGrantAnswers) {
  const auto& target = test::session_world().target_client;
  // In order: an empty id, an id with a dot, a table other than user, and no id part at all.
  for (std::string_view bad : {"user:", "user:a.b", "member:abc", "user"}) {
    SCOPED_TRACE(bad);
    auto r = run(grant_module_session(target, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("database: target subject `{}` is not a user record", bad));
  }
  // Surrounding spaces and the newline are tolerated, so this subject is accepted as user:alice.
  // The grant it creates is real and must be revoked before the empty-list check, which also
  // covers the four refused subjects.
  auto padded = run(grant_module_session(target, "  user:alice \n"));
  ASSERT_TRUE(padded) << padded.error().text();
  ASSERT_TRUE(run(revoke_session_grant(target, padded->id)));
  EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());

  struct Case {
    std::string_view answer, want;
  };
  // The answer may be an object or an array, in which case the first element is read. An id of the
  // wrong type, such as the number 7, is reported as missing rather than converted. When there is
  // no grant at all, the error quotes the whole answer.
  const Case cases[] = {
      {R"({"grant":{"id":"g1","key":"k1"}})", "g1 k1"},
      {R"([{"grant":{"id":"g1","key":"k1"}},{}])", "g1 k1"},
      {"[]", "database: module_session grant response missing grant: []"},
      {R"({"id":"g1"})", R"(database: module_session grant response missing grant: {"id":"g1"})"},
      {R"({"grant":{"key":"k1"}})", "database: module_session grant response missing grant.id"},
      {R"({"grant":{"id":7,"key":"k1"}})", "database: module_session grant response missing grant.id"},
      {R"({"grant":{"id":"g1"}})", "database: module_session grant response missing grant.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto value = json::read(c.answer);
    ASSERT_TRUE(value);
    auto r = parse_access_grant_response(kModuleSessionAccess, *value);
    EXPECT_EQ(r ? r->id + " " + r->key : r.error().text(), c.want);
  }
}

TEST(SessionCredential, RefreshGrantIds) {
  struct Case {
    std::string_view refresh, want;
  };
  // The id is what stands between the prefix and the next hyphen, so
  // "surreal-refresh-abc123-secretpart" gives "abc123". Without that hyphen the grant is invalid;
  // with nothing or a dot in the id's place it fails the token check; with a different prefix the
  // id counts as omitted.
  const Case cases[] = {
      {"surreal-refresh-abc123-secretpart", "abc123"},
      {"surreal-refresh-abc", "database: SurrealDB module_session signin response had an invalid refresh grant"},
      {"surreal-refresh--x", "config: module_session refresh grant id must be a simple record id token"},
      {"surreal-refresh-a.b-x", "config: module_session refresh grant id must be a simple record id token"},
      {"surreal-bearer-abc-x", "database: SurrealDB module_session signin response omitted a refresh grant id"},
      {"short", "database: SurrealDB module_session signin response omitted a refresh grant id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refresh);
    auto r = parse_refresh_grant_id(kModuleSessionAccess, c.refresh);
    EXPECT_EQ(r ? *r : r.error().text(), c.want);
  }
  // The same token rule guards a direct revocation: the semicolon gets a config error, not a
  // database one.
  auto bad = run(revoke_session_grant(test::session_world().target_client, "a;b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "config: module_session grant id must be a simple record id token");
}

}  // namespace
}  // namespace kavro::session
