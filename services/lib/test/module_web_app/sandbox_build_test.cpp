// Web App builds in real bubblewrap with the network unshared: the fixture
// built by the pinned pnpm from the offline store, and the failures a
// module's source or a broken toolchain can cause.

#include "module_web_app/sandbox_build.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "crypto/random_uuid.hpp"
#include "file_helpers.hpp"
#include "known_program.hpp"
#include "module_web_app/build_workspace.hpp"
#include "module_web_app/output_frame.hpp"
#include "module_web_app/pack_screens.hpp"
#include "pack/install_record.hpp"
#include "run_awaitable.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "toolchain_fixture.hpp"

namespace kavro::module_web_app {
namespace {
using namespace std::chrono_literals;
using Kind = SandboxBuildError::Kind;

constexpr std::uint64_t kMaxFiles = 4096;
constexpr std::uint64_t kMaxBytes = 67108864;

std::expected<WebAppFiles, SandboxBuildError> build(const std::filesystem::path& source, const std::string& generation,
                                                    const BuildToolchain& toolchain,
                                                    std::uint64_t max_files = kMaxFiles,
                                                    std::uint64_t max_bytes = kMaxBytes,
                                                    std::chrono::milliseconds deadline = kSandboxBuildDeadline) {
  return test::run(run_sandboxed_build(source, generation, toolchain, max_files, max_bytes, deadline));
}

// A copy of the fixture Web App, so a test may add to it.
std::filesystem::path fixture_copy(const test::TempDir& dir) {
  const auto source = dir.path() / "web-app";
  std::filesystem::copy(test::fixture_web_app(), source, std::filesystem::copy_options::recursive);
  return source;
}

class SandboxBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    test::accept_installed_bwrap();
    test::require_real_toolchain();
  }
};

TEST_F(SandboxBuild, TheFixtureBuildsOfflineAndIsActivated) {
  test::TempDir dir;
  const auto source = fixture_copy(dir);
  const std::string generation = crypto::random_uuid_v4_hex();
  // The record as the host's placement tool writes it, found through the launcher's variable.
  const auto record = dir.path() / "toolchain" / "web-app-toolchain.json";
  test::write_text(record, write_build_toolchain(test::real_toolchain()));
  ::setenv("KAVRO_WEB_APP_TOOLCHAIN", record.c_str(), 1);
  auto toolchain = load_web_app_toolchain("build_web_app");
  ::unsetenv("KAVRO_WEB_APP_TOOLCHAIN");
  ASSERT_TRUE(toolchain) << toolchain.error();
  auto files = build(source, generation, *toolchain);
  ASSERT_TRUE(files) << files.error().text;
  ASSERT_TRUE(files->contains("index.html"));
  auto admitted = check_build_output(*files, generation);
  ASSERT_TRUE(admitted) << admitted.error();
  bool script_has_greeting = false;
  for (const auto& [path, bytes] : *files) {
    if (path.starts_with(versioned_asset_prefix(generation)) && path.ends_with(".js")) {
      script_has_greeting = bytes.find("built offline") != std::string::npos;
    }
  }
  EXPECT_TRUE(script_has_greeting);

  // A previous generation is activated; the new one takes its place beside it.
  const auto build_dir = join_path3(dir.path() / "builds", "module", "incarnation", "main");
  ASSERT_TRUE(ensure_private_artifact_dir(build_dir.native()));
  const std::string previous = crypto::random_uuid_v4_hex();
  ASSERT_TRUE(stage_file_map(build_dir / ".building-aaaaaa" / "ready" / "dist", {{"index.html", "old"}}));
  ASSERT_TRUE(activate_generation(build_dir, build_dir / ".building-aaaaaa" / "ready", previous));
  const auto workspace = build_dir / ".building-bbbbbb";
  ASSERT_TRUE(stage_file_map(workspace / "ready" / "dist", *files));
  auto activated = activate_generation(build_dir, workspace / "ready", generation);
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_EQ(test::read_file(build_dir / "active.json"), "{\"generation\":\"" + generation + "\"}");
  EXPECT_EQ(std::filesystem::status(build_dir / "active.json").permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(test::read_file(build_dir / previous / "dist" / "index.html"), "old");
  EXPECT_EQ(test::read_file(build_dir / generation / "dist" / "index.html"), files->at("index.html"));

  ASSERT_TRUE(stage_file_map(dir.path() / "again" / "ready" / "dist", {{"index.html", "new"}}));
  auto again = activate_generation(build_dir, dir.path() / "again" / "ready", generation);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "build_web_app: cannot publish completed Web App");
  EXPECT_EQ(test::read_file(build_dir / "active.json"), "{\"generation\":\"" + generation + "\"}");
  EXPECT_EQ(test::read_file(build_dir / generation / "dist" / "index.html"), files->at("index.html"));
}

// The core web app every module gets (local-stack/web-app) is a Web App a
// pack's screens compile into: its main.tsx imports the pack index and it
// provides the modules the generated data path imports, so the build with a
// pack page type-checks and bundles, page label and query included.
TEST_F(SandboxBuild, TheCoreWebAppCompilesAPacksScreens) {
  test::TempDir dir;
  const auto app = test::source_dir() / "local-stack" / "web-app";
  WebAppFiles files;
  for (auto it = std::filesystem::recursive_directory_iterator(app);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (it->is_directory() && (name == "node_modules" || name == "dist")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files[std::filesystem::relative(it->path(), app).generic_string()] = test::read_file(it->path());
  }
  const auto root = dir.path() / "module";
  pack::InstallRecord deals;
  deals.id = "acme.deals";
  deals.name = "deals";
  deals.declared_prefix = deals.bound_prefix = "dls";
  deals.version = "1.0.0";
  deals.web = pack::Web{.screens = "screens",
                        .frontend = std::nullopt,
                        .packages = {},
                        .views = {pack::WebView{.id = "deals",
                                                .label = "Deals board kvscreen-qzx",
                                                .is_public = true,
                                                .hidden = false,
                                                .audience = std::nullopt}}};
  std::filesystem::create_directories(root / "system" / "packs");
  auto recorded = pack::write_install_record(root, deals);
  ASSERT_TRUE(recorded) << recorded.error();
  test::write_file(root / "system/packs/deals/screens/index.tsx",
                   "import { useEffect, useState } from \"react\";\n"
                   "import { query } from \"@/pack-data\";\n"
                   "import { registerView } from \"@/views/registry\";\n"
                   "function Deals() {\n"
                   "  const [answer, setAnswer] = useState<string>(\"\");\n"
                   "  useEffect(() => { void query(\"RETURN 'kvdeals-answer';\").then((r) => "
                   "setAnswer(JSON.stringify(r))); }, []);\n"
                   "  return <p id=\"deals\">{answer}</p>;\n"
                   "}\n"
                   "registerView({ id: \"deals\", component: Deals });\n");
  auto applied = apply_pack_screens(root, files);
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_TRUE(files.contains("src/packs/dls/index.tsx"));
  const auto source = dir.path() / "web-app";
  ASSERT_TRUE(stage_file_map(source, files));

  const std::string generation = crypto::random_uuid_v4_hex();
  auto built = build(source, generation, test::real_toolchain());
  ASSERT_TRUE(built) << built.error().text;
  bool has_page = false;
  for (const auto& [path, bytes] : *built) {
    if (path.ends_with(".js") && bytes.find("Deals board kvscreen-qzx") != std::string::npos &&
        bytes.find("kvdeals-answer") != std::string::npos && bytes.find("__KAVRO_PACK_QUERY__") != std::string::npos) {
      has_page = true;
    }
  }
  EXPECT_TRUE(has_page);
}

TEST_F(SandboxBuild, ALinkInTheSourceStopsTheCopy) {
  test::TempDir dir;
  const auto source = fixture_copy(dir);
  std::filesystem::create_symlink("/nowhere", source / "src" / "dangling");
  auto r = build(source, crypto::random_uuid_v4_hex(), test::real_toolchain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kFailed);
  EXPECT_TRUE(r.error().text.starts_with("Web App build failed (exit status: 1)\n")) << r.error().text;
  EXPECT_NE(r.error().text.find("Web App snapshot contains a non-regular entry"), std::string::npos) << r.error().text;
}

TEST_F(SandboxBuild, ATypeErrorFailsTheBuildWithItsLine) {
  test::TempDir dir;
  const auto source = fixture_copy(dir);
  test::write_text(source / "src" / "main.ts", "const n: number = \"text\";\nexport {};\n");
  auto r = build(source, crypto::random_uuid_v4_hex(), test::real_toolchain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kFailed);
  EXPECT_NE(r.error().text.find("\nsrc/main.ts(1,7): error TS2322"), std::string::npos) << r.error().text;
  EXPECT_NE(r.error().text.find("\n---\n"), std::string::npos) << r.error().text;
}

TEST_F(SandboxBuild, ABuildProjectFileChoosesWhatIsTypeChecked) {
  test::TempDir dir;
  const auto source = fixture_copy(dir);
  // Only the build project includes the faulty file.
  test::write_text(source / "checked" / "extra.ts", "export const n: number = \"text\";\n");
  test::write_text(source / "tsconfig.build.json", R"({"extends": "./tsconfig.json", "include": ["src", "checked"]})");
  auto r = build(source, crypto::random_uuid_v4_hex(), test::real_toolchain());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("\nchecked/extra.ts(1,14): error TS2322"), std::string::npos) << r.error().text;
}

TEST_F(SandboxBuild, TheBuildSeesNoNetworkNoHostEnvironmentAndAReadOnlyRoot) {
  // A listener on the host's loopback: inside, 127.0.0.1 is the sandbox's own.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  test::TempDir dir;
  const auto pnpm = dir.path() / "pnpm";
  // Stands in for the install step: reports what it sees, then fails the build.
  test::write_text(pnpm / "bin" / "pnpm.cjs",
                   "const fs = require('fs');\n"
                   "let write = 'writable';\n"
                   "try { fs.writeFileSync('/source/probe', 'x'); } catch (e) { write = e.code; }\n"
                   "let root = 'writable';\n"
                   "try { fs.mkdirSync('/probe'); } catch (e) { root = e.code; }\n"
                   "console.error('ENV ' + Object.keys(process.env).sort().join(','));\n"
                   "console.error('SOURCE ' + write + ' ROOT ' + root + ' UID ' + process.getuid());\n"
                   "require('net').connect(" +
                       std::to_string(port) +
                       ", '127.0.0.1')\n"
                       "  .on('connect', () => { console.error('NET reached'); process.exit(7); })\n"
                       "  .on('error', (e) => { console.error('NET ' + e.code); process.exit(7); });\n");
  auto toolchain = test::real_toolchain();
  toolchain.pnpm_dir = pnpm.native();
  ::setenv("KAVRO_TEST_SECRET", "s3cret", 1);
  auto r = build(fixture_copy(dir), crypto::random_uuid_v4_hex(), toolchain);
  ::unsetenv("KAVRO_TEST_SECRET");
  ::close(listener);
  ASSERT_FALSE(r);
  const std::string& text = r.error().text;
  EXPECT_TRUE(text.starts_with("Web App build failed (exit status: 7)\n")) << text;
  // The sandbox sets three variables; the build script's shell adds PWD.
  EXPECT_NE(text.find("ENV CI,COREPACK_ENABLE_NETWORK,PATH,PWD\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SOURCE EROFS ROOT EROFS UID 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NET ECONNREFUSED\n"), std::string::npos) << text;
}

// A file of /proc, or nothing when its process ended while it was read
// (the read then fails with ESRCH).
std::string proc_file(const std::filesystem::path& path) {
  try {
    return test::read_file(path);
  } catch (const std::exception&) {
    return {};
  }
}

// The processes whose command line holds `token`, and all their
// descendants, with their starts: a number seen may be another process's
// once its own ended.
std::map<int, std::string> processes_of(const std::string& token) {
  std::set<int> found;
  std::map<int, std::string> since;
  std::vector<std::pair<int, int>> parents;  // pid, ppid
  // Processes end while the listing runs: a vanished entry is skipped, never
  // thrown about.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (proc_file(entry.path() / "cmdline").find(token) != std::string::npos) found.insert(pid);
    const auto stat = test::process_stat(pid);
    if (stat.since.empty()) continue;
    since[pid] = stat.since;
    parents.emplace_back(pid, stat.parent);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      if (found.contains(ppid) && found.insert(pid).second) grew = true;
    }
  }
  std::map<int, std::string> out;
  for (const int pid : found) {
    if (since.contains(pid)) out[pid] = since[pid];
  }
  return out;
}

TEST_F(SandboxBuild, ABuildPastItsDeadlineIsKilledWithEverythingItStarted) {
  test::TempDir dir;
  // A pnpm that never finishes: the install step hangs.
  const auto pnpm = dir.path() / "pnpm";
  test::write_text(pnpm / "bin" / "pnpm.cjs", "setInterval(() => {}, 1000);\n");
  auto toolchain = test::real_toolchain();
  toolchain.pnpm_dir = pnpm.native();
  const auto source = fixture_copy(dir);

  // The deadline counts from the build's start, so a loaded machine can
  // spend it all before node runs, and kill only what had started by then:
  // the build is tried again with twice the deadline until everything it
  // starts was seen running at its end.
  struct Attempt {
    std::optional<std::expected<WebAppFiles, SandboxBuildError>> result;
    std::map<int, std::string> seen;  // pid: start
    std::chrono::steady_clock::duration took{};
  };
  const auto attempt = [&](std::chrono::seconds deadline) {
    Attempt a;
    const std::string generation = crypto::random_uuid_v4_hex();
    std::atomic<bool> done{false};
    const auto started = std::chrono::steady_clock::now();
    {
      // Joined on every way out, so a failure shows as itself, not as an abort.
      std::jthread runner([&] {
        a.result = build(source, generation, toolchain, kMaxFiles, kMaxBytes, deadline);
        done = true;
      });
      // The launcher and the sandbox's shell carry the generation in their
      // arguments; node below them is found as their descendant.
      while (!done) {
        for (const auto& [pid, start] : processes_of(generation)) a.seen.emplace(pid, start);
        std::this_thread::sleep_for(100ms);
      }
    }
    a.took = std::chrono::steady_clock::now() - started;
    return a;
  };
  auto deadline = 3s;
  Attempt a = attempt(deadline);
  while (a.seen.size() < 3 && deadline < 96s) {
    deadline *= 2;
    a = attempt(deadline);
  }
  ASSERT_TRUE(a.result && !*a.result);
  EXPECT_EQ((*a.result).error().kind, Kind::kFailed);
  EXPECT_TRUE((*a.result).error().text.starts_with(
      fmt::format("Web App build exceeded its {}-second deadline\n", deadline.count())))
      << (*a.result).error().text;
  EXPECT_GE(a.took, deadline);
  ASSERT_GE(a.seen.size(), 3u) << "the launcher, the shell and node should have been seen, with a deadline of "
                               << deadline.count() << " s";
  // Killed is not yet gone: a loaded machine takes a while to end them. One
  // that was never killed is still there after the wait.
  for (const auto& [pid, start] : a.seen) {
    const test::KnownProgram seen{"process " + std::to_string(pid), pid, start};
    for (int i = 0; i < 600 && test::alive(seen); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(test::alive(seen)) << seen.name << " outlived the build";
  }
}

// A node stand-in (a shell script mounted at /bin/node) that acts each step
// of the build script as the test needs.
BuildToolchain stand_in_toolchain(const test::TempDir& dir, const std::string& node_script) {
  auto toolchain = test::real_toolchain();
  toolchain.node = (dir.path() / "node").native();
  test::write_text(toolchain.node, "#!/bin/sh\n" + node_script, true);
  toolchain.pnpm_dir = (dir.path() / "pnpm").native();
  test::write_text(dir.path() / "pnpm" / "bin" / "pnpm.cjs", "");
  toolchain.store = (dir.path() / "store").native();
  std::filesystem::create_directories(toolchain.store);
  return toolchain;
}

TEST_F(SandboxBuild, WhatTheLauncherReportsBecomesTheOutcome) {
  struct Case {
    std::string name;
    std::string node_script;  // $2 is the script of `node -e`
    std::string text_start;
    std::string absent;  // a text the result must not hold
  };
  // 40 x 100 bytes from the collector: past the frame limit of one file of 1024 bytes (3444).
  const std::string flood = "i=0; while [ $i -lt 40 ]; do printf '%0100d' 0; i=$((i+1)); done";
  const std::vector<Case> cases = {
      {"collector past the frame limit", "case \"$2\" in *JSON.stringify*) " + flood + ";; esac\nexit 0\n",
       "Web App output exceeded its frame limit or could not be read\n", ""},
      {"empty frame", "exit 0\n", "Invalid Web App output frame", ""},
      {"long diagnostics keep their end",
       "case \"$2\" in *copyFileSync*) printf kvleak-head-qwzmtrpx >&2; i=0; while [ $i -lt 100 ]; do printf '%0100d' "
       "0 >&2; "
       "i=$((i+1)); done; printf TAIL >&2; exit 4;; esac\nexit 0\n",
       "Web App build failed (exit status: 4)\n", "kvleak-head-qwzmtrpx"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto toolchain = stand_in_toolchain(dir, c.node_script);
    std::filesystem::create_directories(dir.path() / "source");
    auto r = build(dir.path() / "source", "g", toolchain, 1, 1024);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Kind::kFailed) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.text_start)) << c.name << ": " << r.error().text;
    if (!c.absent.empty()) {
      EXPECT_EQ(r.error().text.find(c.absent), std::string::npos) << c.name;
      EXPECT_NE(r.error().text.find("TAIL"), std::string::npos) << c.name;
    }
  }
}

// Module code (here a vite config) that allocates without end meets the
// memory bound, and the failure says so. It stops by itself at 3 GiB, so
// even an unbounded build cannot take the host down.
TEST_F(SandboxBuild, AModuleThatAllocatesWithoutEndIsStoppedWithAClearText) {
  const test::ScopedEnv memory("KAVRO_WEB_APP_BUILD_MEMORY_MIB", "1024");
  test::TempDir dir;
  const auto source = fixture_copy(dir);
  test::write_text(source / "vite.config.js",
                   "const held = [];\n"
                   "for (let i = 0; i < 3072; i++) held.push(Buffer.alloc(1 << 20, 1));\n"
                   "export default {};\n");
  auto r = build(source, crypto::random_uuid_v4_hex(), test::real_toolchain());
  ASSERT_FALSE(r) << "the build took 3 GiB";
  EXPECT_EQ(r.error().kind, Kind::kFailed);
  const auto first_line = r.error().text.substr(0, r.error().text.find('\n'));
  EXPECT_TRUE(first_line.starts_with("Web App build failed (")) << r.error().text;
  EXPECT_TRUE(first_line.ends_with(
      "; it ran out of memory: a build process may use at most 1024 MiB (KAVRO_WEB_APP_BUILD_MEMORY_MIB)"))
      << r.error().text;
  // The service's side is untouched: the next build of the same source works.
  std::filesystem::remove(source / "vite.config.js");
  auto next = build(source, crypto::random_uuid_v4_hex(), test::real_toolchain());
  EXPECT_TRUE(next) << next.error().text;
}

// Module code that starts 700 processes gets no more than the process bound
// allows, whatever user the service runs as (the tests run as root, whom
// the kernel's per-user process limit does not bind), and the failure names
// the bound. The same source without that config builds as before.
TEST_F(SandboxBuild, AModuleThatStartsProcessesWithoutEndMeetsTheProcessBound) {
  test::TempDir dir;
  const auto source = fixture_copy(dir);
  test::write_text(source / "vite.config.js",
                   "import { spawn } from 'node:child_process';\n"
                   "let started = 0, refused = 0;\n"
                   "await Promise.all(Array.from({ length: 700 }, () => new Promise((done) => {\n"
                   "  const child = spawn('/bin/sh', ['-c', 'read x'], { stdio: ['pipe', 'ignore', 'ignore'] });\n"
                   "  child.once('spawn', () => { started++; done(); });\n"
                   "  child.once('error', () => { refused++; done(); });\n"
                   "})));\n"
                   "throw new Error(`started ${started} of 700 processes, ${refused} refused`);\n");
  auto r = build(source, crypto::random_uuid_v4_hex(), test::real_toolchain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kFailed);
  const auto& text = r.error().text;
  const auto first_line = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first_line.starts_with("Web App build failed (")) << text;
  EXPECT_TRUE(first_line.ends_with(
      "; it tried to run more than 512 processes and threads at once (KAVRO_WEB_APP_BUILD_PROCESSES)"))
      << text;
  const auto at = text.find("started ");
  ASSERT_NE(at, std::string::npos) << text;
  const int started = std::stoi(text.substr(at + 8));
  EXPECT_LT(started, 512) << text;
  EXPECT_NE(text.find(" refused"), std::string::npos) << text;
  std::filesystem::remove(source / "vite.config.js");
  auto next = build(source, crypto::random_uuid_v4_hex(), test::real_toolchain());
  EXPECT_TRUE(next) << next.error().text;
}

// What the sandbox's processes see of the bounds: the limits every process
// inherits and the sizes of the RAM-backed folders, each from its setting.
TEST_F(SandboxBuild, EveryBuildProcessRunsUnderTheConfiguredBounds) {
  const test::ScopedEnv memory("KAVRO_WEB_APP_BUILD_MEMORY_MIB", "3000");
  const test::ScopedEnv processes("KAVRO_WEB_APP_BUILD_PROCESSES", "77");
  const test::ScopedEnv work("KAVRO_WEB_APP_BUILD_WORK_MIB", "100");
  const test::ScopedEnv tmp("KAVRO_WEB_APP_BUILD_TMP_MIB", "50");
  test::TempDir dir;
  auto toolchain = stand_in_toolchain(
      dir,
      "sed -n 's/  */ /g; s/ $//; /^Max \\(processes\\|data size\\|core file size\\)/p' /proc/self/limits >&2\n"
      "sed -n 's/^.* \\(\\/work\\|\\/tmp\\) .* tmpfs .*\\(size=[0-9]*k\\).*$/MOUNT \\1 \\2/p' "
      "/proc/self/mountinfo >&2\nexit 9\n");
  std::filesystem::create_directories(dir.path() / "source");
  auto r = build(dir.path() / "source", "g", toolchain);
  ASSERT_FALSE(r);
  const std::string& text = r.error().text;
  EXPECT_TRUE(text.starts_with("Web App build failed (exit status: 9)\n")) << text;
  for (const char* line :
       {"Max core file size 0 0 bytes\n", "Max processes 77 77 processes\n",
        "Max data size 3145728000 3145728000 bytes\n", "MOUNT /work size=102400k\n", "MOUNT /tmp size=51200k\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
}

// Builds past the number allowed at once wait for a place: with one place,
// the second launcher starts only after the first has ended.
TEST_F(SandboxBuild, BuildsBeyondTheAllowedNumberWaitForAPlace) {
  const test::ScopedEnv at_once("KAVRO_WEB_APP_BUILDS_AT_ONCE", "1");
  test::TempDir dir;
  const auto log = dir.path() / "launches";
  auto toolchain = stand_in_toolchain(dir, "exit 0\n");
  toolchain.bwrap = (dir.path() / "bwrap").native();
  test::write_text(toolchain.bwrap,
                   "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'bubblewrap 9.9.9'; exit 0; fi\n"
                   "echo start >> '" +
                       log.native() + "'\nsleep 1\necho end >> '" + log.native() + "'\nexit 3\n",
                   true);
  const test::ScopedEnv floor("KAVRO_BWRAP_MIN_VERSION", "0.1.0");
  std::filesystem::create_directories(dir.path() / "source");
  using namespace boost::asio::experimental::awaitable_operators;
  auto [first, second] = test::run(run_sandboxed_build(dir.path() / "source", "g", toolchain, 1, 1024) &&
                                   run_sandboxed_build(dir.path() / "source", "h", toolchain, 1, 1024));
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(test::read_file(log), "start\nend\nstart\nend\n");
}

TEST_F(SandboxBuild, PreparationRefusesBrokenPrerequisitesBeforeStarting) {
  test::TempDir dir;
  const auto source = dir.path() / "source";
  std::filesystem::create_directories(source);
  std::filesystem::create_directory_symlink("/", dir.path() / "root-link");
  std::filesystem::create_directory_symlink(source, dir.path() / "source-link");
  const auto good = test::real_toolchain();
  struct Case {
    std::string name;
    std::filesystem::path source;
    std::string generation;
    BuildToolchain toolchain;
    std::string text;
  };
  auto with = [&](auto change) {
    auto t = good;
    change(t);
    return t;
  };
  const std::string g128(128, 'a');
  // Each case breaks one thing; a later step's text shows the earlier ones passed.
  const std::vector<Case> cases = {
      {"format", source, "g", with([](auto& t) { t.format = "kavro.web-app-toolchain/v2"; }),
       "Unsupported Web App toolchain configuration"},
      {"empty generation", source, "", good, "Invalid Web App generation"},
      {"129 characters", source, g128 + "a", good, "Invalid Web App generation"},
      {"dot", source, "a.b", good, "Invalid Web App generation"},
      {"slash", source, "a/b", good, "Invalid Web App generation"},
      {"relative source", "relative/source", "g", good, "Web App build directory unavailable"},
      {"relative existing source", std::filesystem::relative(source), "g", good, "Invalid Web App build directory"},
      {"source linked to /", dir.path() / "root-link", "g", good, "Invalid Web App build directory"},
      {"128 characters pass", source, g128, with([](auto& t) { t.node = "/nonexistent/node"; }),
       "Web App toolchain file unavailable"},
      {"source link passes; node missing", dir.path() / "source-link", "A-Z_0",
       with([](auto& t) { t.node = "/nonexistent/node"; }), "Web App toolchain file unavailable"},
      {"node is a directory", source, "g", with([&](auto& t) { t.node = source.native(); }),
       "Invalid Web App toolchain file"},
      {"launcher too old", source, "g", with([&](auto& t) { t.bwrap = "/usr/bin/true"; }),
       "Web App builds require bubblewrap " + test::installed_bwrap_version() +
           " or newer; vulnerable older launchers are refused"},
      {"pnpm without pnpm.cjs", source, "g", with([&](auto& t) { t.pnpm_dir = source.native(); }),
       "Web App toolchain file unavailable"},
      {"store is a file", source, "g", with([&](auto& t) { t.store = t.node; }), "Invalid Web App build directory"},
  };
  for (const auto& c : cases) {
    auto r = build(c.source, c.generation, c.toolchain);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Kind::kUnavailable) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
}

TEST(DescribeExit, StatusAndSignalWords) {
  EXPECT_EQ(describe_exit(2, 0, false), "exit status: 2");
  EXPECT_EQ(describe_exit(-1, 9, false), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_exit(-1, 6, true), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace kavro::module_web_app
