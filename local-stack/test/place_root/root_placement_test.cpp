// Root placement as an operator runs it: the kavro-place program over an
// engine checkout with a placeable root module, against the database front,
// with the schema-sync stand-in, real git and node, and the root Web App
// built by the real bwrap and pnpm from the store scripts/setup.sh filled.
// Also the source materializer's refusals and the pure pieces.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "db_front.hpp"
#include "place/embedded_texts.hpp"
#include "place/root_generation.hpp"
#include "place/root_placement.hpp"
#include "place/source_materializer.hpp"
#include "proc/process_runner.hpp"
#include "root_engine_fixture.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;

struct PlaceRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string fresh_stage() {
  static std::atomic<int> counter{0};
  return fmt::format("place{}x{}", ::getpid(), counter.fetch_add(1));
}

// Every regular file below `root` (the placement directory and the module's
// private git home left out) with
// its digest: an equal second look saw nothing change.
std::map<std::string, std::string> module_digests(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".kavro")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[stdfs::relative(it->path(), root).string()] = crypto::sha256_hex(testing::read_file(it->path()));
  }
  return out;
}

class RootPlacement : public ::testing::Test {
 protected:
  void SetUp() override { testing::accept_installed_bwrap(); }

  proc::Environment environment(const std::string& database) const {
    const auto& front = test::db_front();
    proc::Environment env;
    proc::set_env(env, "PATH", testing::path_with_pinned_pnpm());
    proc::set_env(env, "LANG", "C.UTF-8");
    proc::set_env(env, "HOME", (scratch.path() / "home").native());
    proc::set_env(env, "TMPDIR", scratch.path().native());
    proc::set_env(env, "MODULE_ROOT", module_root.native());
    proc::set_env(env, "SURREAL_ENDPOINT", front.endpoint);
    proc::set_env(env, "SURREAL_USER", front.user);
    proc::set_env(env, "SURREAL_PASS", front.pass);
    proc::set_env(env, "SURREAL_DATABASE", database);
    proc::set_env(env, "KAVRO_SOURCE_REPOSITORY", engine.checkout().native());
    proc::set_env(env, "KAVRO_ROOT_ADMIN_EMAIL", "admin@example.invalid");
    proc::set_env(env, "KAVRO_ROOT_ADMIN_PASSWORD", "correct horse battery");
    proc::set_env(env, "DERUVUDIRA_BINARY", DERUVUDIRA_PROGRAM);
    proc::set_env(env, "KAVRO_BWRAP_MIN_VERSION", ::getenv("KAVRO_BWRAP_MIN_VERSION"));
    proc::set_env(env, "KAVRO_NPM_REGISTRY", "http://127.0.0.1:9/");
    proc::set_env(env, std::string(web_app_toolchain::kToolchainRootSetting), engine.engine.private_root().native());
    return env;
  }

  PlaceRun place(const std::string& database) const {
    proc::Command c;
    c.program = KAVRO_PLACE_PROGRAM;
    c.env = environment(database);
    c.timeout = std::chrono::minutes(8);
    auto ran = proc::run(c);
    EXPECT_TRUE(ran.has_value());
    if (!ran) return {};
    return {ran->exit_code, ran->out, ran->err};
  }

  nlohmann::json sql(const std::string& text) const {
    return test::expect_ok(test::root_sql(test::TestDatabase{"root", stage}, text));
  }

  // `kavro-place serve` started over the placement: the body of GET /.
  std::string served_index() const {
    const int port = test::free_port();
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : environment(stage)) env[k] = v;
    env["KAVRO_MCP_URL"] = "http://127.0.0.1:9";
    env["KAVRO_PUBLIC_ORIGIN"] = "http://127.0.0.1:" + std::to_string(port);
    env["MCP_OAUTH_CLIENT_ID"] = "kavro-web";
    env["KAVRO_WEB_BIND"] = "127.0.0.1:" + std::to_string(port);
    test::ServiceProcess serve(KAVRO_PLACE_PROGRAM, {"serve"}, env, scratch.path().string());
    EXPECT_TRUE(serve.wait_for("serving placed root", std::chrono::seconds(180))) << serve.output();
    for (int i = 0; i < 100; ++i) {
      proc::Command curl;
      curl.program = "curl";
      curl.env = proc::base_environment();
      curl.args = {"-s", "-f", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/"};
      auto got = proc::run(curl);
      if (got && got->success()) return got->out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no answer from serve: " << serve.output();
    return {};
  }

  std::vector<std::string> generations() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(module_root / ".kavro-placement/root-placement/generations")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  test::TempDir scratch;
  testing::RootEngine engine;
  stdfs::path module_root = scratch.path() / "module";
  std::string stage = fresh_stage();
};

TEST_F(RootPlacement, PlacesConvergesAdvancesRebuildsAndRefuses) {
  stdfs::create_directories(scratch.path() / "home");
  testing::prepublish_toolchain(engine.engine);

  // A stage with surrounding white space is refused before anything is written.
  const auto spaced = place(" main ");
  EXPECT_EQ(spaced.status, 1);
  EXPECT_NE(spaced.err.find("invalid stage ` main `"), std::string::npos) << spaced.err;
  EXPECT_FALSE(stdfs::exists(module_root));

  const auto fresh = place(stage);
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_NE(fresh.out.find("placed root instance; seeded admin admin@example.invalid"), std::string::npos) << fresh.out;
  const auto root_row = sql("SELECT enabled, incarnation FROM module:root;").back();
  ASSERT_EQ(root_row.size(), 1u);
  EXPECT_EQ(root_row[0]["enabled"], true);
  const auto admin =
      sql("SELECT is_admin, root_subject, <string> module_incarnation AS incarnation FROM user:admin;").back();
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(admin[0]["root_subject"], "user:admin");
  EXPECT_EQ(admin[0]["incarnation"], root_row[0]["incarnation"]);
  // The administrator's creation made the module's default views, read as root.
  EXPECT_EQ(sql("RETURN array::sort(SELECT VALUE [record::id(id), owner] FROM view);").back(),
            nlohmann::json::parse(R"([["files", "user:admin"], ["links", "user:admin"]])"));
  EXPECT_EQ(testing::mode_of(module_root / ".kavro-placement"), 0700u);
  EXPECT_TRUE(stdfs::is_regular_file(module_root / "system/database/kernel-contract.json"));
  EXPECT_EQ(testing::read_file(module_root / "system/database/kernel-contract.json"),
            std::string(kInstalledKernelContract));
  const auto core_source = testing::read_file(module_root / ".kavro-placement/core-spa-source.json");
  EXPECT_EQ(core_source, fmt::format(R"({{"repository":"{}","commit":"{}","root":"repo/modules/root"}})",
                                     testing::kEngineOrigin, engine.engine.commit));
  ASSERT_EQ(generations().size(), 1u);
  const auto first_page = served_index();
  EXPECT_NE(first_page.find("<title>"), std::string::npos) << first_page;
  EXPECT_EQ(first_page.find("kavro-mark"), std::string::npos)
      << first_page;  // absence-marker: structural (a built page)
  const auto log =
      deployment::testing::git(module_root, {"--git-dir", (module_root / ".kavro/module-git/git").native(),
                                             "--work-tree", module_root.native(), "log", "--format=%s <%ae>"});
  EXPECT_EQ(log, "Initial module source <module-source@kavro.invalid>");

  // A rerun on the same engine source builds nothing.
  const auto again = place(stage);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("root web app generation already from engine source " + engine.engine.commit.substr(0, 9)),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("root instance already placed; app operands ensured"), std::string::npos);
  EXPECT_NE(again.out.find("root tree already at engine source " + engine.engine.commit.substr(0, 9)),
            std::string::npos)
      << again.out;
  EXPECT_EQ(generations().size(), 1u);

  // A new engine commit is a new generation.
  engine.commit_root_page("second");
  const auto advanced = place(stage);
  ASSERT_EQ(advanced.status, 0) << advanced.out << advanced.err;
  EXPECT_NE(
      advanced.out.find("root web app generation 2 activated from engine source " + engine.engine.commit.substr(0, 9)),
      std::string::npos)
      << advanced.out;
  EXPECT_EQ(generations().size(), 2u);
  EXPECT_NE(served_index().find("content=\"second\""), std::string::npos);

  // Lost placement files are rebuilt; the module files stay as they are.
  const auto before = module_digests(module_root);
  stdfs::remove_all(module_root / ".kavro-placement/root-placement");
  const auto rebuilt = place(stage);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  EXPECT_NE(rebuilt.out.find("root placement rebuilt from installed release; module files unchanged"),
            std::string::npos)
      << rebuilt.out;
  EXPECT_EQ(module_digests(module_root), before);

  // An administrator missing after a failed last step is created by the next
  // run. (A deleted account's home stays behind, and the kernel refuses to
  // hand it to a new account; so the home goes too, as if never made.)
  sql("DELETE user:admin; DELETE access_grant; DELETE repo_node WHERE string::starts_with(dir, 'users');");
  stdfs::remove_all(module_root / "users");
  const auto readmin = place(stage);
  ASSERT_EQ(readmin.status, 0) << readmin.out << readmin.err;
  EXPECT_EQ(sql("SELECT id FROM user:admin;").back().size(), 1u);

  // A toolchain that cannot be prepared leaves the placement in service and
  // its reason recorded; the next run that prepares it removes the record.
  const auto shared_root = scratch.path() / "shared-toolchain";
  stdfs::create_directories(shared_root);
  stdfs::permissions(shared_root, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
  auto unprepared_env = environment(stage);
  proc::set_env(unprepared_env, std::string(web_app_toolchain::kToolchainRootSetting), shared_root.native());
  proc::Command unprepared;
  unprepared.program = KAVRO_PLACE_PROGRAM;
  unprepared.env = unprepared_env;
  unprepared.timeout = std::chrono::minutes(8);
  auto degraded = proc::run(unprepared);
  ASSERT_TRUE(degraded.has_value());
  ASSERT_EQ(degraded->exit_code, 0) << degraded->out << degraded->err;
  const std::string line = "Web App rebuild toolchain is unavailable; the installed Web App remains available: ";
  const auto at = degraded->err.find(line);
  ASSERT_NE(at, std::string::npos) << degraded->err;
  const auto record_path = module_root / ".kavro-placement/build-toolchain/unavailable.json";
  const auto record = nlohmann::json::parse(testing::read_file(record_path));
  EXPECT_EQ(record["format"], "kavro.web-app-toolchain-unavailable/v1");
  EXPECT_EQ(record["reason"].get<std::string>(), degraded->err.substr(at, degraded->err.find('\n', at) - at));
  EXPECT_EQ(testing::mode_of(record_path.parent_path()), 0700u);
  const auto restored = place(stage);
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_FALSE(stdfs::exists(record_path));

  // A database that cannot be asked ends the run; nothing is seeded.
  const auto settled = module_digests(module_root);
  auto env = environment(stage);
  proc::Command down;
  down.program = KAVRO_PLACE_PROGRAM;
  down.env = env;
  proc::set_env(down.env, "SURREAL_ENDPOINT", "http://127.0.0.1:9");
  auto refused = proc::run(down);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->exit_code, 1) << refused->out << refused->err;
  EXPECT_EQ(module_digests(module_root), settled);
}

}  // namespace
}  // namespace kavro::place
