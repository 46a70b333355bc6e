// The watcher's Git store on a disk that another program filled: the
// capture that cannot write the store names its disk, not the pipe or the
// command the failed importer left behind, and once there is room the same
// store takes the capture.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "conversion/capture_gate.hpp"
#include "fs/dir_fd.hpp"
#include "git_snapshot/git_capture.hpp"
#include "small_disk.hpp"
#include "temp_dir.hpp"

namespace kavro::git_snapshot {
namespace {

namespace stdfs = std::filesystem;

conversion::CaptureRoot root_at(const stdfs::path& module) {
  auto opened = fs::open_directory(module);
  EXPECT_TRUE(opened.has_value());
  conversion::CaptureRoot root;
  root.entries_allowance = root.limits.snapshot_entries_max;
  root.root = std::make_shared<const fs::DirFd>(std::move(*opened));
  return root;
}

TEST(StoreDisk, ACaptureThatCannotWriteTheStoreNamesItsDisk) {
  test::TempDir dir;
  auto disk = test::small_disk(dir.path() / "disk", 8);
  const auto module = disk.outside / "module";
  stdfs::create_directories(module);
  std::ofstream(module / "first.md") << "# First\n";
  auto first = capture_git_snapshot(root_at(module), std::nullopt);
  ASSERT_TRUE(first) << first.error().text();

  // A note of a MiB of text the store has no room for.
  std::ofstream(module / "second.md") << std::string(1 << 20, 'n');
  test::fill_at_full_speed(disk.outside / "filler");
  auto full = capture_git_snapshot(root_at(module), first->tree);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(),
            "write the watcher's Git store, whose disk is full: No space left on device (os error 28)");

  stdfs::remove(disk.outside / "filler");
  auto again = capture_git_snapshot(root_at(module), first->tree);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->files.size(), 2u);
}

}  // namespace
}  // namespace kavro::git_snapshot
