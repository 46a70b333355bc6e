#pragma once
// A scratch module root and small file helpers for the module identity and
// seeding tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_helpers.hpp"
#include "fs/fault_injection.hpp"
#include "temp_dir.hpp"

namespace kavro::module::testing {

namespace stdfs = std::filesystem;
using test::read_file;
using test::tree_of;
using test::write_file;

// Modification time and inode: both stay when a file is left alone.
struct FileStamp {
  ino_t inode = 0;
  struct timespec mtime {};
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

inline FileStamp stamp_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return FileStamp{st.st_ino, st.st_mtim};
}

// Sets a file's modification time far in the past, so a rewrite would show.
inline void age(const stdfs::path& p) {
  stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - std::chrono::hours(48));
}

class ModuleRootTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::set_fault_hook({}); }
  [[nodiscard]] stdfs::path root() const { return dir_.path() / "module"; }
  [[nodiscard]] const stdfs::path& scratch() const { return dir_.path(); }
  void SetUp() override { stdfs::create_directory(root()); }

 private:
  test::TempDir dir_;
};

}  // namespace kavro::module::testing
