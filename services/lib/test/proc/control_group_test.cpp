// A child in a control group of its own: its forks past the task bound are
// refused and counted, its memory past the bound ends it, and the group and
// what still runs in it are gone once dropped. The tests run as root, whom RLIMIT_NPROC does not bind.

#include "proc/control_group.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc/process_runner.hpp"
#include "shell_command.hpp"

namespace kavro::proc {
namespace {

TEST(ControlGroup, BoundsTasksAndMemoryOfAChildAndAllItStarts) {
  struct Case {
    std::string name;
    ControlGroup::Bounds bounds;
    std::string script;
    bool tasks_reached, memory_reached;
  };
  constexpr std::uint64_t kMib = 1048576;
  const Case cases[] = {
      {"within", {16, 256 * kMib}, "sleep 0 & wait; echo fine", false, false},
      // The shell and its 40 children want 41 tasks at once; the children
      // that did start are still running when the group is dropped.
      {"tasks",
       {8, 256 * kMib},
       "for i in $(seq 40); do sleep 300 >/dev/null 2>&1 & done 2>/dev/null; echo fine",
       true,
       false},
      // The shell holds 100 MiB in a variable under a 64 MiB bound.
      {"memory", {16, 64 * kMib}, "x=$(head -c 104857600 /dev/zero | tr '\\0' a); echo fine", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path dir;
    {
      auto group = ControlGroup::create("kavro-test", c.bounds);
      ASSERT_TRUE(group) << group.error();
      const auto files = group->procs_files();
      ASSERT_FALSE(files.empty());
      dir = std::filesystem::path(files.front()).parent_path();
      EXPECT_TRUE(std::filesystem::is_directory(dir));
      auto command = test::sh(c.script);
      command.limits.control_groups = files;
      auto out = run(command);
      ASSERT_TRUE(out) << out.error().detail;
      EXPECT_EQ(group->task_bound_reached(), c.tasks_reached) << out->err;
      EXPECT_EQ(group->memory_bound_reached(), c.memory_reached) << out->err;
      if (!c.tasks_reached && !c.memory_reached) {
        EXPECT_EQ(out->out, "fine\n") << out->err;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

// A process killed before it removed its groups leaves their folders, named
// by its pid; a later process given the same pid made the same names, and
// every build it started was refused ("File exists").
TEST(ControlGroup, FoldersAnEndedProcessLeftUnderThisPidStopNoNewGroup) {
  std::vector<std::filesystem::path> parents;
  {
    auto first = ControlGroup::create("kavro-test", {16, 64 * 1048576});
    ASSERT_TRUE(first) << first.error();
    for (const auto& file : first->procs_files())
      parents.push_back(std::filesystem::path(file).parent_path().parent_path());
  }
  std::vector<std::filesystem::path> left;
  for (const auto& parent : parents) {
    for (int n = 0; n < 64; ++n) {
      const auto dir = parent / ("kavro-test-" + std::to_string(::getpid()) + "-" + std::to_string(n));
      if (std::filesystem::create_directory(dir)) left.push_back(dir);
    }
  }
  const auto group = ControlGroup::create("kavro-test", {16, 64 * 1048576});
  for (const auto& dir : left) std::filesystem::remove(dir);
  ASSERT_TRUE(group) << group.error();
}

TEST(ControlGroup, AChildThatCannotJoinIsNotStarted) {
  auto command = test::sh("echo started");
  command.limits.control_groups = {"/proc/nonexistent-group/cgroup.procs"};
  auto out = run(command);
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace kavro::proc
