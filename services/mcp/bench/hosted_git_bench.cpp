// Clones of a hosted repository of 10,000 notes in 100 folders (each with
// a few hundred bytes that do not compress, so the pack is some 8 MB, as a
// real module's is) through
// the built kavro_mcp's /git (token check, repository row, object check,
// hosted slot, the back-end bridge, the event row) against the same clones
// from the same bare repository served by git http-backend behind the tests'
// plain CGI server, alternating in one run. Bare clones: writing 10,000
// files of a checkout would drown the serving being measured. Prints the
// median time of each and the throughput of /git as a share of the plain
// server's (its median time over ours). Run by hand in an optimised build:
//
//   build-opt/services/mcp/bench/hosted_git_bench [clones]
//
// Starts its own front (the stack's storage, test::bench_storage), database and service; only
// 127.0.0.1 is contacted.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "db_front.hpp"
#include "git_http_server.hpp"
#include "hosted_git/hosted_id.hpp"
#include "hosted_git/hosted_objects.hpp"
#include "hosted_git/hosted_store.hpp"
#include "hosted_git/main_update.hpp"
#include "kernel_fixture.hpp"
#include "oauth_world.hpp"
#include "proc/process_runner.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace {

namespace test = kavro::test;
namespace hg = kavro::hosted_git;
namespace stdfs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kNoiseBytes = 1100;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "hosted_git_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

double clone_seconds(const stdfs::path& work, const std::string& url, const stdfs::path& home) {
  static int n = 0;
  const auto target = work / fmt::format("clone-{}", ++n);
  kavro::proc::Command c;
  c.program = "/usr/bin/git";
  c.args = {"-c", "protocol.version=2", "clone", "-q", "--bare", url, target.string()};
  c.env = kavro::proc::base_environment();
  kavro::proc::set_env(c.env, "HOME", home.string());
  kavro::proc::set_env(c.env, "GIT_CONFIG_NOSYSTEM", "1");
  kavro::proc::set_env(c.env, "GIT_TERMINAL_PROMPT", "0");
  c.timeout = std::chrono::minutes(5);
  const auto start = std::chrono::steady_clock::now();
  auto out = kavro::proc::run(c);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  check(out && out->success(), "clone of " + url + " failed: " + (out ? out->err : out.error().detail));
  stdfs::remove_all(target);
  return took;
}

// Base64 of random bytes: a line a pack cannot shrink much.
std::string noise(std::mt19937& random) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(kNoiseBytes, ' ');
  for (auto& c : out) c = kDigits[random() % kDigits.size()];
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int clones = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  test::TempDir dir;
  test::use_db_front_storage(test::bench_storage(dir.path() / "db"));
  const auto where = test::fresh_database();
  test::load_kernel(where, dir.path());
  test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  const auto incarnation =
      test::expect_ok(test::root_sql(where, "RETURN module:root.incarnation;"))[0].get<std::string>();
  test::add_person(where, "alice", "alice@example.org", "alice password");
  const auto id = hg::new_hosted_id();
  const auto secret = hg::new_git_token_secret();
  test::expect_ok(test::root_sql(
      where, "DEFINE TABLE IF NOT EXISTS git_token SCHEMALESS PERMISSIONS NONE; CREATE type::record('git_token', " +
                 test::sql_text(id) + ") SET secret_sha256 = " + test::sql_text(kavro::crypto::sha256_hex(secret)) +
                 ", user = 'alice', module = 'root', module_incarnation = " + test::sql_text(incarnation) +
                 ", key_epoch = 0; DEFINE TABLE IF NOT EXISTS repository SCHEMALESS PERMISSIONS NONE; "
                 "CREATE repository:core SET owner = {kind: 'release'}, grants = [{level: 'everyone', state: "
                 "'active'}];"));
  const auto token = hg::format_git_token(id, secret);

  const hg::HostedGitStore store{hg::hosted_git_root(dir.path())};
  auto repo = hg::ensure_hosted_repo(store, "core");
  check(repo.has_value(), "hosted repository");
  std::vector<hg::HostedTreeEntry> entries;
  std::mt19937 random(11);
  const auto sources = dir.path() / "sources";
  for (int folder = 0; folder < kFolders; ++folder) {
    for (int file = 0; file < kFilesPerFolder; ++file) {
      const auto path = fmt::format("f{:03}/note-{:03}.md", folder, file);
      stdfs::create_directories((sources / path).parent_path());
      std::ofstream(sources / path) << "# Note " << folder << "/" << file << "\n\n" << noise(random) << "\n";
      entries.push_back({"100644", path, sources / path});
    }
  }
  auto tree = hg::import_hosted_tree(*repo, entries);
  check(tree.has_value(), "import");
  auto commit =
      hg::commit_hosted_tree(*repo, *tree, std::nullopt, {"Kavro", "kavro@example.org", "1700000000 +0000", "bench"});
  check(commit.has_value(), "commit");
  check(hg::update_hosted_main(*repo, *commit, std::nullopt).has_value(), "main");

  const int port = test::free_port();
  auto env = test::service_env(dir.path(), port, where);
  test::ServiceProcess service(KAVRO_MCP_PROGRAM, {}, env, dir.path().string());
  check(service.wait_for("KAVRO MCP OAuth SSE server started"), "service start: " + service.output());
  kavro::module_git::testing::GitHttpServer baseline(store.root, {});

  const auto home = dir.path() / "home";
  const auto work = dir.path() / "work";
  stdfs::create_directories(home);
  stdfs::create_directories(work);
  const auto ours_url = fmt::format("http://x:{}@127.0.0.1:{}/git/core.git", token, port);
  const auto base_url = baseline.url("core.git");
  // One of each first, so disks and caches are warm for both.
  clone_seconds(work, ours_url, home);
  clone_seconds(work, base_url, home);
  std::vector<double> ours;
  std::vector<double> base;
  for (int i = 0; i < clones; ++i) {
    ours.push_back(clone_seconds(work, ours_url, home));
    base.push_back(clone_seconds(work, base_url, home));
  }
  const auto ours_median = median(ours);
  const auto base_median = median(base);
  std::printf("hosted_git_bench: %d clones each of %d files (protocol v2)\n", clones, kFolders * kFilesPerFolder);
  std::printf("  kavro_mcp /git              median %.3f s\n", ours_median);
  std::printf("  git http-backend (plain CGI) median %.3f s\n", base_median);
  std::printf("  time /git : plain CGI       %.2f\n", ours_median / base_median);
  std::printf("  throughput /git : plain CGI %.2f\n", base_median / ours_median);
  test::stop_db_front();
  return 0;
}
