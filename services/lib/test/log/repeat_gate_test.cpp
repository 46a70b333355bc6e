#include "log/repeat_gate.hpp"

#include <gtest/gtest.h>

namespace kavro::log {
namespace {

using namespace std::chrono_literals;

// Times are given, so the period is judged by the gate's clock alone.
TEST(RepeatGate, EachKeyOnceAPeriod) {
  RepeatGate gate(1min);
  const auto t0 = RepeatGate::Clock::time_point{} + 1h;
  EXPECT_TRUE(gate.due("member a", t0));
  EXPECT_FALSE(gate.due("member a", t0 + 10s));
  EXPECT_FALSE(gate.due("member a", t0 + 59s));
  // Another key is heard of at once, and bounded alike.
  EXPECT_TRUE(gate.due("member b", t0 + 30s));
  EXPECT_FALSE(gate.due("member b", t0 + 31s));
  // A period after its last note, a key is due again; the other one not yet.
  EXPECT_TRUE(gate.due("member a", t0 + 1min));
  EXPECT_FALSE(gate.due("member b", t0 + 1min));
  EXPECT_TRUE(gate.due("member b", t0 + 90s));
}

}  // namespace
}  // namespace kavro::log
