// The pack action lock against real holders (another process's flock on the
// same file) and the snapshot a build takes under it.

#include "module_web_app/pack_snapshot.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "pack/install_record.hpp"
#include "proc/process_runner.hpp"
#include "temp_dir.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

bool lock_is_free(const stdfs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// /usr/bin/flock holding the lock file for `seconds`, started in the
// background; waits until it holds it.
class HoldingProcess {
 public:
  HoldingProcess(const stdfs::path& file, int seconds) : file_(file) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/usr/bin/flock", "flock", "-x", file.c_str(), "sleep", std::to_string(seconds).c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // A loaded machine may take a while to start it.
    for (int i = 0; i < 6000 && lock_is_free(file); ++i) std::this_thread::sleep_for(10ms);
  }
  ~HoldingProcess() { release(); }
  // Ends the holder and its sleep now, and waits until the lock is free:
  // the sleep holds it too, and may go a moment after the holder.
  void release() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    wait();
    for (int i = 0; i < 6000 && !lock_is_free(file_); ++i) std::this_thread::sleep_for(10ms);
  }
  void wait() {
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  stdfs::path file_;
  pid_t pid_ = -1;
};

pack::InstallRecord record(std::string id) {
  pack::InstallRecord r;
  r.id = id;
  r.name = id;
  r.declared_prefix = r.bound_prefix = id;
  r.version = "1.0.0";
  return r;
}

TEST(PackSnapshot, ListsUnderTheLockAndLetsGo) {
  test::TempDir module;
  ASSERT_TRUE(pack::write_install_record(module.path(), record("beta")));
  ASSERT_TRUE(pack::write_install_record(module.path(), record("alpha")));
  // A folder whose manifest cannot be read lists with an empty id.
  test::write_file(module.path() / "system/packs/broken/pack.json", "{");
  auto got = installed_packs_snapshot(module.path());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2U);
  EXPECT_EQ((*got)[0].id, "alpha");
  EXPECT_EQ((*got)[1].id, "beta");
  EXPECT_TRUE(stdfs::is_regular_file(module.path() / ".kavro/packs.lock"));
  EXPECT_TRUE(lock_is_free(module.path() / ".kavro/packs.lock"));
}

TEST(PackSnapshot, AHeldLockIsRefusedAtOnceWithoutWaiting) {
  test::TempDir module;
  auto first = acquire_pack_action_lock(module.path(), 0ns);
  ASSERT_TRUE(first) << first.error().text;
  // Any pause between attempts lets the holder go, so a call that waited
  // would come back holding the lock.
  int pauses = 0;
  const LockPause let_go = [&](std::chrono::nanoseconds) {
    ++pauses;
    first->release();
  };
  auto second = acquire_pack_action_lock(module.path(), 0ns, let_go);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, PackLockErrc::kBusy);
  EXPECT_EQ(second.error().text, kPackActionBusy);
  EXPECT_EQ(pauses, 0);
}

TEST(PackSnapshot, WaitsForAHolderThatLetsGo) {
  test::TempDir module;
  ASSERT_TRUE(acquire_pack_action_lock(module.path(), 0ns));  // makes the file
  HoldingProcess holder(module.path() / ".kavro/packs.lock", 600);
  ASSERT_FALSE(lock_is_free(module.path() / ".kavro/packs.lock"));
  // The holder lets go two seconds from now; the snapshot may only come back
  // after that.
  std::atomic<bool> let_go_yet{false};
  std::thread let_go([&] {
    std::this_thread::sleep_for(2s);
    let_go_yet = true;
    holder.release();
  });
  auto got = installed_packs_snapshot(module.path());
  const bool after_the_holder = let_go_yet;
  let_go.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(after_the_holder);
}

TEST(PackSnapshot, GivesUpAfterThirtySecondsAndLeavesNothingHeld) {
  test::TempDir module;
  ASSERT_TRUE(acquire_pack_action_lock(module.path(), 0ns));
  const auto file = module.path() / ".kavro/packs.lock";
  HoldingProcess holder(file, 600);
  const auto started = std::chrono::steady_clock::now();
  auto got = installed_packs_snapshot(module.path());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "another pack action is already running in this module");
  EXPECT_GE(waited, 29900ms);
  holder.release();
  EXPECT_TRUE(lock_is_free(file));
  EXPECT_TRUE(installed_packs_snapshot(module.path()));
}

}  // namespace
}  // namespace kavro::module_web_app
