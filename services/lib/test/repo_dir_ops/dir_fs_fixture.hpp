/*
 * Gives a test a throwaway directory whose "root" child serves as the repository, and an lstat
 * wrapper that records a failed call as a test failure.
 */
#pragma once
// A scratch module root for the folder operation tests, on tmpfs or disk,
// with the repository root opened the way the operations open it.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "fs/fault_injection.hpp"
#include "repo/repo_access.hpp"
#include "scratch_dir.hpp"

namespace kavro::repo::testing {

namespace stdfs = std::filesystem;
using test::read_file;
using test::tree_of;
using test::write_file;

inline struct stat lstat_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << p;
  return st;
}

class ScratchRoot {
 public:
  explicit ScratchRoot(test::FsKind kind = test::FsKind::kTmpfs) {
    auto base = test::scratch_base(kind);
    // Falls back to the other kind of file system, so a kDisk test may run on tmpfs; one of the
    // two has to be available, since *base is read next.
    if (!base) base = test::scratch_base(kind == test::FsKind::kTmpfs ? test::FsKind::kDisk : test::FsKind::kTmpfs);
    scratch_.emplace(*base);
    stdfs::create_directory(root());
  }
  // A test that leaves early on a fatal assertion may still have its hook set; clearing it keeps
  // the injected faults out of later tests.
  ~ScratchRoot() { fs::set_fault_hook({}); }

  [[nodiscard]] stdfs::path root() const { return scratch_->path() / "root"; }
  [[nodiscard]] module::RepoTarget target() const { return module::RepoTarget{"acme", "user:alice", {}, root()}; }
  [[nodiscard]] fs::SharedDirFd open_root() const {
    auto dir = open_repo_path(target());
    if (!dir) throw std::runtime_error(dir.error().text());
    return *dir;
  }

 private:
  std::optional<test::ScratchDir> scratch_;
};

}  // namespace kavro::repo::testing
