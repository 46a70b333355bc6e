// Session attestation: the checks over reported facts as a table, the
// decoding rules, and real sessions on the database front that must be
// refused for the wrong namespace, database, access or principal.

#include "session/session_attestation.hpp"

#include <gtest/gtest.h>

#include "db/signin.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "run_awaitable.hpp"
#include "session/admission_revalidation.hpp"
#include "session/session_credential.hpp"
#include "session_world.hpp"

namespace kavro::session {
namespace {

using test::run;

// The baseline passes both checks. It describes a projection: the signed-in record is user:proj,
// and user:alice is the subject it stands for. Keeping the two different shows which one a check
// compares.
SessionAttestation good_facts() {
  SessionAttestation a;
  a.ns = a.session_namespace = "tgt";
  a.database = a.session_database = "stage";
  a.access = "module_session";
  a.auth_id = "user:proj";
  a.auth_root_subject = "user:alice";
  a.auth_module_incarnation = "inc-1";
  a.auth_enabled = true;
  return a;
}

// The chain is left empty because these checks look only at the reported facts.
SessionExpectation expectation(std::string principal) {
  return SessionExpectation{"tgt", "inc-1", "stage", "module_session", std::move(principal), {}};
}

TEST(SessionAttestation, ChecksInOrder) {
  struct Case {
    std::string_view name;
    // The lambdas capture nothing, so they convert to plain function pointers. Each one starts
    // from facts that would pass.
    void (*change)(SessionAttestation&);
    std::string_view principal_check, access_check;
  };
  // The two checks differ only in how they treat the principal. With another origin, the principal
  // check refuses because the root subject is not user:alice, while the access check never looks
  // at it and returns user:proj. With another record it is the other way round: the principal
  // check returns user:other, and the access check refuses it.
  const Case cases[] = {
      {"all good", [](SessionAttestation&) {}, "user:proj", "user:proj"},
      {"namespace", [](SessionAttestation& a) { a.ns = "TGT"; },
       "module session namespace mismatch: expected `tgt`, got `TGT`",
       "module session namespace mismatch: expected `tgt`, got `TGT`"},
      {"session namespace", [](SessionAttestation& a) { a.session_namespace.reset(); },
       "module session session namespace mismatch: expected `tgt`, got `NONE`",
       "module session session namespace mismatch: expected `tgt`, got `NONE`"},
      {"database", [](SessionAttestation& a) { a.database = "other"; },
       "module session database mismatch: expected `stage`, got `other`",
       "module session database mismatch: expected `stage`, got `other`"},
      {"session database", [](SessionAttestation& a) { a.session_database = "other"; },
       "module session session database mismatch: expected `stage`, got `other`",
       "module session session database mismatch: expected `stage`, got `other`"},
      {"no access, before any principal member",
       [](SessionAttestation& a) {
         // Three facts are cleared at once and each could cause a refusal. The access mismatch is
         // the one reported, which fixes its place ahead of the principal's own checks.
         a.access.reset();
         a.auth_root_subject.reset();
         a.auth_id.reset();
       },
       "module session access mismatch: expected `module_session`, got `NONE`",
       "module session access mismatch: expected `module_session`, got `NONE`"},
      {"other access", [](SessionAttestation& a) { a.access = "user"; },
       "module session access mismatch: expected `module_session`, got `user`",
       "module session access mismatch: expected `module_session`, got `user`"},
      {"other origin", [](SessionAttestation& a) { a.auth_root_subject = "user:mallory"; },
       "module session root_subject mismatch: expected `user:alice`, got `user:mallory`", "user:proj"},
      {"other lifetime", [](SessionAttestation& a) { a.auth_module_incarnation = "inc-0"; },
       "module session module_incarnation mismatch: expected `inc-1`, got `inc-0`", "user:proj"},
      {"other record", [](SessionAttestation& a) { a.auth_id = "user:other"; }, "user:other",
       "module session auth mismatch: expected `user:proj`, got `user:other`"},
      {"disabled", [](SessionAttestation& a) { a.auth_enabled = false; }, "module session principal is inactive",
       "module session principal is inactive"},
      {"enabled absent", [](SessionAttestation& a) { a.auth_enabled.reset(); }, "module session principal is inactive",
       "module session principal is inactive"},
      {"reset pending", [](SessionAttestation& a) { a.auth_must_reset_password = true; },
       "module session principal is inactive", "module session principal is inactive"},
      {"reset explicitly off", [](SessionAttestation& a) { a.auth_must_reset_password = false; }, "user:proj",
       "user:proj"},
      {"empty record id", [](SessionAttestation& a) { a.auth_id = ""; }, "module session is not authenticated",
       "module session auth mismatch: expected `user:proj`, got ``"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New facts for each case, so one change cannot carry over into the next.
    auto facts = good_facts();
    c.change(facts);
    // Here the expected value is the root subject, and the value returned on success is the record
    // found in auth_id.
    auto principal = check_attested_principal(facts, expectation("user:alice"));
    EXPECT_EQ(principal ? *principal : principal.error().text(), c.principal_check);
    // Here the expected value is the signed-in record itself.
    auto access = check_attested_access(facts, expectation("user:proj"));
    EXPECT_EQ(access ? *access : access.error().text(), c.access_check);
  }
}

TEST(SessionAttestation, Decoding) {
  struct Case {
    std::string_view json;
    bool ok;
  };
  // Unknown members are ignored and null is accepted for an optional one. A member of the wrong
  // type fails the decoding instead of being read as absent.
  const Case cases[] = {
      {R"({"namespace":"a","auth_enabled":true,"auth_is_admin":null,"other":5})", true},
      {R"({"auth_stage":3})", false},  // decoded though no check reads it
      {R"({"auth_enabled":"yes"})", false},
      {R"({"access":true})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::read(c.json);
    ASSERT_TRUE(value);
    auto r = decode_session_attestation(*value);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("json: ")) << r.error().text();
    }
  }
  json::ReadOptions keep;
  // The reader is told to keep both members so that the duplicate reaches the decoder, whose own
  // refusal is being tested.
  keep.duplicates = json::DuplicateMembers::kKeep;
  auto twice = json::read(R"({"access":"a","access":"b"})", keep);
  ASSERT_TRUE(twice);
  auto r = decode_session_attestation(*twice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: duplicate field `access`");
}

TEST(SessionAttestation, RealSessionsAreRefusedForAnythingUnexpected) {
  const auto& w = test::session_world();
  // The expectations are built from the registry as it is now, because attestation compares the
  // module's lifetime as well as its name.
  auto snapshot = test::registry_snapshot_now();
  const auto target_ref = snapshot.modules.at(registry::ModuleId(w.target_module)).module;
  auto chain = registry::resolve_module_chain(snapshot, target_ref);
  ASSERT_TRUE(chain);

  // A module_session client of user:alice, as the lifecycle would make it.
  auto grant = run(grant_module_session(w.target_client, "user:alice"));
  ASSERT_TRUE(grant) << grant.error().text();
  // Signing in turns the grant's key into a client for alice, and may also hand back a refresh
  // token.
  auto signed_in = run(db::refresh_signin(w.target_client, kModuleSessionAccess, grant->key));
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  const db::DbClient alice = signed_in->first;
  if (signed_in->second) {
    // The refresh token stands for a live grant. Revoking it does not stop alice's client from
    // working below, and the check at the end expects no live grant.
    ASSERT_TRUE(run(revoke_session_grant(w.target_client, *parse_refresh_grant_id("x", *signed_in->second))));
  }

  // Builds a new expectation on each call, with the real chain, so a case can spoil its own copy.
  auto expect = [&](std::string principal) {
    return SessionExpectation{w.target_module,  w.target_incarnation, w.stage,
                              "module_session", std::move(principal), *chain};
  };
  // Takes client and expectation by value for the same reason. The "ok " prefix keeps a returned
  // principal from being confused with an error text.
  auto outcome = [&](db::DbClient client, SessionExpectation e, AttestationCheck kind) {
    auto r = run(attest_request_session(std::move(client), std::move(e), kind));
    return r ? "ok " + r->principal : r.error().text();
  };

  EXPECT_EQ(outcome(alice, expect("user:alice"), AttestationCheck::kAccess), "ok user:alice");
  EXPECT_EQ(outcome(alice, expect("user:proj"), AttestationCheck::kAccess),
            "module session auth mismatch: expected `user:proj`, got `user:alice`");
  // Alice's own account carries no root subject: not a projection of anyone.
  EXPECT_EQ(outcome(alice, expect("user:alice"), AttestationCheck::kPrincipal),
            "module session root_subject mismatch: expected `user:alice`, got `NONE`");

  // Only the client's setting changes; the token was still issued for the target module. The word
  // "configured" in the error tells this comparison apart from the one over reported facts.
  auto other_ns = alice;
  other_ns.ns = w.home_module;
  EXPECT_EQ(outcome(other_ns, expect("user:alice"), AttestationCheck::kAccess),
            "module session configured namespace mismatch: expected `target-mod`, got `home-mod`");
  auto other_db = alice;
  other_db.database = "other";
  EXPECT_EQ(outcome(other_db, expect("user:alice"), AttestationCheck::kAccess),
            "module session configured database mismatch: expected `stage`, got `other`");

  // The service's own client is signed in through no access at all.
  EXPECT_EQ(outcome(w.target_client, expect("user:alice"), AttestationCheck::kAccess),
            "module session access mismatch: expected `module_session`, got `NONE`");

  auto wrong_chain = expect("user:alice");
  // The last entry of the chain is the module being entered, so that is the one compared with the
  // session's namespace.
  wrong_chain.chain.back().module.module = registry::ModuleId(w.home_module);
  EXPECT_EQ(outcome(alice, wrong_chain, AttestationCheck::kAccess),
            "module session repo path target mismatch: expected `target-mod`, got `home-mod`");
  auto stale_chain = expect("user:alice");
  // The module name still matches and only the lifetime differs. This is how a module that was
  // removed and created again under the same name is told apart.
  stale_chain.chain.back().module.incarnation = registry::ModuleIncarnation("00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(outcome(alice, stale_chain, AttestationCheck::kAccess),
            "module lifetime `target-mod@00000000-0000-0000-0000-000000000000` is not current");
  auto no_chain = expect("user:alice");
  // With no chain there is no target to compare, and the attestation passes on the session's facts
  // alone.
  no_chain.chain.clear();
  EXPECT_EQ(outcome(alice, no_chain, AttestationCheck::kAccess), "ok user:alice");

  // A companion read rides on the attestation's request as the attested
  // principal; the session answers it once, as request_query would have.
  const request::CompanionRead read{"RETURN [<string>$auth, $probe];", {{"probe", json::Value::string("p")}}};
  // It shares the name probe with the first read and gives it the same value, so both can travel
  // in one request.
  const request::CompanionRead second{"RETURN [$probe, $other];",
                                      {{"probe", json::Value::string("p")}, {"other", json::Value::string("o")}}};
  // Its binding names another read's with another value: it waits for its step.
  const request::CompanionRead clashing{"RETURN $probe;", {{"probe", json::Value::string("z")}}};
  const request::CompanionReads reads{read, second, clashing};
  auto with_read = expect("user:alice");
  // The expectation holds a pointer, so the list must outlive the attestation call.
  with_read.companion = &reads;
  auto session = run(attest_request_session(alice, with_read, AttestationCheck::kAccess));
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_NE(session->companion, nullptr);
  // Three reads were offered and two were carried; the clashing one has no entry at all.
  ASSERT_EQ(session->companion->size(), 2u);
  auto answered = [&](const request::CompanionRead& r) {
    auto a = run(request::request_query_or_companion(*session, r.sql, r.bindings));
    return a ? json::write_compact(*a) : a.error().text();
  };
  // Asked in the opposite order to the one in which they were sent: an answer is found by its SQL
  // and bindings, not by position.
  EXPECT_EQ(answered(second), R"(["p","o"])");
  EXPECT_EQ(answered(read), R"(["user:alice","p"])");
  // A taken entry stays in the list with its answer emptied, so the size of the list does not say
  // how many answers are left.
  EXPECT_FALSE(session->companion->front().answer);
  EXPECT_FALSE(session->companion->back().answer);
  // Taken once; later and other reads go to the database.
  EXPECT_EQ(answered(read), R"(["user:alice","p"])");
  EXPECT_EQ(answered(clashing), R"("z")");
  // The SQL is the same but the binding is "q", so this is another read. Matching on SQL alone
  // would have returned a value for "p".
  EXPECT_EQ(answered(request::CompanionRead{read.sql, {{"probe", json::Value::string("q")}}}), R"(["user:alice","q"])");
  EXPECT_FALSE(session->is_uncertain());

  // A failing read leaves the attestation alone; its answer is the failure
  // request_query gives, and like that refusal it leaves the session usable.
  const request::CompanionRead failing{"SELECT * FROM no_such_table;", {}};
  // Attested without a companion, to get the error text that the carried read has to match.
  auto direct = run(attest_request_session(alice, expect("user:alice"), AttestationCheck::kAccess));
  ASSERT_TRUE(direct);
  auto sent_alone = run(request::request_query(*direct, failing.sql));
  ASSERT_FALSE(sent_alone);
  EXPECT_FALSE(direct->is_uncertain());
  auto with_failing = expect("user:alice");
  const request::CompanionReads failing_reads{failing};
  with_failing.companion = &failing_reads;
  // The attestation succeeds although the read it carries fails: whether the caller is admitted
  // must not depend on a later step's query.
  auto carried = run(attest_request_session(alice, with_failing, AttestationCheck::kAccess));
  ASSERT_TRUE(carried) << carried.error().text();
  auto taken = run(request::request_query_or_companion(*carried, failing.sql, failing.bindings));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), sent_alone.error().text());
  EXPECT_FALSE(carried->is_uncertain());

  // Disabled after sign-in: the access refuses the token's next use.
  test::expect_ok(test::root_sql(w.target, "UPDATE user:alice SET enabled = false;"));
  // The outcome is stored and compared only after alice is enabled again, so the shared world is
  // restored before anything can be reported.
  const auto disabled = outcome(alice, expect("user:alice"), AttestationCheck::kAccess);
  test::expect_ok(test::root_sql(w.target, "UPDATE user:alice SET enabled = true;"));
  // Two refusals are accepted. Either the database rejects the token and the request fails, or it
  // answers and the reported facts show an inactive principal.
  EXPECT_TRUE(disabled.starts_with("module session attestation failed: ") ||
              disabled == "module session principal is inactive")
      << disabled;
  EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());
}

TEST(SessionAttestation, BootstrapScope) {
  BootstrapScope scope;
  scope.bootstrap.ns = "kid";
  scope.bootstrap.database = "stage";
  scope.module = {registry::ModuleId("kid"), registry::ModuleIncarnation("i")};
  scope.database = "stage";
  scope.text = "kept";
  // On success the scope is handed back whole, including members that the check does not look at.
  auto ok = bootstrap_scope_check(scope);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "kept");

  // The comparison is exact, so a difference in letter case alone is a mismatch.
  scope.bootstrap.ns = "Kid";
  auto ns = bootstrap_scope_check(scope);
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().text(), "module session bootstrap namespace mismatch: expected `kid`, got `Kid`");
  // The namespace is put right first, so that only the database can cause the next refusal.
  scope.bootstrap.ns = "kid";
  scope.bootstrap.database = "prod";
  auto db = bootstrap_scope_check(scope);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "module session bootstrap database mismatch: expected `stage`, got `prod`");
}

TEST(AdmissionRevalidation, QueryShape) {
  const registry::AdmissionRoute route{
      {registry::ModuleId("h"), registry::ModuleIncarnation("hi")},
      {registry::ModuleId("t"), registry::ModuleIncarnation("ti")},
      registry::ModuleRef{registry::ModuleId("root"), registry::ModuleIncarnation("ri")}};
  // The root module has no parent and t has root as its parent, so the query must contain both
  // forms of the parent check.
  std::vector<registry::RegistryModuleEntry> modules{
      {{registry::ModuleId("root"), registry::ModuleIncarnation("ri")}, "root", std::nullopt, true},
      {{registry::ModuleId("t"), registry::ModuleIncarnation("ti")},
       "t",
       registry::ModuleRef{registry::ModuleId("root"), registry::ModuleIncarnation("ri")},
       true}};
  // No projection user is given, which makes this a local caller.
  RevalidationInput local{modules, std::nullopt, &route, nullptr};
  auto q = build_revalidation_query(local);
  // The checks run inside one transaction, so they all judge the same state of the registry.
  EXPECT_TRUE(q.text.starts_with("BEGIN TRANSACTION;\nLET $module_0 = SELECT"));
  EXPECT_TRUE(q.text.ends_with("COMMIT TRANSACTION;\n"));
  // Module 0 is the root, so its parent must still be absent. Module 1 is compared with a parent
  // id that is passed as a binding.
  EXPECT_NE(q.text.find("IF $module_0.parent != NONE OR $module_0.parent_incarnation != NONE {"), std::string::npos);
  EXPECT_NE(q.text.find("IF $module_1.parent != type::record('module', $module_1_parent_id)"), std::string::npos);
  EXPECT_EQ(q.text.find("$projection"),
            std::string::npos);  // absence-marker: structural (a query built from fixed text)
  EXPECT_EQ(q.text.find("module_grant"), std::string::npos);  // a local caller reads no grant
  std::vector<std::string> names;
  for (const auto& [name, value] : q.bindings) names.push_back(name);
  // Each module binds an id and an incarnation, which makes four. Module 1 adds the same two for
  // its parent, which makes six. The root has no parent bindings because its check compares with
  // NONE.
  EXPECT_EQ(names,
            (std::vector<std::string>{"module_0_id", "module_0_incarnation", "module_1_id", "module_1_incarnation",
                                      "module_1_parent_id", "module_1_parent_incarnation"}));

  // Naming a user switches on the projection and grant checks; modules and route are the same as
  // before.
  RevalidationInput projected{modules, "alice", &route, nullptr};
  q = build_revalidation_query(projected);
  // The projection is read before the modules. The blank line after BEGIN is part of the fixed
  // text that is compared.
  EXPECT_TRUE(q.text.starts_with("BEGIN TRANSACTION;\n\nLET $projection = SELECT id, home_module"));
  EXPECT_NE(q.text.find("THROW 'module grant changed before admission';"), std::string::npos);
  names.clear();
  for (const auto& [name, value] : q.bindings) names.push_back(name);
  EXPECT_EQ(names.front(), "projection_user");
  EXPECT_EQ(names.back(), "grant_issuer_incarnation");
  // The local query's six module bindings are still there, with five more for the projection and
  // two for the grant's issuer, 13 in all.
  EXPECT_EQ(q.bindings.size(), 5u + 6u + 2u);
}

}  // namespace
}  // namespace kavro::session
