/*
 * Checks the key that names a module's connection, and how the scheduler reports a failed pass and
 * then stops.
 */
#include "heartbeat/heartbeat_scheduler.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kavro::heartbeat {
namespace {

namespace asio = boost::asio;

// The user is set only to show that it takes no part in the key.
TEST(HeartbeatScheduler, ModuleConnectionKeyIsNamespaceAndDatabase) {
  config::EnvConfig a;
  a.surreal_namespace = "docs";
  a.surreal_database = "main";
  a.surreal_user = "someone";
  EXPECT_EQ(module_connection_key(a), "docs:main");
}

// A pass that cannot list the modules is reported, and stop ends the wait
// for the retry at once: the scheduler's run (and the io_context) ends.
TEST(HeartbeatScheduler, AFailedPassIsReportedAndStopEndsTheRetryWait) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> errors;
  SchedulerOptions options;
  // Called on the runner thread, hence the lock around errors.
  options.on_pass = [&](const std::expected<HeartbeatPassOutcome, error::LibError>& pass) {
    std::lock_guard lock(mutex);
    errors.push_back(pass ? "" : pass.error().text());
    changed.notify_all();
  };
  config::EnvConfig config;
  // The pass fails on this address, so the test needs no database.
  config.surreal_database = "Not-A-Stage";
  asio::io_context io;
  async::StopSignal stop;
  asio::co_spawn(io, heartbeat_scheduler(config, stop, std::move(options)), asio::detached);
  std::thread runner([&io] { io.run(); });
  {
    // The block releases the lock before the join; a callback waiting for it would otherwise keep
    // the runner from ending.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return !errors.empty(); }));
  }
  stop.fire();
  runner.join();
  // The runner has ended, so errors is read without the lock. One entry means that no retry ran
  // before the stop.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "config: invalid stage address `Not-A-Stage`");
}

}  // namespace
}  // namespace kavro::heartbeat
