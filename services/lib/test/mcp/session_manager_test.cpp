// The session table's bounds: one owner's sessions and the whole table are
// capped, the least recently used session giving way, and sessions idle
// past the limit go when the next one opens.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/session_manager.hpp"

namespace kavro::mcp_session_table {
namespace {

using mcp::ServerHandler;
using mcp::SessionLimits;
using mcp::SessionManager;

// Gives the table a fixed owner string to count sessions by. Owner text alone ties sessions
// together here, since each one gets its own handler object.
class Owned : public ServerHandler {
 public:
  explicit Owned(std::string owner) : owner_(std::move(owner)) {}
  [[nodiscard]] std::string session_owner() const override { return owner_; }

 private:
  std::string owner_;
};

// The stop signal is passed by reference, and both tests declare theirs before the table, so it is
// destroyed after it.
std::shared_ptr<mcp::Session> open(SessionManager& table, const std::string& owner, const async::StopSignal& stop) {
  return table.create(std::make_shared<Owned>(owner), "2025-06-18", stop);
}

// Time moves only when the test moves it.
struct VirtualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> at = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1));
  [[nodiscard]] mcp::SessionClock clock() const {
    // The closure copies the shared pointer, not the time, so a table built earlier still sees
    // every later advance. This also lets advance be const: it changes the pointed-to time, not
    // the pointer.
    return [at = at] { return *at; };
  }
  void advance(std::chrono::milliseconds by) const { *at += by; }
};

TEST(SessionManager, TheLeastRecentlyUsedSessionGivesWayAtEachLimit) {
  struct Case {
    std::string name;
    SessionLimits limits;
    std::vector<std::string> owners;  // of the sessions opened, in order
    std::vector<bool> kept;           // whether each is still open at the end
  };
  // The first limit is per owner, the second for the whole table. With {2, 100}, ada's third
  // session pushes out ada's first, while bob's older one stays. The last case keeps two
  // empty-owner sessions under a per-owner limit of 1, so an empty owner is held only to the table
  // limit.
  const Case cases[] = {
      {"one owner at its limit", {3, 100}, {"ada", "ada", "ada", "ada"}, {false, true, true, true}},
      {"another owner is not touched", {2, 100}, {"bob", "ada", "ada", "ada"}, {true, false, true, true}},
      {"the table at its limit", {100, 3}, {"ada", "bob", "cy", "dee"}, {false, true, true, true}},
      {"sessions of nobody in particular", {1, 2}, {"", "", ""}, {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::StopSignal stop;
    const VirtualClock time;
    SessionManager table(std::chrono::hours(1), c.limits, time.clock());
    std::vector<std::shared_ptr<mcp::Session>> opened;
    for (const auto& owner : c.owners) {
      opened.push_back(open(table, owner, stop));
      time.advance(std::chrono::milliseconds(1));  // distinct last uses
    }
    for (std::size_t i = 0; i < opened.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(table.find(opened[i]->id()) != nullptr, c.kept[i]);
      // Eviction must also fire the session's own stop signal, so that work still holding the
      // shared pointer learns that the session is gone.
      EXPECT_EQ(opened[i]->stop().fired(), !c.kept[i]);
    }
  }
}

TEST(SessionManager, UseKeepsASessionAndIdleOnesExpire) {
  async::StopSignal stop;
  const VirtualClock time;
  SessionManager table(std::chrono::hours(1), SessionLimits{2, 100}, time.clock());
  const auto first = open(table, "ada", stop);
  time.advance(std::chrono::milliseconds(2));
  const auto second = open(table, "ada", stop);
  time.advance(std::chrono::milliseconds(2));
  // The last uses are now 4 ms for the first and 2 ms for the second, so opening a third at the
  // limit of 2 drops the second, although the first is older.
  first->touch();  // now the second is the least recently used
  const auto third = open(table, "ada", stop);
  EXPECT_NE(table.find(first->id()), nullptr);
  EXPECT_EQ(table.find(second->id()), nullptr);
  EXPECT_NE(table.find(third->id()), nullptr);
  EXPECT_TRUE(table.remove(first->id()));
  EXPECT_EQ(table.size(), 1u);

  SessionManager brief(std::chrono::milliseconds(20), {}, time.clock());
  const auto idle = open(brief, "ada", stop);
  const auto busy = open(brief, "bob", stop);
  time.advance(std::chrono::milliseconds(15));
  // Opening is what triggers expiry, so this open proves that 15 ms of idling under a 20 ms limit
  // survives a sweep.
  const auto kept = open(brief, "dee", stop);
  EXPECT_NE(brief.find(idle->id()), nullptr) << "idle for less than the limit";
  time.advance(std::chrono::milliseconds(25));
  // At 40 ms this session is itself past the limit, but no session has opened since, so the touch
  // still saves it. The next open then drops the 40 ms and 25 ms idlers and leaves two.
  busy->touch();
  const auto fresh = open(brief, "cy", stop);
  EXPECT_EQ(brief.find(idle->id()), nullptr);
  EXPECT_TRUE(idle->stop().fired());
  EXPECT_NE(brief.find(busy->id()), nullptr);
  EXPECT_EQ(brief.find(kept->id()), nullptr) << "idle for 25 ms of a 20 ms limit";
  EXPECT_EQ(brief.size(), 2u);
}

}  // namespace
}  // namespace kavro::mcp_session_table
