// The schema-sync program against the database front: the kernel schema
// applied to a fresh database, the ledger it leaves, a second run with
// nothing to do, and the output of failures that schema apply parses.

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "deruvudira/sync_runner.hpp"
#include "proc/process_runner.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"

namespace kavro::deruvudira {
namespace {
namespace stdfs = std::filesystem;

// Outcome of one program run; the status starts at -1, so an unfilled value does not look like
// success.
struct Run {
  int status = -1;
  std::string out, err;
};

// Runs the real program with the project as its working directory. The password travels in the
// environment, not on the command line; without an explicit one the front's own is used.
Run run_tool(const stdfs::path& project, const test::TestDatabase& where, std::vector<std::string> lead,
             const std::string& module_root, std::optional<std::string> password = std::nullopt) {
  const auto& front = test::db_front();
  proc::Command cmd;
  cmd.program = DERUVUDIRA_PROGRAM;
  cmd.args = std::move(lead);
  // The c_str() calls give all elements the type const char*, which the braced list needs to be
  // deduced. `--var` must stay last, because the next argument pushed is its value.
  for (const std::string a : {"--auth-level", "root", "--host", front.endpoint.c_str(), "--ns", where.ns.c_str(),
                              "--db", where.db.c_str(), "--user", front.user.c_str(), "--var"}) {
    cmd.args.push_back(a);
  }
  cmd.args.push_back("MODULE_ROOT=" + module_root);
  cmd.env = proc::base_environment();
  proc::set_env(cmd.env, "SURREALDB_PASSWORD", password.value_or(front.pass));
  // Keeps requests to the local front away from a proxy that the environment may name.
  proc::set_env(cmd.env, "NO_PROXY", "127.0.0.1,localhost");
  cmd.cwd = project;
  cmd.timeout = std::chrono::seconds(120);
  auto r = proc::run(cmd);
  // Throws instead of returning a status, so a test that expects a failing run cannot pass because
  // the program never ran.
  if (!r) throw std::runtime_error("cannot run deruvudira: " + r.error().detail);
  return Run{r->exit_code, r->out, r->err};
}

// Counts the lines that begin with the prefix; a last line without a newline counts too. For
// "a\nb" the line ends are 1 and 3, pos goes 0, 2, 4, and the loop stops.
std::size_t count_lines(const std::string& text, std::string_view prefix) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(pos, end - pos).starts_with(prefix)) ++n;
    pos = end + 1;
  }
  return n;
}

// Replaces an existing file, which is how the tests change a schema file between runs. The
// temporary stream closes at the end of the statement, so the text is on disk before the tool
// starts.
void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SyncProgram, AppliesTheKernelSchemaThenHasNothingToApply) {
  const auto where = test::fresh_database();
  const stdfs::path project = kavro::test::source_dir() / "module-template/system";
  std::size_t files = 0;
  // The expected count comes from the disk, so adding a schema file to the template needs no
  // change here.
  for (const auto& e : stdfs::recursive_directory_iterator(project / "database/schema")) {
    files += e.is_regular_file() && e.path().extension() == ".surql" ? 1 : 0;
  }
  // With no files found, the count comparisons below would hold without proving anything.
  ASSERT_GT(files, 0u);
  const auto root = test::test_temp_base() / ("sync-" + where.db);
  stdfs::create_directories(root);

  auto dry = run_tool(project, where, {"sync", "--dry-run", "--no-prune", "--fail-fast"}, root.string());
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(count_lines(dry.out, "DRY RUN: would apply database/schema/"), files);
  EXPECT_EQ(dry.err, "");
  // A dry run writes nothing, not even the ledger tables.
  auto info = test::root_sql(where, "INFO FOR DB;");
  // This reply is used raw, hence the step through result; the replies passed through expect_ok
  // below are indexed by statement directly.
  EXPECT_FALSE(info[0]["result"]["tables"].contains("__entity")) << info.dump();

  auto sync = run_tool(project, where, {"sync", "--no-prune", "--fail-fast"}, root.string());
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(count_lines(sync.out, "applied database/schema/"), files);
  // The three statements answer in order: ledger[0] has the per-file keys, ledger[1] the row of
  // one table definition, ledger[2] the database info.
  auto ledger = test::expect_ok(test::root_sql(where,
                                               "SELECT VALUE key FROM __entity WHERE ns = 'sync' ORDER BY key;"
                                               "SELECT * FROM __entity WHERE key = 'table::repo_node';"
                                               "INFO FOR DB;"));
  EXPECT_EQ(ledger[0].size(), files);
  ASSERT_EQ(ledger[1].size(), 1u) << ledger.dump();
  const auto& row = ledger[1][0];
  EXPECT_EQ(row["ns"], "schema");
  EXPECT_EQ(row["val"]["source_path"], "database/schema/020_tables/repo_node.surql");
  EXPECT_EQ(row["val"]["file_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(row["val"]["statement_hash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(ledger[2]["tables"].contains("repo_node"));
  // The sync defines the seed ledger as well, although no seed has run yet.
  EXPECT_TRUE(ledger[2]["tables"].contains("__seed"));

  // Every ledger row has the shape schema apply's inventory accepts.
  const auto is_hash = [](const nlohmann::json& v) {
    // The type is checked first because get<std::string>() throws on any other JSON value.
    // Upper-case hex digits are refused below.
    if (!v.is_string() || v.get<std::string>().size() != 64) return false;
    const auto t = v.get<std::string>();
    return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  const std::set<std::string> kinds{"api",    "user",   "table",  "field",  "index",    "event",    "param",   "model",
                                    "access", "bucket", "config", "module", "function", "analyzer", "sequence"};
  auto all = test::expect_ok(test::root_sql(where, "SELECT ns, key, val FROM __entity;"))[0];
  // More rows than files means that definition rows exist beside the per-file ones, so the loop
  // reaches both branches.
  ASSERT_GT(all.size(), files);
  for (const auto& r : all) {
    SCOPED_TRACE(r.dump());
    const auto key = r["key"].get<std::string>();
    if (r["ns"] == "sync") {
      EXPECT_TRUE(key.starts_with("database/schema/") && key.ends_with(".surql"));
      EXPECT_TRUE(is_hash(r["val"]["hash"]));
    } else {
      ASSERT_EQ(r["ns"], "schema");
      // For `table::repo_node` first is 5, second is 6 and the name starts at 7. In a key without
      // any colon first is npos, first + 1 wraps to 0, and the second search also ends in npos,
      // which the assertion catches.
      const auto first = key.find(':');
      const auto second = key.find(':', first + 1);
      ASSERT_NE(second, std::string::npos);
      EXPECT_TRUE(kinds.contains(key.substr(0, first)));
      // The name must not be empty; an empty scope is allowed.
      EXPECT_LT(second + 1, key.size());
      EXPECT_TRUE(r["val"]["source_path"].get<std::string>().starts_with("database/schema/"));
      EXPECT_TRUE(is_hash(r["val"]["file_hash"]) && is_hash(r["val"]["statement_hash"]));
    }
  }

  auto again = run_tool(project, where, {"sync", "--dry-run", "--no-prune", "--fail-fast"}, root.string());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "schema already in sync\n");
  // A real sync must also find nothing to do, which shows that the hashes stored by the first sync
  // match those computed now.
  auto resync = run_tool(project, where, {"sync", "--no-prune", "--fail-fast"}, root.string());
  ASSERT_EQ(resync.status, 0) << resync.err;
  EXPECT_EQ(resync.out, "schema already in sync\n");
  stdfs::remove_all(root);
}

TEST(SyncProgram, ChangedFilesStaleEntitiesAndSeeds) {
  const auto where = test::fresh_database();
  test::TempDir project;
  // An empty [project] table leaves every path at its default, so the files below go into the
  // default directories.
  write(project.path() / "database/deruvudira.toml", "[project]\n");
  write(project.path() / "database/schema/010_a.surql", "DEFINE TABLE a SCHEMALESS COMMENT 'a';\n");
  write(project.path() / "database/schema/020_b.surql", "DEFINE TABLE b SCHEMALESS COMMENT 'b';\n");
  write(project.path() / "database/seed/010_rows.surql", "CREATE a:one SET root = '${MODULE_ROOT}';\n");
  // Would make the seed run fail if it were picked up: seeds come from the seed directory itself,
  // not from its subdirectories.
  write(project.path() / "database/seed/nested/x.surql", "THROW 'nested seeds are not seeds';\n");
  ASSERT_EQ(run_tool(project.path(), where, {"sync", "--no-prune"}, "/srv/m").status, 0);

  // A changed file is applied again over its earlier definitions.
  write(project.path() / "database/schema/010_a.surql", "DEFINE TABLE a SCHEMALESS COMMENT 'a two';\n");
  // Removing the file does not remove table b or its ledger rows. The definition is now stale, and
  // the notice counts it as 1, without counting the row of the file.
  stdfs::remove(project.path() / "database/schema/020_b.surql");
  auto dry = run_tool(project.path(), where, {"sync", "--dry-run", "--no-prune", "--fail-fast"}, "/srv/m");
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "DRY RUN: would apply database/schema/010_a.surql\n");
  EXPECT_EQ(dry.err, "detected 1 stale managed entities; rerun without --no-prune to remove\n");
  // Without --no-prune the run fails here, and it must leave 010_a.surql pending: the next sync
  // still reports applying it.
  auto pruning = run_tool(project.path(), where, {"sync"}, "/srv/m");
  EXPECT_EQ(pruning.status, 1);
  auto sync = run_tool(project.path(), where, {"sync", "--no-prune"}, "/srv/m");
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.out, "applied database/schema/010_a.surql\n");
  auto info = test::expect_ok(test::root_sql(where, "INFO FOR DB;"));
  // Looks in the database's own definition, since the printed line alone does not prove that the
  // table was redefined.
  EXPECT_NE(info.dump().find("a two"), std::string::npos) << info.dump();

  auto seed = run_tool(project.path(), where, {"seed"}, "/srv/m");
  ASSERT_EQ(seed.status, 0) << seed.err;
  EXPECT_EQ(seed.out, "seeded database/seed/010_rows.surql\n");
  auto rows = test::expect_ok(test::root_sql(where, "SELECT VALUE root FROM a; SELECT VALUE key FROM __seed;"));
  EXPECT_EQ(rows[0], nlohmann::json::array({"/srv/m"}));
  // Seed keys begin with "./", unlike the schema file keys, which begin with the directory name.
  EXPECT_EQ(rows[1], nlohmann::json::array({"./database/seed/010_rows.surql"}));
  // A repeated seed run prints nothing, not even a message that all is in sync. Running the file
  // again would fail on CREATE, as a:one already exists.
  EXPECT_EQ(run_tool(project.path(), where, {"seed"}, "/srv/m").out, "");
}

TEST(SyncProgram, FailuresPrintWhatSchemaApplyReads) {
  const auto where = test::fresh_database();
  test::TempDir project;
  write(project.path() / "database/deruvudira.toml", "[project]\n");
  write(project.path() / "database/schema/010_bad.surql",
        "DEFINE TABLE a SCHEMALESS;\n-- the next line is broken\nDEFINE FIELD x ON a TYPE ;\n");
  write(project.path() / "database/schema/020_ok.surql", "DEFINE TABLE b SCHEMALESS;\n");

  auto dry = run_tool(project.path(), where, {"sync", "--dry-run", "--no-prune", "--fail-fast"}, "/srv/m");
  EXPECT_EQ(dry.status, 1);
  // The valid 020_ok.surql is not listed either once the dry run has failed.
  EXPECT_EQ(dry.out, "");
  EXPECT_TRUE(dry.err.starts_with("error: schema file 'database/schema/010_bad.surql': Parse error")) << dry.err;
  EXPECT_NE(dry.err.find("--> [3:"), std::string::npos) << dry.err;

  // Without --fail-fast the other files still go through; the run fails.
  auto sync = run_tool(project.path(), where, {"sync", "--no-prune"}, "/srv/m");
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.out, "applied database/schema/020_ok.surql\n");
  // 020_ok.surql is in the ledger from the run before, so only the broken file is pending and no
  // applied line can appear.
  auto fast = run_tool(project.path(), where, {"sync", "--no-prune", "--fail-fast"}, "/srv/m");
  EXPECT_EQ(fast.status, 1);
  EXPECT_EQ(fast.out, "");

  auto refused = run_tool(project.path(), where, {"sync", "--no-prune"}, "/srv/m", "wrong password");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("error: signin failed: ")) << refused.err;
  // The error text must not repeat the password that was tried.
  EXPECT_EQ(refused.err.find("wrong password"), std::string::npos);

  write(project.path() / "database/schema/030_var.surql", "DEFINE PARAM $p VALUE '${OTHER}';\n");
  auto missing = run_tool(project.path(), where, {"sync", "--dry-run", "--no-prune"}, "/srv/m");
  // Searched for anywhere in the output, because 010_bad.surql is still broken and, without
  // --fail-fast, its error is printed too. A template error names the file without the words
  // "schema file".
  EXPECT_NE(missing.err.find("error: database/schema/030_var.surql: template variable OTHER is not set"),
            std::string::npos)
      << missing.err;
}

TEST(SyncProgram, ADryRunSeesEarlierFilesAndNamesTheFaultyOne) {
  const auto where = test::fresh_database();
  test::TempDir project;
  write(project.path() / "database/deruvudira.toml", "[project]\n");
  write(project.path() / "database/schema/010_a.surql", "DEFINE TABLE a SCHEMALESS;\n");
  // Uses the table of the file before it, which a dry run has not applied.
  write(project.path() / "database/schema/020_view.surql", "DEFINE TABLE v AS SELECT count() AS n FROM a GROUP ALL;\n");
  write(project.path() / "database/schema/030_c.surql", "DEFINE TABLE c SCHEMALESS;\n");
  write(project.path() / "database/schema/040_d.surql", "-- one\n\nDEFINE TABLE d SCHEMALESS;\n");
  auto ok = run_tool(project.path(), where, {"sync", "--dry-run", "--no-prune", "--fail-fast"}, "/srv/m");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(count_lines(ok.out, "DRY RUN: would apply "), 4u);

  write(project.path() / "database/schema/040_d.surql", "-- one\n\nDEFINE TABLE d SCHEMALESS PERMISSIONS WHERE ;\n");
  auto bad = run_tool(project.path(), where, {"sync", "--dry-run", "--no-prune", "--fail-fast"}, "/srv/m");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("error: schema file 'database/schema/040_d.surql': Parse error")) << bad.err;
  EXPECT_NE(bad.err.find("--> [3:"), std::string::npos) << bad.err;
}

TEST(SyncRunner, LocationsRelativeToTheirFile) {
  EXPECT_EQ(relocate_lines("x\n --> [12:4]\n --> [3:1]", 10), "x\n --> [3:4]\n --> [3:1]");
}

}  // namespace
}  // namespace kavro::deruvudira
