/*
 * Checks how marks made on a RepoWake pile up into work per module and how they wake a waiter. The
 * table test applies a list of marks to a new object, asks whether work is pending, takes it for a
 * set of targets and compares the rendered result, then shows that nothing is left. The second
 * test looks at the notifier alone: marks made before anybody waits are kept as a single wake-up.
 */
#include "module_repo/repo_wake.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kavro::module_repo {
namespace {

using Paths = std::vector<std::string>;

// One mark made before a take.
struct Mark {
  // kRegistry stands for a full pass and ignores label and paths; kUnknownPaths ignores paths.
  enum Kind { kRequest, kPaths, kUnknownPaths, kRegistry } kind;
  Label label;
  Paths paths;
};

void apply(RepoWake& wake, const Mark& mark) {
  switch (mark.kind) {
    case Mark::kRequest:
      wake.mark_requested(mark.label);
      break;
    case Mark::kPaths:
      wake.mark_paths_dirty(mark.label, mark.paths);
      break;
    case Mark::kUnknownPaths:
      // No list at all differs from an empty one: nullopt asks for the whole module, while an
      // empty list marks nothing.
      wake.mark_paths_dirty(mark.label, std::nullopt);
      break;
    case Mark::kRegistry:
      wake.request_full_pass();
      break;
  }
}

// Tells three states apart: no entry for a module, an entry without paths as "a=[]", and
// "a=whole".
std::string render(const WorkMap& work) {
  std::string out;
  for (const auto& [label, scope] : work) {
    if (!out.empty()) out += "; ";
    out += label;
    if (std::holds_alternative<WholeScope>(scope)) {
      out += "=whole";
      // The loop below may only see a PathScope, as std::get throws for the other alternative.
      continue;
    }
    out += "=[";
    // A flag of its own is needed here, because out already holds the label and is never empty.
    bool first = true;
    for (const auto& p : std::get<PathScope>(scope)) {
      if (!first) out += ",";
      out += p;
      first = false;
    }
    out += "]";
  }
  return out;
}

TEST(RepoWakeTest, TakeCoversEveryMode) {
  struct Case {
    std::string_view name;
    std::vector<Mark> marks;
    LabelSet targets;
    LabelSet previous;
    bool pending;       // has_pending_work before the take
    std::string taken;  // what the take returns
  };
  // After a full request the two label sets decide. If the targets only grew from a non-empty
  // previous set, just the marked modules come back. If they are unchanged, lost a module, swapped
  // one or had no previous set, every target is whole. A repair for unknown paths gives whole in
  // either case.
  const std::vector<Case> cases = {
      {"nothing marked", {}, {"a", "b"}, {"a", "b"}, false, ""},
      {"two requests give one empty entry",
       {{Mark::kRequest, "a", {}}, {Mark::kRequest, "a", {}}},
       {"a", "b"},
       {"a", "b"},
       true,
       "a=[]"},
      {"paths join a request's entry, duplicates once",
       {{Mark::kRequest, "a", {}}, {Mark::kPaths, "a", {"x/y.md", "b.md"}}, {Mark::kPaths, "a", {"b.md", "x"}}},
       {"a"},
       {"a"},
       true,
       "a=[b.md,x,x/y.md]"},
      {"an empty path list marks nothing", {{Mark::kPaths, "a", {}}}, {"a"}, {"a"}, false, ""},
      {"a mark of a label that is no target is dropped",
       {{Mark::kPaths, "gone", {"a.md"}}, {Mark::kRequest, "b", {}}},
       {"a", "b"},
       {"a", "b"},
       true,
       "b=[]"},
      {"full request, targets unchanged: whole for every target",
       {{Mark::kRegistry, "", {}}, {Mark::kPaths, "a", {"n.md"}}},
       {"a", "b"},
       {"a", "b"},
       true,
       "a=whole; b=whole"},
      {"full request at the first pass: whole", {{Mark::kRegistry, "", {}}}, {"a"}, {}, true, "a=whole"},
      {"unknown paths ask for a repair of that module",
       {{Mark::kUnknownPaths, "a", {}}, {Mark::kPaths, "a", {"x"}}},
       {"a", "b"},
       {"a", "b"},
       true,
       "a=whole"},
      {"a repair survives a module arriving in the same round",
       {{Mark::kRegistry, "", {}}, {Mark::kUnknownPaths, "a", {}}, {Mark::kPaths, "b", {"n.md"}}},
       {"a", "b", "c"},
       {"a", "b"},
       true,
       "a=whole; b=[n.md]"},
      {"a repair of a module that is no target is dropped",
       {{Mark::kUnknownPaths, "gone", {}}},
       {"a"},
       {"a"},
       true,
       ""},
      {"full request, a module removed: whole for the rest",
       {{Mark::kRegistry, "", {}}},
       {"a"},
       {"a", "b"},
       true,
       "a=whole"},
      {"full request, a module added: only the dirty entries",
       {{Mark::kRegistry, "", {}}, {Mark::kPaths, "a", {"n.md"}}},
       {"a", "b", "c"},
       {"a", "b"},
       true,
       "a=[n.md]"},
      {"full request, a module added and nothing dirty", {{Mark::kRegistry, "", {}}}, {"a", "b"}, {"a"}, true, ""},
      {"full request, one replaced by another: whole",
       {{Mark::kRegistry, "", {}}},
       {"a", "c"},
       {"a", "b"},
       true,
       "a=whole; c=whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepoWake wake;
    for (const auto& m : c.marks) apply(wake, m);
    // Pending can be true although the take returns nothing: a mark for "gone" counts here,
    // because the targets that rule it out are known only at the take.
    EXPECT_EQ(wake.has_pending_work(), c.pending);
    // Asking does not consume anything.
    EXPECT_EQ(wake.has_pending_work(), c.pending);
    EXPECT_EQ(render(wake.take_dirty_scopes(c.targets, c.previous)), c.taken);
    // Everything was taken or dropped, the full request too.
    EXPECT_FALSE(wake.has_pending_work());
    // Passing the targets as the previous set too makes this strict: a full request that had
    // survived would now return every target as whole.
    EXPECT_EQ(render(wake.take_dirty_scopes(c.targets, c.targets)), "");
  }
}

// Whether the waiter is woken without any further notification.
bool woken_now(async::Notifier::Waiter waiter) {
  boost::asio::io_context io;
  bool woke = false;
  // The lambda captures nothing on purpose. Its arguments are copied into the coroutine, whereas
  // captures would die with the lambda at the end of this statement, before poll runs the body.
  boost::asio::co_spawn(
      io,
      [](async::Notifier::Waiter w, bool* out) -> boost::asio::awaitable<void> {
        co_await w.wait();
        *out = true;
      }(std::move(waiter), &woke),
      boost::asio::detached);
  // Runs only what is ready and returns, so a waiter that is not woken leaves woke false instead
  // of blocking the test.
  io.poll();
  return woke;
}

// The waiters are prepared after the marks, so a wake-up must not be lost when nobody is waiting
// yet.
TEST(RepoWakeTest, MarksCollapseIntoOneWakeUp) {
  RepoWake wake;
  wake.mark_paths_dirty("a", Paths{});
  EXPECT_FALSE(woken_now(wake.wake().prepare()));

  wake.mark_requested("a");
  wake.mark_paths_dirty("b", Paths{"n.md"});
  wake.request_full_pass();
  EXPECT_TRUE(woken_now(wake.wake().prepare()));
  // The work was never taken, yet the second waiter sleeps: three marks left one wake-up, and the
  // first waiter used it. Whoever is woken must therefore take everything that is pending.
  EXPECT_FALSE(woken_now(wake.wake().prepare()));
}

}  // namespace
}  // namespace kavro::module_repo
