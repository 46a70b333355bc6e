/*
 * Runs package fetches against a temporary directory tree and checks the returned store path or
 * error, the files left behind and how often a sandbox was started. The fixture's tests put a
 * shell script in the place of bwrap, so a test decides how the sandbox exits, what it prints and
 * whether it hangs. One later test uses the real toolchain and watches a local listener for
 * connections, and the last compares lock digests without fetching. Environment changes here
 * affect the whole process, so they are undone before the next test.
 */
#include "module_web_app/package_fetch.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fifo_gate.hpp"
#include "file_helpers.hpp"
#include "proc/command.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"
#include "toolchain_fixture.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Which of these two a fetch is given picks its route: the first equals the generation's own lock
// and is served from the toolchain's store, the second differs and needs the shared store.
constexpr std::string_view kSeedLock = "lockfileVersion: '9.0'\nimporters: {}\n";
constexpr std::string_view kOtherLock = "lockfileVersion: '9.0'\nsettings: {autoInstallPeers: true}\n";

// A toolchain generation of its own (seed lock and a small store) and a
// stand-in launcher: it answers the version check, records each sandbox it
// is asked to start and then behaves as `body` says.
class PackageFetchTest : public ::testing::Test {
 protected:
  // toolchain() passes on the store's path but not the seed lock's, so keep inputs and store side
  // by side under generation().
  void SetUp() override {
    test::write_file(generation() / "inputs" / "pnpm-lock.yaml", kSeedLock);
    test::write_file(generation() / "store" / "v10" / "files" / "00" / "seeded", "package bytes");
    ::setenv("KAVRO_BWRAP_MIN_VERSION", "0.1.0", 1);
    launcher("exit 0");
  }
  void TearDown() override { ::unsetenv("KAVRO_BWRAP_MIN_VERSION"); }

  // The version check exits before the echo, so runs() does not count it. Standard input is
  // drained before the body runs, so the writer never meets a closed pipe. The body is pasted in
  // as shell text. A second call replaces the script but keeps the count.
  void launcher(const std::string& body) {
    test::write_file(dir_.path() / "bwrap",
                     "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'bubblewrap 9.9.9'; exit 0; fi\n"
                     "echo run >> '" +
                         (dir_.path() / "runs").native() + "'\ncat > /dev/null\n" + body + "\n");
    stdfs::permissions(dir_.path() / "bwrap", stdfs::perms(0755));
  }
  // Each start appends one line, so two starts leave "run\nrun\n" and give 2. The count covers the
  // whole test, not just the last fetch.
  [[nodiscard]] std::size_t runs() const {
    const auto text = test::read_file(dir_.path() / "runs");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  [[nodiscard]] stdfs::path generation() const { return dir_.path() / "generation"; }
  [[nodiscard]] stdfs::path builds() const { return dir_.path() / "builds"; }
  [[nodiscard]] BuildToolchain toolchain() const {
    return {.format = "",
            .bwrap = (dir_.path() / "bwrap").native(),
            .node = "/usr/bin/node",
            .pnpm_dir = dir_.path().native(),
            .store = (generation() / "store").native()};
  }
  // Blocks until the fetch has ended, so a test that must act meanwhile has to call it from
  // another thread.
  auto fetch(std::string_view lock, std::chrono::milliseconds timeout = 60s) {
    WebAppFiles files{{"package.json", "{}"}, {"pnpm-lock.yaml", std::string(lock)}};
    return test::run(fetch_package_store(builds(), toolchain(), files, timeout));
  }

  // gtest makes a new fixture object for each test, so no store, marker or run count carries over.
  test::TempDir dir_;
};

TEST_F(PackageFetchTest, SeedLockBuildsFromTheToolchainStoreAndTouchesNoSharedStore) {
  auto got = fetch(kSeedLock);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, generation() / "store");
  EXPECT_FALSE(stdfs::exists(builds() / "package-store"));
  EXPECT_EQ(runs(), 0U);
}

TEST_F(PackageFetchTest, NewLockSeedsTheSharedStoreFetchesOnceAndMarksIt) {
  // If seeding reused this leftover folder, the stale file would end up in the finished store,
  // which is checked below.
  test::write_file(builds() / "package-store" / ".store-seeding" / "stale", "left by an interrupted seeding");
  auto first = fetch(kOtherLock);
  ASSERT_TRUE(first) << first.error().text;
  const auto store = builds() / "package-store" / "store";
  EXPECT_EQ(*first, store);
  // The launcher downloads nothing, so these bytes can only have come from the toolchain's store.
  EXPECT_EQ(test::read_file(store / "v10" / "files" / "00" / "seeded"), "package bytes");
  EXPECT_FALSE(stdfs::exists(store / "stale"));
  // The digest leaves package.json out, so the lock alone gives the marker name of a fetch that
  // also had a manifest.
  WebAppFiles lock_only{{"pnpm-lock.yaml", std::string(kOtherLock)}};
  EXPECT_TRUE(stdfs::is_regular_file(builds() / "package-store" / "fetched" / lock_digest(lock_only)));
  EXPECT_EQ(runs(), 1U);
  for (const auto& entry : stdfs::directory_iterator(builds() / "package-store")) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".fetching-")) << entry.path();
  }

  auto second = fetch(kOtherLock);
  ASSERT_TRUE(second) << second.error().text;
  // The total is still 1, so the second fetch relied on the marker and started no sandbox.
  EXPECT_EQ(runs(), 1U);
}

TEST_F(PackageFetchTest, DownloadFailureKeepsTheCleanedTailAndWritesNoMarker) {
  // The shell's printf turns the escapes into a tab, a carriage return and an ESC byte. Cleaning
  // drops those three and the final newline but keeps the printable "[31m", which gives
  // "ERR_PNPM_FETCH[31m 404".
  launcher("printf 'ERR_PNPM_FETCH\\t\\r\\033[31m 404\\n' >&2; exit 1");
  auto got = fetch(kOtherLock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, PackageFetchError::Kind::kFailed);
  EXPECT_EQ(got.error().text,
            "Could not download the packages system/web-app/pnpm-lock.yaml names; nothing was built.\n"
            "ERR_PNPM_FETCH[31m 404");
  EXPECT_FALSE(stdfs::exists(builds() / "package-store" / "fetched"));
}

TEST_F(PackageFetchTest, HungSandboxIsStoppedAtTheLimitAndTheLockIsFreed) {
  // The sandbox waits at a gate only this test opens: the fetch can end
  // before that only by stopping the sandbox at a limit. The wait for it is
  // generous for the one second given, and shorter than the minute a child
  // process gets when its caller sets no limit of its own.
  test::FifoGate gate(dir_.path() / "gate");
  launcher(gate.shell_wait());
  // The async policy is required: a deferred call would not start until get(), and wait_for would
  // never report ready.
  auto fetching = std::async(std::launch::async, [&] { return fetch(kOtherLock, 1s); });
  static_assert(proc::Command{}.timeout > 45s);
  const bool ended = fetching.wait_for(45s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the fetch did not stop the sandbox at its limit";
  // Open the gate before get(): if the limit failed to stop the sandbox, this releases it, so the
  // test fails instead of hanging.
  EXPECT_FALSE(gate.open()) << "the sandbox was still waiting when the fetch ended";
  auto hung = fetching.get();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, PackageFetchError::Kind::kFailed);
  EXPECT_TRUE(hung.error().text.ends_with("the package sandbox did not finish within 1 seconds and was stopped"))
      << hung.error().text;
  launcher("exit 0");
  // The same lock is used again, so success needs both a released lock and no harm from the
  // stopped attempt.
  auto next = fetch(kOtherLock, 120s);
  EXPECT_TRUE(next) << next.error().text;
}

TEST_F(PackageFetchTest, RefusedLockFetchesNothing) {
  auto got = fetch("packages:\n  a@1:\n    resolution: {tarball: 'https://evil.example/a.tgz'}\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, PackageFetchError::Kind::kFailed);
  EXPECT_TRUE(got.error().text.ends_with("which is not https://registry.npmjs.org Nothing was fetched."))
      << got.error().text;
  // The launcher would have exited with 0, so the refusal comes from the lock's text, and it comes
  // before any seeding.
  EXPECT_FALSE(stdfs::exists(builds() / "package-store"));
}

// A TCP listener on 127.0.0.1 that only counts the connections it is offered.
class CountingListener {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. A
  // constructor cannot use ASSERT macros, so a failure is recorded and the thread stays unstarted,
  // which the destructor allows for.
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ even when nobody connects; a plain blocking
        // accept would keep the destructor waiting in join.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++accepted_;
        ::close(client);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    // Join before closing, or the thread could poll a descriptor number already reused for
    // something else.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The thread holds this object's address and the destructor closes the descriptor, so a copy
  // would break both. Deleting the copies also rules out moves.
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The real pnpm in the real sandbox, given a workspace file that sends a
// scope to a listener on the host: pnpm honours such an entry over the
// service's own --registry flag, so the file must never reach it, whatever
// its line ends (pnpm's reader ends a line at a lone CR too).
TEST(PackageFetchWorkspace, AWorkspaceRegistryEntryNeverReachesItsHost) {
  test::accept_installed_bwrap();
  test::require_real_toolchain();
  for (const std::string eol : {"\n", "\r", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(eol));
    // A new directory for each line ending keeps one round's store or marker from deciding the
    // next.
    test::TempDir dir;
    test::write_file(dir.path() / "generation" / "inputs" / "pnpm-lock.yaml", std::string(kSeedLock));
    test::write_file(dir.path() / "generation" / "store" / "v10" / "files" / "00" / "seeded", "package bytes");
    auto toolchain = test::real_toolchain();
    toolchain.store = (dir.path() / "generation" / "store").native();
    // Must exist before the files are built, since its port goes into the workspace text.
    CountingListener listener;
    const WebAppFiles files{
        {"package.json", R"({"name":"probe","version":"1.0.0","dependencies":{"@evilscope/pkg":"1.0.0"}})"},
        {"pnpm-lock.yaml",
         "lockfileVersion: '9.0'\nsettings:\n  autoInstallPeers: true\n  excludeLinksFromLockfile: false\n"
         "importers:\n  .:\n    dependencies:\n      '@evilscope/pkg':\n        specifier: 1.0.0\n        version: "
         "1.0.0\n"
         "packages:\n  '@evilscope/pkg@1.0.0':\n    resolution: {integrity: sha512-"
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==}\n"
         "snapshots:\n  '@evilscope/pkg@1.0.0': {}\n"},
        {"pnpm-workspace.yaml", "# workspace" + eol + "packages:" + eol + "  - '.'" + eol + "registries:" + eol +
                                    "  '@evilscope': http://127.0.0.1:" + std::to_string(listener.port()) + "/" + eol},
    };
    auto got = test::run(fetch_package_store(dir.path() / "builds", toolchain, files, 60s));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, PackageFetchError::Kind::kFailed);
    EXPECT_EQ(got.error().text,
              "pnpm-workspace.yaml may hold only packages, catalog, catalogs, onlyBuiltDependencies and "
              "ignoredBuiltDependencies; it also sets 'registries' Nothing was fetched.");
    EXPECT_EQ(listener.accepted(), 0);
  }
  ::unsetenv("KAVRO_BWRAP_MIN_VERSION");
}

// The digest names the marker, so its inputs decide which edits cause a new download: manifest and
// patch changes do not, workspace content does.
TEST(PackageFetchDigest, OnlyLockAndWorkspaceFilesCount) {
  const WebAppFiles base{{"pnpm-lock.yaml", "l"}, {"package.json", "a"}};
  WebAppFiles changed_manifest = base;
  changed_manifest["package.json"] = "b";
  changed_manifest["patches/x.patch"] = "p";
  EXPECT_EQ(lock_digest(base), lock_digest(changed_manifest));
  WebAppFiles with_workspace = base;
  with_workspace["pnpm-workspace.yaml"] = "";
  // An empty workspace file is the same bytes as none: both feed length 0.
  EXPECT_EQ(lock_digest(base), lock_digest(with_workspace));
  with_workspace["pnpm-workspace.yaml"] = "packages: []";
  EXPECT_NE(lock_digest(base), lock_digest(with_workspace));
}

}  // namespace
}  // namespace kavro::module_web_app
