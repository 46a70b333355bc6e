#pragma once
// A scratch module root on tmpfs or on disk, a target bound to it, and small
// file helpers for the repository layer's tests.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "fs/fault_injection.hpp"
#include "module/repo_target.hpp"
#include "scratch_dir.hpp"

namespace kavro::repo::testing {

namespace stdfs = std::filesystem;
using test::read_file;
using test::tree_of;
using test::write_file;

// "ok", or the error's text: one value to compare for either outcome.
inline std::string error_text(const auto& result) {
  return result.has_value() ? std::string("ok") : result.error().text();
}

class RepoFsTest : public ::testing::TestWithParam<test::FsKind> {
 protected:
  void SetUp() override {
    auto base = test::scratch_base(GetParam());
    if (!base) GTEST_SKIP() << "no " << test::fs_kind_name(GetParam()) << " file system here";
    scratch_.emplace(*base);
    stdfs::create_directory(module_root());
  }
  void TearDown() override { fs::set_fault_hook({}); }

  [[nodiscard]] const stdfs::path& scratch() const { return scratch_->path(); }
  [[nodiscard]] stdfs::path module_root() const { return scratch() / "root"; }
  [[nodiscard]] module::RepoTarget target() const {
    return module::RepoTarget{"acme", "user:alice", {}, module_root()};
  }

 private:
  std::optional<test::ScratchDir> scratch_;
};

inline std::string fs_name(const ::testing::TestParamInfo<test::FsKind>& info) {
  return test::fs_kind_name(info.param);
}

}  // namespace kavro::repo::testing

#define KAVRO_ON_BOTH_FILE_SYSTEMS(Suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(Fs, Suite, ::testing::Values(test::FsKind::kTmpfs, test::FsKind::kDisk), \
                           ::kavro::repo::testing::fs_name)
