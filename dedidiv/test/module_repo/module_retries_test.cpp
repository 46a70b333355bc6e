#include "module_repo/module_retries.hpp"

#include <gtest/gtest.h>

namespace kavro::module_repo {
namespace {

using namespace std::chrono_literals;
using Clock = ModuleRetries::Clock;

TEST(ModuleRetriesTest, TheWaitDoublesUpToTheCap) {
  const std::vector<std::pair<int, std::chrono::milliseconds>> cases = {{1, 2s},  {2, 4s},  {3, 8s},
                                                                        {6, 64s}, {7, 64s}, {1000, 64s}};
  for (const auto& [failures, want] : cases) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(module_retry_delay(failures), want);
  }
}

// One failing module among healthy ones: only it waits, then comes back
// whole; the others keep their marks by path, and a success ends the wait.
TEST(ModuleRetriesTest, OnlyTheFailingModuleWaitsAndComesBackWhole) {
  const LabelSet labels = {"a", "b", "c"};
  const auto t0 = Clock::time_point{} + 1h;
  ModuleRetries retries;
  EXPECT_EQ(retries.failed("b", t0), 2s);
  EXPECT_EQ(retries.next_due(), t0 + 2s);

  const WorkMap marks = {{"a", PathScope{"x.md"}}, {"b", PathScope{"y.md"}}};
  struct Case {
    std::string_view name;
    bool whole;
    Clock::time_point now;
    WorkMap want;
  };
  const std::vector<Case> cases = {
      {"before b is due", false, t0 + 1s, {{"a", PathScope{"x.md"}}}},
      {"b is due", false, t0 + 2s, {{"a", PathScope{"x.md"}}, {"b", WholeScope{}}}},
      {"a full pass before b is due", true, t0 + 1s, {{"a", WholeScope{}}, {"c", WholeScope{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_pass_work(marks, labels, c.whole, retries, c.now), c.want);
  }

  // A second failure in a row waits twice as long; a success forgets it.
  EXPECT_EQ(retries.failed("b", t0 + 2s), 4s);
  EXPECT_FALSE(retries.due("b", t0 + 5s));
  EXPECT_TRUE(retries.due("b", t0 + 6s));
  retries.succeeded("b");
  EXPECT_EQ(retries.next_due(), std::nullopt);
  EXPECT_EQ(plan_pass_work(marks, labels, false, retries, t0), marks);

  // A module that left the selection is forgotten.
  retries.failed("gone", t0);
  retries.retain_only(labels);
  EXPECT_TRUE(retries.empty());
}

}  // namespace
}  // namespace kavro::module_repo
