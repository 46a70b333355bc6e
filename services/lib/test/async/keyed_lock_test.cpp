// The per-key lock: holders of one key take turns, other keys pass, and a
// waiter that goes away neither takes the key nor strands the others.

#include "async/keyed_lock.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/timer.hpp"

namespace kavro::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(KeyedLock, HoldersOfOneKeyTakeTurnsWhileOtherKeysPass) {
  KeyedLock lock;
  asio::io_context io;
  std::vector<std::string> order;
  const auto hold = [&](std::string key, std::string who, Clock::duration held) -> asio::awaitable<void> {
    auto guard = co_await lock.lock(key);
    order.push_back(who + " in");
    co_await sleep_for(held);
    order.push_back(who + " out");
  };
  asio::co_spawn(io, hold("a", "first", 30ms), asio::detached);
  asio::co_spawn(io, hold("a", "second", 1ms), asio::detached);
  asio::co_spawn(io, hold("b", "other", 1ms), asio::detached);
  io.run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"first in", "other in", "other out", "first out", "second in", "second out"}));
  EXPECT_EQ(lock.keys_in_use(), 0u);
}

TEST(KeyedLock, AWaiterThatGoesAwayLeavesTheKeyToTheOthers) {
  KeyedLock lock;
  asio::io_context io;
  bool last_in = false;
  bool gave_up = false;
  // Holds the key until the second has given up, however late a loaded
  // machine runs the timers.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock("k");
        while (!gave_up) co_await sleep_for(1ms);
      },
      asio::detached);
  // Gives up after 10 ms, while the first still holds the key.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        const bool in_time =
            co_await within([&]() -> asio::awaitable<void> { auto guard = co_await lock.lock("k"); }(), 10ms);
        EXPECT_FALSE(in_time);
        gave_up = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(2ms);
        auto guard = co_await lock.lock("k");
        last_in = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(last_in);
  EXPECT_EQ(lock.keys_in_use(), 0u);
}

}  // namespace
}  // namespace kavro::async
