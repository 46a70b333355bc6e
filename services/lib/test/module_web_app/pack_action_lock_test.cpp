// The pack action lock: the folder and file made on first use, a held lock
// refused at once or after the wait, a holder that lets go within the wait,
// and a wait that gave up keeping nothing once the holder is gone.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "module_web_app/pack_action_lock.hpp"
#include "temp_dir.hpp"

namespace kavro::module_web_app {
namespace {

using namespace std::chrono_literals;

// A holder of its own open file description, as another process would be.
class OtherHolder {
 public:
  explicit OtherHolder(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~OtherHolder() { release(); }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The lock taken within a few seconds: nothing a wait that gave up left
// behind may keep it.
bool acquired_soon(const std::filesystem::path& root) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (acquire_pack_action_lock(root, 0ns)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(PackActionLock, MadeOnFirstUseThenRefusedWhileHeld) {
  test::TempDir dir;
  auto first = acquire_pack_action_lock(dir.path(), 0ns);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / ".kavro/packs.lock"));
  auto second = acquire_pack_action_lock(dir.path(), 0ns);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, PackLockErrc::kBusy);
  EXPECT_EQ(second.error().text, kPackActionBusy);
  const auto started = std::chrono::steady_clock::now();
  auto waited = acquire_pack_action_lock(dir.path(), 200ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code, PackLockErrc::kBusy);
  EXPECT_EQ(waited.error().text, kPackActionBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  first->release();
  EXPECT_TRUE(acquired_soon(dir.path()));
}

TEST(PackActionLock, AHolderThatLetsGoWithinTheWaitHandsItOver) {
  test::TempDir dir;
  ASSERT_TRUE(acquire_pack_action_lock(dir.path(), 0ns));  // makes the file
  OtherHolder other(dir.path() / ".kavro/packs.lock");
  std::thread letting_go([&] {
    std::this_thread::sleep_for(150ms);
    other.release();
  });
  auto got = acquire_pack_action_lock(dir.path(), 60s);
  letting_go.join();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->held());
}

TEST(PackActionLock, AnAbandonedWaitKeepsNothing) {
  test::TempDir dir;
  ASSERT_TRUE(acquire_pack_action_lock(dir.path(), 0ns));
  {
    OtherHolder other(dir.path() / ".kavro/packs.lock");
    EXPECT_FALSE(acquire_pack_action_lock(dir.path(), 50ms));
  }
  // Once the holder is gone, the wait that gave up keeps nothing.
  EXPECT_TRUE(acquired_soon(dir.path()));
}

TEST(PackActionLock, ALinkedKavroFolderIsNotFollowed) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_directories(dir.path() / "module");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "module/.kavro");
  auto refused = acquire_pack_action_lock(dir.path() / "module", 0ns);
  ASSERT_FALSE(refused);
  // A file refusal, so a caller waiting out a busy lock gives up at once.
  EXPECT_EQ(refused.error().code, PackLockErrc::kFile);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere/packs.lock"));
}

}  // namespace
}  // namespace kavro::module_web_app
