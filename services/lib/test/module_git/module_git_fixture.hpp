#pragma once
// A scratch module root with its git home, and helpers that drive real git
// beside the code under test: committing a tree into the private working
// copy, asking git about a repository, running a step in a child process.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_helpers.hpp"
#include "git_run/git_home.hpp"
#include "git_run/git_runner.hpp"
#include "module_git/git_settings.hpp"
#include "proc/process_runner.hpp"
#include "scoped_env.hpp"
#include "scratch_git.hpp"
#include "temp_dir.hpp"

namespace kavro::module_git::testing {

namespace stdfs = std::filesystem;
using test::read_file;
using test::write_file;

// git in `dir` with the runner's environment; the test fails on a non-zero exit.
inline std::string git_in(const stdfs::path& dir, std::vector<std::string> args) {
  proc::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.env = git_run::git_environment();
  test::set_scratch_git_env(c.env, "tester", "tester@example.test");
  c.cwd = dir;
  auto out = proc::run(c);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_TRUE(out->success()) << "git " << c.args.front() << ": " << out->err;
  return out->out;
}

// Runs `body` in a forked child and returns its exit status (0 = passed).
// The child must not touch GoogleTest state; it reports through the status.
inline int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ModuleGitTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directory(root()); }

 private:
  // The loopback git servers of these tests pass the outbound destination
  // check through the operator's allowance.
  test::ScopedEnv allow_private_{"KAVRO_OUTBOUND_ALLOW_PRIVATE", std::string("1")};

 protected:
  [[nodiscard]] stdfs::path root() const { return dir_.path() / "module"; }
  [[nodiscard]] const stdfs::path& scratch() const { return dir_.path(); }
  [[nodiscard]] git_run::ModuleGitPaths paths() const {
    return git_run::module_git_paths(git_run::git_home_of(root()));
  }

  // Makes the private working copy's HEAD hold exactly `files` (paths
  // relative to the repository root).
  void commit_tree(const std::map<std::string, std::string>& files) {
    auto prepared = git_run::prepare_git_dir(paths());
    ASSERT_TRUE(prepared) << prepared.error().message;
    stdfs::remove_all(paths().work_tree);
    stdfs::create_directories(paths().work_tree);
    for (const auto& [path, bytes] : files) write_file(paths().work_tree / path, bytes);
    ASSERT_TRUE(git_run::run_git(paths(), git_run::default_identity(), {"add", "-A", "--force"}));
    // The fixture's commit starts no housekeeping child.
    auto committed = git_run::run_git(paths(), git_run::default_identity(),
                                      {"-c", "maintenance.auto=false", "commit", "--allow-empty", "-q", "-m", "tree"});
    ASSERT_TRUE(committed) << committed.error().message;
  }

  // A bare repository `name` below scratch()/srv (the directory a
  // GitHttpServer serves), open to pushes, that starts no collection after
  // a push. The settings are appended as git would write them, which saves
  // a git run per setting.
  stdfs::path served_bare(const std::string& name) const {
    stdfs::create_directories(scratch() / "srv");
    git_in(scratch() / "srv", {"init", "-q", "--bare", "--initial-branch", "main", name});
    const stdfs::path repo = scratch() / "srv" / name;
    write_file(repo / "config",
               read_file(repo / "config") + "[http]\n\treceivepack = true\n[receive]\n\tautogc = false\n");
    return repo;
  }

  // Writes `files` into the module root.
  void write_module(const std::map<std::string, std::string>& files) const {
    for (const auto& [path, bytes] : files) write_file(root() / path, bytes);
  }

 private:
  test::TempDir dir_;
};

// Settings naming only the repository.
inline GitSettings settings_for(std::string repository) {
  GitSettings s;
  s.repository = std::move(repository);
  return s;
}

// A repository address the settings tests use; nothing listens there.
inline constexpr std::string_view kTeamRepo = "https://git.example.test/team/module.git";

}  // namespace kavro::module_git::testing
