// Stop signals, the notifier, tasks and select, on a multi-threaded
// io_context so wake-ups cross threads as they do in the service.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/blocking.hpp"
#include "async/notifier.hpp"
#include "async/stop_signal.hpp"
#include "async/task.hpp"
#include "async/timer.hpp"

namespace kavro::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Three threads serve one io_context, so a handler may resume on a different thread from the one
// that fired it. Call run() from the test's own thread: it blocks until the coroutine ends, and on
// one of the three it would hold up a worker.
class ThreadedIo {
 public:
  ThreadedIo() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ThreadedIo() {
    // Dropping the guard alone would let run() return only once all pending work is done, and that
    // can include an hour-long timer. stop() makes the threads leave at once, and each must be
    // joined because destroying a joinable std::thread terminates the program.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // On a strand of its own, as the program's tasks run: within() races its
  // wait against a timer, and the two must never run at once. What it waits
  // for is still fired from the other threads.
  template <class T>
  T run(asio::awaitable<T> a) {
    // get() also rethrows whatever the coroutine threw, so an escaped exception fails the test
    // that called run().
    return asio::co_spawn(asio::make_strand(io_), std::move(a), asio::use_future).get();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

 private:
  // Declared before the guard and the threads because both use it: members are built in this order
  // and destroyed in reverse.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

TEST(StopSignal, ChildrenFireWithParentNotTheOtherWay) {
  StopSignal root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();
  // Firing the middle of the tree separates the directions: the grandchild below it fires, while
  // the root above and the sibling beside it stay quiet.
  child.fire();
  EXPECT_TRUE(child.fired());
  EXPECT_TRUE(grandchild.fired());
  EXPECT_FALSE(root.fired());
  EXPECT_FALSE(sibling.fired());
  root.fire();
  root.fire();  // idempotent
  EXPECT_TRUE(sibling.fired());
  EXPECT_TRUE(root.child().fired()) << "a child of a fired signal starts fired";
}

TEST(StopSignal, WakesWaitersFromAnotherThreadAndLaterWaitsAtOnce) {
  ThreadedIo rt;
  StopSignal root;
  auto child = root.child();
  // rt.run() blocks its caller, so the wait gets a thread of its own and this one stays free to
  // fire the root.
  auto waiting = std::async(std::launch::async, [&] { return rt.run(within(child.wait(), 120s)); });
  // Gives the wait time to register, so that the fire normally has to wake it. If the fire came
  // first, the wait would still succeed, since waiting on a fired signal ends at once.
  std::this_thread::sleep_for(20ms);
  int calls = 0;
  child.on_fire([&] { ++calls; });
  root.fire();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(rt.run(within(child.wait(), 1ms)));
  EXPECT_EQ(calls, 1);
}

TEST(StopSignal, AWaitThatLosesARaceUnregisters) {
  ThreadedIo rt;
  StopSignal s;
  // within() yields false when the timer wins. Each round abandons one wait on the same signal, so
  // the fire that follows comes after fifty of them and must still work for a new waiter.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(rt.run(within(s.wait(), 1ms)));
  s.fire();
  EXPECT_TRUE(rt.run(within(s.wait(), 60s)));
}

TEST(Notifier, APermitIsKeptForOneLaterWaitOnly) {
  ThreadedIo rt;
  Notifier n;
  n.notify_one();
  n.notify_one();  // still a single permit
  // The first wait uses up the permit and the second runs into its 20 ms limit, which shows that
  // two notifications with nobody waiting do not add up to two permits.
  EXPECT_TRUE(rt.run(within(n.notified(), 60s)));
  EXPECT_FALSE(rt.run(within(n.notified(), 20ms)));
}

TEST(Notifier, NotifyWaitersWakesRegisteredWaitersAndLeavesNoPermit) {
  ThreadedIo rt;
  Notifier n;
  // prepare() registers the waiter right away, before wait() is awaited. That is what lets the
  // notification below reach both.
  auto a = n.prepare();
  auto b = n.prepare();
  n.notify_waiters();  // before anyone awaits: the wake-up must not be lost
  EXPECT_TRUE(rt.run(within(a.wait(), 60s)));
  EXPECT_TRUE(rt.run(within(b.wait(), 60s)));
  EXPECT_FALSE(rt.run(within(n.notified(), 20ms)));
}

TEST(Notifier, NotifyOneWakesExactlyOneOfSeveral) {
  ThreadedIo rt;
  Notifier n;
  auto a = n.prepare();
  auto b = n.prepare();
  n.notify_one();
  // The waiter prepared first is the one woken. The other has to time out, or the single
  // notification would have counted twice.
  EXPECT_TRUE(rt.run(within(a.wait(), 60s)));
  EXPECT_FALSE(rt.run(within(b.wait(), 20ms)));
}

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<int> crash() {
  // Suspends first, so the exception is thrown on resumption from the timer and not during the
  // task's first step.
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}
asio::awaitable<int> forever() {
  co_await sleep_for(std::chrono::hours(1));
  co_return 0;
}

TEST(Task, JoinReportsValueCrashAndCancel) {
  ThreadedIo rt;
  auto ok = spawn(rt.ex(), answer());
  auto bad = spawn(rt.ex(), crash());
  auto stuck = spawn(rt.ex(), forever());
  auto r1 = rt.run(ok.join());
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(*r1, 42);
  auto r2 = rt.run(bad.join());
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, TaskFailure::Kind::kCrashed);
  EXPECT_EQ(r2.error().text, "task crashed: boom");
  // Cannot be a matter of timing: the task is in an hour-long sleep. After abort(), finished() is
  // checked only once join() has returned, because the cancelled task still has to unwind.
  EXPECT_FALSE(stuck.finished());
  stuck.abort();
  auto r3 = rt.run(stuck.join());
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().kind, TaskFailure::Kind::kCancelled);
  EXPECT_TRUE(stuck.finished());
}

TEST(Task, AbortAfterTheEndKeepsTheResult) {
  ThreadedIo rt;
  auto t = spawn(rt.ex(), answer());
  ASSERT_TRUE(rt.run(t.join()).has_value());
  t.abort();
  // A second join() on the same handle gives the stored value again, and the late abort() does not
  // turn it into a cancellation.
  EXPECT_EQ(*rt.run(t.join()), 42);
}

TEST(Select, ReturnsTheFirstAndCancelsTheRest) {
  ThreadedIo rt;
  StopSignal never;
  StopSignal soon;
  std::atomic<bool> slow_finished{false};
  // The coroutine reaches slow_finished through the closure, so the lambda is kept in a named
  // local that outlives the select.
  auto slow = [&]() -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::hours(1));
    slow_finished = true;
  };
  // The signal is a parameter, not a capture, so the coroutine frame holds its own copy. Firing
  // that copy wakes the wait on soon, as copies share their state.
  auto fire_later = [](StopSignal s) -> asio::awaitable<void> {
    co_await sleep_for(10ms);
    s.fire();
  };
  auto fire_soon = spawn(rt.ex(), fire_later(soon));
  std::vector<asio::awaitable<void>> waits;
  waits.push_back(never.wait());
  waits.push_back(slow());
  waits.push_back(soon.wait());
  // The result is the zero-based position in waits: never is 0, slow is 1 and soon is 2.
  EXPECT_EQ(rt.run(select(std::move(waits))), 2u);
  EXPECT_FALSE(slow_finished);
}

TEST(RunBlocking, GivesTheValueFromAnotherThreadAndReportsAThrow) {
  ThreadedIo rt;
  // The work blocks until the awaiting side proves it is not blocked: a
  // runtime thread is free to answer while the work waits.
  std::promise<void> release;
  auto released = release.get_future();
  auto waiting = [](std::shared_future<void> gate) -> asio::awaitable<std::expected<std::thread::id, TaskFailure>> {
    auto work = [gate] {
      gate.wait();
      return std::this_thread::get_id();
    };
    auto running = run_blocking(work);
    co_return co_await std::move(running);
  };
  // Spawned without rt.run(), which would block this thread before it could open the gate the work
  // is waiting for.
  auto result = asio::co_spawn(rt.ex(), waiting(released.share()), asio::use_future);
  auto open_gate = [](std::promise<void>* gate) -> asio::awaitable<void> {
    gate->set_value();
    co_return;
  };
  rt.run(open_gate(&release));
  auto ran_on = result.get();
  ASSERT_TRUE(ran_on.has_value());
  EXPECT_NE(*ran_on, std::this_thread::get_id());

  auto throwing = []() -> asio::awaitable<std::expected<int, TaskFailure>> {
    // The exception does not reach the awaiting coroutine as a throw: it arrives as a kCrashed
    // failure whose text is "task crashed: " followed by what().
    auto work = []() -> int { throw std::runtime_error("disk on fire"); };
    auto running = run_blocking(work);
    co_return co_await std::move(running);
  };
  auto failed = rt.run(throwing());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, TaskFailure::Kind::kCrashed);
  EXPECT_EQ(failed.error().text, "task crashed: disk on fire");
}

// Many calls at once share the pool's few threads: those beyond its size
// wait their turn, and each still gets its own value back.
TEST(RunBlocking, ManyCallsAtOnceShareABoundedSetOfThreads) {
  ThreadedIo rt;
  constexpr int kCalls = 32;
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int active = 0;
    int most_active = 0;
    std::set<std::thread::id> threads;
  };
  auto seen = std::make_shared<Seen>();
  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  auto one = [](std::shared_ptr<Seen> seen, std::shared_future<void> gate, int i) -> asio::awaitable<int> {
    auto work = [seen, gate, i] {
      {
        std::lock_guard lock(seen->mutex);
        ++seen->started;
        // Counts this call in before comparing, so the first call records a peak of 1. The lock is
        // released before the gate, or no other call could count itself in.
        seen->most_active = std::max(seen->most_active, ++seen->active);
        seen->threads.insert(std::this_thread::get_id());
      }
      seen->changed.notify_all();
      gate.wait();
      std::lock_guard lock(seen->mutex);
      --seen->active;
      return i * 2;
    };
    auto running = run_blocking(work);
    auto ran = co_await std::move(running);
    // No call can produce -1 as its value, since i * 2 runs from 0 to 62, so a failed call shows
    // up as a mismatch.
    co_return ran ? *ran : -1;
  };
  std::vector<std::future<int>> results;
  for (int i = 0; i < kCalls; ++i) results.push_back(asio::co_spawn(rt.ex(), one(seen, gate, i), asio::use_future));
  {
    // The pool is full: every thread it has holds a call at the gate.
    std::unique_lock lock(seen->mutex);
    // Needs kCalls to be at least kBlockingThreads; with fewer calls the count would never be
    // reached and the test would hang.
    seen->changed.wait(lock, [&] { return seen->started >= static_cast<int>(kBlockingThreads); });
  }
  release.set_value();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i * 2);
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->started, kCalls);
  EXPECT_LE(seen->most_active, static_cast<int>(kBlockingThreads));
  EXPECT_LE(seen->threads.size(), kBlockingThreads);
}

}  // namespace
}  // namespace kavro::async
