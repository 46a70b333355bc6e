/*
 * Follows a module from admission to an open service session, and from there to queries and the
 * capture of source files. Two flags decide what is refused: `poisoned` on the module stops new
 * sessions, and `ambiguous` on a session stops its queries and its orderly end. The tests share
 * one database world, so a test that changes the service principal must put it back before it can
 * return. Many expectations compare whole error texts, so rewording a message breaks them.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "conversion/capture_gate.hpp"
#include "conversion/indexed_promotion.hpp"
#include "run_awaitable.hpp"
#include "session/service_admission.hpp"
#include "session/service_query.hpp"
#include "watcher_world.hpp"

namespace kavro::session {
namespace {

using test::run;

// Built at the first call and kept until the process ends. What one test changes in the database
// or the module's files is still there for the next.
const test::WatcherWorld& world() {
  static auto w = test::make_watcher_world("sessions");
  return *w;
}

// Throws because the ASSERT macros need a function returning void; GoogleTest reports the
// exception as a failure of the calling test. Each call admits anew, so a test may poison or alter
// its module without touching another's.
AdmittedModule admit_alpha() {
  auto admitted = run(admit_configured_module_services(world().config()));
  if (!admitted) throw std::runtime_error(admitted.error().text());
  if (admitted->size() != 1) throw std::runtime_error("expected one admitted module");
  return std::move(admitted->front());
}

TEST(ServiceSessionTest, AdmitsTheModuleAndOpensAProjectionWriterSession) {
  auto module = admit_alpha();
  EXPECT_EQ(module.label(), "alpha@" + world().incarnation);
  // Must stop the test on a mismatch, since `front()` on an empty chain is undefined.
  ASSERT_EQ(module.chain.size(), 1u);
  EXPECT_EQ(module.chain.front().key, "alpha");
  EXPECT_EQ(module.module.ns, "alpha");
  EXPECT_EQ(module.registry.ns, "root");

  auto session = run(open_dedidiv_service_session(module));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->principal, "module_service:dedidiv");
  EXPECT_TRUE(session->client.bearer_only());
  auto writer = run(session_query(*session, "RETURN fn::repo_projection_writer();"));
  ASSERT_TRUE(writer) << writer.error().text();
  EXPECT_TRUE(writer->is_bool() && writer->as_bool());
  auto files = run(read_files_settings(*session));
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->snapshot_depth_max, 2048u);
  auto promoted = run(kavro::conversion::promote_indexed_conversions(*session));
  ASSERT_TRUE(promoted) << promoted.error().text();
  // The assertion above tests that the call succeeded; this one tests the bool it gave, which is
  // false in this world.
  EXPECT_FALSE(*promoted);
  // The session is moved away here and must not be used afterwards; the module is a separate
  // object and is still checked.
  EXPECT_TRUE(ensure_work_terminalizable(std::move(*session)));
  EXPECT_FALSE(module.poisoned);

  // The session keeps only its access token: no refresh grant of the
  // principal is left usable.
  const auto grants = test::expect_ok(test::root_sql(world().module, "ACCESS module_service SHOW ALL;")).back();
  for (const auto& g : grants) {
    SCOPED_TRACE(g.dump());
    EXPECT_TRUE(g.contains("revocation") && !g["revocation"].is_null());
  }
}

TEST(ServiceSessionTest, QueriesFailClosed) {
  auto module = admit_alpha();
  auto session = run(open_dedidiv_service_session(module));
  ASSERT_TRUE(session) << session.error().text();

  auto scoped = run(session_query(*session, "USE DB other; RETURN 1;"));
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().text(),
            "module session rejected scope-changing SQL: raw SurrealQL scope changes are not available through MCP "
            "(USE); request scope comes from the authenticated database connection");
  // A query refused for its scope change leaves the session usable, and the next query relies on
  // that.
  EXPECT_FALSE(session->ambiguous);

  // One name bound twice: the later value wins, so 20 + 20 gives 40. Had the first won, the sum
  // would be 2.
  auto bound = run(session_query_with_bindings(*session, "RETURN $a + $a;",
                                               {{"a", json::Value::number("1")}, {"a", json::Value::number("20")}}));
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->number_text(), "40");

  // Unlike the scope change above, a reserved binding name makes the session ambiguous: the
  // harmless query after it is refused, and so is ending the work.
  auto reserved = run(session_query_with_bindings(*session, "RETURN $__kavro_x;", {{"__kavro_x", json::Value()}}));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text(),
            "target module operation failed: database: reserved query binding name `__kavro_x`");
  auto after = run(session_query(*session, "RETURN 1;"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(),
            "target module operation failed: module work is poisoned after an ambiguous target failure");
  auto finished = ensure_work_terminalizable(std::move(*session));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), "target module operation failed: ambiguous module work cannot be terminalized");
}

TEST(ServiceSessionTest, StaleAndPoisonedModulesAreRefused) {
  {
    SCOPED_TRACE("a poisoned module sends nothing");
    auto module = admit_alpha();
    module.poisoned = true;
    auto session = run(open_dedidiv_service_session(module));
    ASSERT_FALSE(session);
    // `poisoned()` on the error tells this refusal from the stale ones below, which leave the
    // module's own flag unset.
    EXPECT_TRUE(session.error().poisoned());
    EXPECT_EQ(session.error().text(), "module service admission is poisoned after ambiguous post-pin failure");
  }
  {
    SCOPED_TRACE("another lifetime than the registry's is stale, and not poisoned");
    auto module = admit_alpha();
    // Well formed but not the registry's value, so the refusal comes from the comparison and not
    // from parsing. The error names the altered lifetime.
    module.ref.incarnation = module::ModuleIncarnation("0190a000-0000-7000-8000-000000000000");
    auto session = run(open_dedidiv_service_session(module));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(),
              "module service admission failed: module lifetime "
              "`alpha@0190a000-0000-7000-8000-000000000000` is not current");
    EXPECT_FALSE(module.poisoned);
  }
  {
    SCOPED_TRACE("a changed chain is stale");
    auto module = admit_alpha();
    // Only the chain entry is altered and `ref` stays current, which shows that the chain is
    // compared as well.
    module.chain.front().key = "beta";
    auto session = run(open_dedidiv_service_session(module));
    ASSERT_FALSE(session);
    EXPECT_NE(session.error().text().find("is not current"), std::string::npos);
    EXPECT_FALSE(module.poisoned);
  }
}

// Placement creates the principal with a generated id, which the database
// writes quoted when it starts with a digit.
TEST(ServiceSessionTest, APrincipalWithAGeneratedIdOpensASession) {
  // The usual principal goes first, so that the generated one is the only match for this module,
  // stage and service.
  world().remove_principal();
  test::expect_ok(test::root_sql(
      world().module,
      "CREATE module_service:⟨700we2e5l09cng0gv6zq⟩ SET module_id = 'alpha', module_incarnation = <uuid>'" +
          world().incarnation + "', stage = '" + world().stage +
          "', service = 'DEDIDIV', enabled = true, is_admin = true RETURN NONE;"));
  auto module = admit_alpha();
  auto session = run(open_dedidiv_service_session(module));
  // Stays empty if the session or the query fails, which keeps "no answer" apart from an answer of
  // false.
  std::optional<bool> writes;
  if (session) {
    auto writer = run(session_query(*session, "RETURN fn::repo_projection_writer();"));
    if (writer && writer->is_bool()) writes = writer->as_bool();
  }
  // The principal is restored before the first ASSERT, because a failed ASSERT returns at once and
  // would leave the shared world without it.
  test::expect_ok(test::root_sql(world().module, "DELETE module_service:⟨700we2e5l09cng0gv6zq⟩;"));
  world().place_principal(true);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->principal, "module_service:⟨700we2e5l09cng0gv6zq⟩");
  EXPECT_EQ(writes, std::optional<bool>(true));
}

TEST(ServiceSessionTest, AMissingOrDisabledPrincipalPoisonsTheModule) {
  struct Case {
    std::string_view name;
    bool place;
    bool enabled;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no principal", false, false,
       "module service admission failed: target module principal lookup failed: module `alpha` stage `sessions` has "
       "no exact DEDIDIV service principal"},
      {"disabled principal", true, false, "module service admission failed: module session principal is inactive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Admitted while the principal is still in place and enabled; the change comes between
    // admission and opening, so it is the opening that fails.
    auto module = admit_alpha();
    if (c.place) {
      world().place_principal(c.enabled);
    } else {
      world().remove_principal();
    }
    auto session = run(open_dedidiv_service_session(module));
    // Put back before the assertions for the sake of later tests, and also so that the second
    // refusal below can come only from the module's flag.
    world().place_principal(true);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), c.want);
    EXPECT_TRUE(module.poisoned);
    // Poisoned until admitted again, although the principal is back.
    auto again = run(open_dedidiv_service_session(module));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().poisoned());
    auto fresh = admit_alpha();
    // A new admission is the way out of the poisoned state: the fresh module opens although the
    // old object stays refused.
    EXPECT_TRUE(run(open_dedidiv_service_session(fresh)));
  }
}

// Replaces the whole content, byte for byte. The stream closes on return, so a capture that
// follows sees the finished file.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(CaptureGateTest, TheAdministratorSessionOpensTheModuleRootAndSnapshotsSources) {
  auto module = admit_alpha();
  auto session = run(open_dedidiv_service_session(module));
  ASSERT_TRUE(session) << session.error().text();

  auto root = run(conversion::open_capture_root(*session));
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->limits.snapshot_depth_max, 2048u);
  // A newly opened root starts with its full allowance of entries.
  EXPECT_EQ(root->entries_allowance, root->limits.snapshot_entries_max);

  const auto dir = world().module_root->path() / "system" / "modules" / "alpha";
  write_file(dir / "scan.pdf", "%PDF-1.4 one");
  auto snapshot = run(conversion::capture_conversion_snapshot(*session, "scan.pdf", 1024));
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->bytes, "%PDF-1.4 one");
  // Kept as the reference for the later checks, which compare the file on disk with this record.
  const auto stored = snapshot->source;
  EXPECT_TRUE(run(conversion::conversion_source_unchanged(*session, stored, 1024)));

  // The file holds 12 bytes, so it fits a limit of 1024 and exceeds one of 4.
  auto too_large = run(conversion::capture_conversion_snapshot(*session, "scan.pdf", 4));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), repo::RepoCommitError::Kind::kTooLarge);
  // The file has not changed, yet under the smaller limit it does not count as unchanged.
  EXPECT_FALSE(run(conversion::conversion_source_unchanged(*session, stored, 4)));

  // Same length as before, 12 bytes, so a comparison of sizes alone would miss this edit.
  write_file(dir / "scan.pdf", "%PDF-1.4 two");
  EXPECT_FALSE(run(conversion::conversion_source_unchanged(*session, stored, 1024)));
  std::filesystem::remove(dir / "scan.pdf");
  EXPECT_FALSE(run(conversion::conversion_source_unchanged(*session, stored, 1024)));
  // Neither the oversized capture nor the failed comparisons made the session ambiguous, so its
  // work can still be ended.
  EXPECT_TRUE(ensure_work_terminalizable(std::move(*session)));
}

TEST(CaptureGateTest, AnAmbiguousSessionNeverReachesTheFiles) {
  auto module = admit_alpha();
  auto session = run(open_dedidiv_service_session(module));
  ASSERT_TRUE(session) << session.error().text();
  // Set by hand to stand for an earlier failure. The error below shows that opening the root reads
  // the settings through the session first, and that this read is what fails.
  session->ambiguous = true;
  auto root = run(conversion::open_capture_root(*session));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(),
            "invalid relative directory: could not read Settings → Files: target module operation failed: module work "
            "is poisoned after an ambiguous target failure");
  auto snapshot = run(conversion::capture_conversion_snapshot(*session, "scan.pdf", 1024));
  ASSERT_FALSE(snapshot);
  // The error is of the authorization kind, so the capture is turned down for the session's state
  // and not for anything about the file.
  EXPECT_EQ(snapshot.error().kind(), repo::RepoCommitError::Kind::kAuthorizationCheckFailed);
}

TEST(ServiceAdmissionTest, BadAddressesEndAdmissionBeforeTheDatabase) {
  auto config = world().config();
  config.surreal_database = "Stage";
  auto admitted = run(admit_configured_module_services(config));
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().text(), "module service admission failed: invalid stage address `Stage`");
  // Starts again from a good configuration, so the namespace is the only bad field and the stage
  // error cannot hide it. The database name is reported as the stage address, the namespace as the
  // module address.
  config = world().config();
  config.surreal_namespace = "-alpha";
  admitted = run(admit_configured_module_services(config));
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().text(), "module service admission failed: invalid module address `-alpha`");
}

}  // namespace
}  // namespace kavro::session
