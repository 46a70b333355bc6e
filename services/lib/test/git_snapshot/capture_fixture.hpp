#pragma once
// A module directory to capture, the capture root over it, and a reference
// repository run by plain git (its own isolated configuration) that says
// what tree and what changes the same files make.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "conversion/capture_gate.hpp"
#include "fs/dir_fd.hpp"
#include "git_snapshot/capture_types.hpp"
#include "proc/process_runner.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace kavro::git_snapshot::testing {

namespace stdfs = std::filesystem;

// The paths of captured files, in the order the capture gives them.
inline std::vector<std::string> paths_of(const std::vector<CapturedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

inline void write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using test::ScopedEnv;

// A change as one line: "A path", "D path", "M path", "R from to".
inline std::string change_line(const GitChange& change) {
  if (const auto* c = std::get_if<GitAdded>(&change)) return "A " + c->path;
  if (const auto* c = std::get_if<GitDeleted>(&change)) return "D " + c->path;
  if (const auto* c = std::get_if<GitModified>(&change)) return "M " + c->path;
  const auto& r = std::get<GitRenamed>(change);
  return "R " + r.from + " " + r.to;
}

inline std::vector<std::string> change_lines(const std::vector<GitChange>& changes) {
  std::vector<std::string> out;
  for (const auto& change : changes) out.push_back(change_line(change));
  return out;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(module());
    stdfs::create_directories(reference_work());
    ASSERT_TRUE(reference_git({"init", "-q", "--template="}).has_value());
  }

 public:
  void TearDown() override {
    // No capture may leave a git child behind, running or unreaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  [[nodiscard]] stdfs::path module() const { return dir_.path() / "module"; }
  [[nodiscard]] stdfs::path reference_work() const { return dir_.path() / "reference"; }
  [[nodiscard]] stdfs::path scratch() const { return dir_.path(); }

  [[nodiscard]] conversion::CaptureRoot capture_root(conversion::CaptureLimits limits = {}) const {
    auto opened = fs::open_directory(module());
    EXPECT_TRUE(opened.has_value());
    conversion::CaptureRoot root;
    root.limits = limits;
    root.entries_allowance = limits.snapshot_entries_max;
    root.root = std::make_shared<const fs::DirFd>(std::move(*opened));
    return root;
  }

  // Writes the same file into the module and the reference work tree.
  void write_both(const std::string& path, std::string_view bytes) const {
    write_file(module() / path, bytes);
    write_file(reference_work() / path, bytes);
  }

  void remove_both(const std::string& path) const {
    stdfs::remove_all(module() / path);
    stdfs::remove_all(reference_work() / path);
  }

  void rename_both(const std::string& from, const std::string& to) const {
    stdfs::create_directories((module() / to).parent_path());
    stdfs::create_directories((reference_work() / to).parent_path());
    stdfs::rename(module() / from, module() / to);
    stdfs::rename(reference_work() / from, reference_work() / to);
  }

  // Plain git over the reference work tree, with no configuration but its own.
  [[nodiscard]] std::optional<std::string> reference_git(std::vector<std::string> args) const {
    proc::Command command;
    command.program = "git";
    command.args = std::move(args);
    command.env = proc::base_environment();
    proc::set_env(command.env, "HOME", dir_.path().string());
    proc::set_env(command.env, "GIT_CONFIG_NOSYSTEM", "1");
    proc::set_env(command.env, "GIT_CONFIG_GLOBAL", "/dev/null");
    proc::set_env(command.env, "GIT_DIR", (dir_.path() / "reference.git").string());
    proc::set_env(command.env, "GIT_WORK_TREE", reference_work().string());
    command.cwd = reference_work();
    auto ran = proc::run(command);
    if (!ran || !ran->success()) return std::nullopt;
    return ran->out;
  }

  // The tree plain git writes for the reference work tree as it is now.
  [[nodiscard]] std::string reference_tree() const {
    EXPECT_TRUE(reference_git({"add", "-A"}).has_value());
    auto tree = reference_git({"write-tree"});
    EXPECT_TRUE(tree.has_value());
    return tree ? tree->substr(0, 40) : std::string();
  }

  // git diff-tree -M between two reference trees, as change lines.
  [[nodiscard]] std::vector<std::string> reference_changes(const std::string& from, const std::string& to) const {
    auto out = reference_git({"diff-tree", "-r", "-M", "--name-status", "-z", from, to});
    EXPECT_TRUE(out.has_value());
    std::vector<std::string> fields;
    std::string field;
    for (char c : out.value_or("")) {
      if (c == '\0') {
        fields.push_back(std::move(field));
        field.clear();
      } else {
        field.push_back(c);
      }
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < fields.size();) {
      const char status = fields[i][0];
      if (status == 'R') {
        lines.push_back("R " + fields[i + 1] + " " + fields[i + 2]);
        i += 3;
      } else {
        lines.push_back(std::string(1, status) + " " + fields[i + 1]);
        i += 2;
      }
    }
    return lines;
  }

 private:
  test::TempDir dir_;
};

}  // namespace kavro::git_snapshot::testing
