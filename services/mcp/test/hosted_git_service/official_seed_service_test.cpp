// The official seed at start-up of the built kavro_mcp: a release checkout
// named by KAVRO_SOURCE_REPOSITORY becomes the main of the hosted "core" and
// "root", cloned with real git; a second start commits nothing; a release
// without the root tree still seeds core; a blank setting seeds nothing.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "db_front.hpp"
#include "hosted_git/hosted_id.hpp"
#include "hosted_git/hosted_store.hpp"
#include "kernel_fixture.hpp"
#include "oauth_world.hpp"
#include "proc/process_runner.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::hosted_git {
namespace {

namespace stdfs = std::filesystem;
using njson = nlohmann::json;

// Gives each test its own database and directory but does not start the service, since the release
// checkout has to exist first. A test calls release() and start(), then looks at the outcome
// through the hosted_git rows, the bare repositories on disk and real clones. Calling start()
// again in one test stands for a restart, because the directory and database outlive the process.
class OfficialSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    where = test::fresh_database();
    test::load_kernel(where, dir.path());
    test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
    // The current incarnation of module:root, which token() writes into its row to tie the token
    // to this very module. The cast makes it plain text.
    incarnation = test::expect_ok(test::root_sql(where, "RETURN <string>module:root.incarnation;"))[0];
    test::add_person(where, "alice", "alice@example.org", "alice password");
    stdfs::create_directories(home());
  }
  // Drops the service ahead of the database handle and the directory it works on.
  void TearDown() override { service.reset(); }

  stdfs::path home() const { return dir.path() / "client-home"; }

  // Returns git's exit code, or -1 when the process could not be run to an end. If `out` is given
  // it receives standard output followed by standard error, so a failed command brings its message
  // along.
  int run_git(const stdfs::path& cwd, std::vector<std::string> args, std::string* out = nullptr) {
    proc::Command c;
    c.program = "/usr/bin/git";
    c.args = std::move(args);
    c.env = proc::base_environment();
    // An own HOME and no system configuration keep the settings of the machine out of the results.
    proc::set_env(c.env, "HOME", home().string());
    proc::set_env(c.env, "GIT_CONFIG_NOSYSTEM", "1");
    // Without this git could wait at a terminal for a password; now missing or refused credentials
    // end the command with an error.
    proc::set_env(c.env, "GIT_TERMINAL_PROMPT", "0");
    c.cwd = cwd;
    c.timeout = std::chrono::seconds(60);
    auto ran = proc::run(c);
    if (!ran) return -1;
    if (out != nullptr) *out = ran->out + ran->err;
    return ran->exit_code;
  }

  // A release checkout whose commit holds repo/modules/<name>/README.md for each name.
  stdfs::path release(const std::string& name, const std::vector<std::string>& modules) {
    const auto checkout = dir.path() / name;
    for (const auto& module : modules) {
      const auto file = checkout / "repo" / "modules" / module / "README.md";
      stdfs::create_directories(file.parent_path());
      // The text names both module and release, so a clone shows which tree it was seeded from.
      std::ofstream(file) << "the " << module << " module of " << name << "\n";
    }
    stdfs::create_directories(checkout / "services");
    // Lies outside repo/modules, so the release commit holds more than the module trees.
    std::ofstream(checkout / "services" / "x.txt") << "not seeded\n";
    EXPECT_EQ(run_git(checkout, {"init", "-q", "-b", "main"}), 0);
    EXPECT_EQ(run_git(checkout, {"add", "-A"}), 0);
    // The identity goes on the command line because the client home has no git configuration to
    // take it from.
    EXPECT_EQ(run_git(checkout, {"-c", "user.name=Release", "-c", "user.email=release@kavro.invalid", "commit", "-q",
                                 "-m", "release"}),
              0);
    return checkout;
  }

  void start(const std::optional<std::string>& source) {
    // The old process has to go before another one is started on the same directory and database.
    service.reset();
    port = test::free_port();
    auto env = test::service_env(dir.path(), port, where);
    // With nullopt the variable is not added at all, whereas a blank string is still passed on to
    // the service.
    if (source) env["KAVRO_SOURCE_REPOSITORY"] = *source;
    service =
        std::make_unique<test::ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env, dir.path().string());
    // The tests read the seed rows straight after start() without polling, so they rely on the
    // seed being finished when this line is printed. A failed ASSERT leaves start() alone; the
    // calling test goes on.
    ASSERT_TRUE(service->wait_for("KAVRO MCP OAuth SSE server started")) << service->output();
  }

  std::string token() {
    const auto id = new_hosted_id();
    const auto secret = new_git_token_secret();
    // The row stores just the SHA-256 of the secret. The secret itself exists nowhere but in the
    // token text returned below.
    test::expect_ok(test::root_sql(
        where, "DEFINE TABLE IF NOT EXISTS git_token SCHEMALESS PERMISSIONS NONE; CREATE type::record('git_token', " +
                   test::sql_text(id) + ") SET secret_sha256 = " + test::sql_text(crypto::sha256_hex(secret)) +
                   ", user = 'alice', module = 'root', module_incarnation = " +
                   test::sql_text(incarnation.get<std::string>()) + ", key_epoch = 0;"));
    return format_git_token(id, secret);
  }

  njson seed_rows() {
    // Index 1 picks the result of the SELECT, as the DEFINE in front of it has a result of its
    // own. That DEFINE lets the query work when no seed has made the table.
    auto rows =
        test::expect_ok(test::root_sql(where,
                                       "DEFINE TABLE IF NOT EXISTS hosted_git SCHEMALESS PERMISSIONS NONE; "
                                       "SELECT repo_id, outcome, reason, token_id, at FROM hosted_git WHERE op = "
                                       "'seed' ORDER BY at;"))[1];
    // The time gives the order of the rows but differs from run to run, so it is removed before
    // rows are compared.
    for (auto& row : rows) row.erase("at");
    return rows;
  }

  std::optional<std::string> main_of(const std::string& id) {
    // A failed read and a repository without a main both come back as nullopt.
    auto head = hosted_repo_head(HostedGitStore{hosted_git_root(dir.path())}, id);
    return head ? *head : std::nullopt;
  }

  std::string cloned_readme(const std::string& repo, const std::string& with_token) {
    // A new id for the directory name lets one test clone the same repository more than once.
    const auto into = dir.path() / ("clone-" + new_hosted_id());
    const auto url = "http://x:" + with_token + "@127.0.0.1:" + std::to_string(port) + "/git/" + repo + ".git";
    std::string out;
    // Git's error is returned in place of the file's text, so the caller's EXPECT_EQ prints why
    // the clone failed.
    if (run_git(dir.path(), {"clone", "-q", url, into.string()}, &out) != 0) return "clone failed: " + out;
    std::ifstream in(into / "README.md");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Members are destroyed in reverse order, so the directory is declared first and outlasts the
  // rest.
  test::TempDir dir;
  test::TestDatabase where;
  njson incarnation;
  int port = 0;
  std::unique_ptr<test::ServiceProcess> service;
};

TEST_F(OfficialSeed, SeedsCoreAndRootOnceAndCommitsNothingOnAnUnchangedRelease) {
  const auto checkout = release("release", {"core", "root"});
  start(checkout.string());
  auto rows = seed_rows();
  ASSERT_EQ(rows.size(), 2U) << rows.dump() << service->output();
  // Compares the whole row: a successful seed has a null reason, and a null token_id because no
  // token was involved.
  EXPECT_EQ(rows[0], (njson{{"repo_id", "core"}, {"outcome", "ok"}, {"reason", nullptr}, {"token_id", nullptr}}));
  EXPECT_EQ(rows[1]["repo_id"], "root");
  EXPECT_EQ(rows[1]["outcome"], "ok");
  const auto pass = token();
  EXPECT_EQ(cloned_readme("core", pass), "the core module of release\n");
  EXPECT_EQ(cloned_readme("root", pass), "the root module of release\n");
  // The seed commit names the release and its identity is the reserved address.
  std::string log;
  ASSERT_EQ(run_git(dir.path(),
                    {"--git-dir", (hosted_git_root(dir.path()) / "core.git").string(), "log", "-1",
                     "--format=%an <%ae>|%B", "main"},
                    &log),
            0);
  std::string release_commit;
  run_git(checkout, {"rev-parse", "HEAD"}, &release_commit);
  // release_commit still ends with the newline rev-parse printed, which stands for the end of the
  // commit message. The one added here is what git log puts after each entry.
  EXPECT_EQ(log, "KAVRO release <release@kavro.invalid>|KAVRO release " + release_commit + "\n");
  const auto row = test::expect_ok(test::root_sql(
      where, "RETURN SELECT owner, grants, grants_version, name FROM ONLY type::record('repository', 'core');"))[0];
  EXPECT_EQ(row, njson::parse(R"({"grants":[{"level":"everyone","state":"active"}],"grants_version":0,"name":"core",)"
                              R"("owner":{"kind":"release"}})"));

  // Both heads are noted before the restart, since an equal commit id afterwards proves that
  // nothing was committed.
  const auto core_main = main_of("core");
  const auto root_main = main_of("root");
  // An existing row is left as it is.
  test::expect_ok(test::root_sql(where, "UPDATE type::record('repository', 'core') SET name = 'Kept';"));
  start(checkout.string());
  rows = seed_rows();
  // Two rows from each start: a seed that finds nothing to change still records "ok".
  ASSERT_EQ(rows.size(), 4U) << rows.dump();
  for (const auto& row : rows) EXPECT_EQ(row["outcome"], "ok") << row.dump();
  EXPECT_EQ(main_of("core"), core_main);
  EXPECT_EQ(main_of("root"), root_main);
  EXPECT_EQ(test::expect_ok(test::root_sql(where, "RETURN type::record('repository', 'core').name;"))[0], "Kept");
}

TEST_F(OfficialSeed, AReleaseWithoutTheRootTreeStillSeedsCore) {
  start(release("core-only", {"core"}).string());
  const auto rows = seed_rows();
  // The module that cannot be seeded gets a row as well, so the count stays at two.
  ASSERT_EQ(rows.size(), 2U) << rows.dump();
  EXPECT_EQ(rows[0]["outcome"], "ok");
  EXPECT_EQ(rows[1]["repo_id"], "root");
  EXPECT_EQ(rows[1]["outcome"], "error");
  // Just the prefix is compared, as the text behind it comes from the failed archive step.
  EXPECT_TRUE(rows[1]["reason"].get<std::string>().starts_with("database: release archive of root failed: "))
      << rows[1].dump();
  EXPECT_NE(service->output().find("hosted git seed left main unchanged"), std::string::npos) << service->output();
  EXPECT_TRUE(main_of("core"));
  // The failure must not leave a half-made main behind for root.
  EXPECT_FALSE(main_of("root"));
}

TEST_F(OfficialSeed, ABlankSettingRunsNoSeed) {
  // Space, tab, space: a setting that is present but blank counts as no setting.
  start(std::string(" \t "));
  EXPECT_TRUE(seed_rows().empty());
  EXPECT_FALSE(main_of("core"));
}

}  // namespace
}  // namespace kavro::hosted_git
