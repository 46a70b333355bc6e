// The drain sequence in process, with tasks that end when told to, so each
// outcome of a join (normal end, crash, past the deadline) can be produced.

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/timer.hpp"
#include "service/drain.hpp"

namespace kavro::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using ServerResult = std::expected<void, http::ServerError>;

// A task standing in for the HTTP server: ends as `how` says once `go` fires.
asio::awaitable<ServerResult> server_like(async::StopSignal go, int how) {
  co_await go.wait();
  if (how == 1) co_return std::unexpected(http::ServerError{"listener broke"});
  if (how == 2) throw std::runtime_error("boom");
  co_return ServerResult{};
}

asio::awaitable<void> sweep_like(async::StopSignal stop, bool ignore_stop) {
  if (ignore_stop) {
    async::StopSignal never;
    co_await never.wait();
  }
  co_await stop.wait();
}

// Two threads, as the service's runtime has. The drain runs on a strand, as
// the service's main task does (async::run_main): its waits race a timer
// (async::before), whose two sides must never run at once.
struct Runtime {
  Runtime() : work(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(io), std::move(a), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return start(std::move(a)).get();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

// What the stand-in server ends on: the stop, only the force (a connection
// that outlives the stop), or nothing.
enum class ServerEnds { kOnStop, kOnForce, kNever };

struct Drain {
  explicit Drain(Runtime& rt, int server_how = 0, bool sweep_ignores_stop = false,
                 ServerEnds server_ends = ServerEnds::kOnStop)
      : rt(rt) {
    in.gate = std::make_shared<ShutdownGate>();
    in.reason = "SIGTERM";
    const auto go = server_ends == ServerEnds::kOnStop    ? in.http_stop
                    : server_ends == ServerEnds::kOnForce ? in.http_force
                                                          : async::StopSignal();
    in.http_task = async::spawn(rt.io.get_executor(), server_like(go, server_how));
    in.code_sweep = async::spawn(rt.io.get_executor(), sweep_like(in.background_stop.child(), sweep_ignores_stop));
  }
  std::expected<void, std::string> run() { return rt.run(drain_on_shutdown(in)); }
  Runtime& rt;
  DrainInputs in;
};

TEST(Drain, NothingInFlightIsSafeAndFiresEverySignal) {
  Runtime rt;
  Drain d(rt);
  auto session = d.in.session_stop;
  auto background = d.in.background_stop;
  EXPECT_TRUE(d.run().has_value());
  EXPECT_FALSE(d.in.gate->admission()->accepting());
  EXPECT_TRUE(d.in.http_stop.fired());
  EXPECT_FALSE(d.in.http_force.fired()) << "a server that ended of itself was forced";
  EXPECT_TRUE(session.fired());
  EXPECT_TRUE(background.fired());
  EXPECT_FALSE(d.in.gate->failed());
}

TEST(Drain, WaitsForAnAdmittedRequest) {
  Runtime rt;
  Drain d(rt);
  auto ticket = http::DrainGate::admit(d.in.gate->admission());
  ASSERT_TRUE(ticket.has_value());
  auto result = rt.start(drain_on_shutdown(d.in));
  // The drain stays in its wait while the ticket is held: admission closes
  // first, and nothing else completes the future.
  while (d.in.gate->admission()->accepting()) std::this_thread::yield();
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(http::DrainGate::admit(d.in.gate->admission()).has_value()) << "closed to new requests";
  ticket->release();
  EXPECT_TRUE(result.get().has_value());
}

TEST(Drain, DeadlinePassedWithARequestStillRunning) {
  Runtime rt;
  Drain d(rt);
  d.in.deadline = 50ms;
  auto ticket = http::DrainGate::admit(d.in.gate->admission());
  auto r = d.run();
  ASSERT_FALSE(r.has_value());
  // The joins that follow find the deadline passed too; whatever they add
  // comes after the first failure.
  EXPECT_TRUE(
      r.error().starts_with("MCP_SHUTDOWN_FAILED: drain deadline exceeded with 1 admitted operation(s) unresolved"))
      << r.error();
  EXPECT_TRUE(d.in.background_stop.fired());
  EXPECT_TRUE(d.in.session_stop.fired());
}

TEST(Drain, EachJoinOutcomeIsRecordedInOrder) {
  struct Case {
    const char* name;
    int server_how;
    bool sweep_ignores_stop;
    ServerEnds server_ends;
    std::string want;
  };
  const Case cases[] = {
      {"server error", 1, false, ServerEnds::kOnStop,
       "MCP_SHUTDOWN_FAILED: HTTP server failed during shutdown: listener broke"},
      {"server crash", 2, false, ServerEnds::kOnStop,
       "MCP_SHUTDOWN_FAILED: HTTP server task failed during shutdown: task crashed: boom"},
      {"server ended by the force", 0, false, ServerEnds::kOnForce,
       "MCP_SHUTDOWN_FAILED: HTTP connections still open at the drain's closing point were closed"},
      {"both past the deadline", 0, true, ServerEnds::kNever,
       "MCP_SHUTDOWN_FAILED: OAuth code-sweep task join exceeded drain deadline; HTTP connections still open at the "
       "drain's closing point were closed; HTTP server join exceeded drain deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    Drain d(rt, c.server_how, c.sweep_ignores_stop, c.server_ends);
    d.in.deadline = 50ms;
    auto r = d.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(Drain, EarlyFailuresStayAndAreListedOnce) {
  Runtime rt;
  Drain d(rt);
  // Main joined the server already: the drain must not join it again.
  d.in.http_joined = true;
  d.in.reason = "EARLY_HTTP_FAILURE";
  d.in.gate->record_failure("HTTP server exited before a shutdown signal");
  d.in.gate->record_failure("HTTP server exited before a shutdown signal");
  d.in.gate->record_failure("second");
  auto r = d.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "MCP_SHUTDOWN_FAILED: HTTP server exited before a shutdown signal; second");
}

TEST(Drain, ATaskThatEndedIsJoinedWithItsResultEvenPastTheDeadline) {
  Runtime rt;
  async::StopSignal go;
  go.fire();
  Drain d(rt);
  // The server has already failed; the sweep never stops. A held request
  // uses up the whole deadline first.
  d.in.http_task = async::spawn(rt.io.get_executor(), server_like(go, 1));
  while (!d.in.http_task.finished()) std::this_thread::yield();
  d.in.deadline = 30ms;
  auto ticket = http::DrainGate::admit(d.in.gate->admission());
  auto r = d.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("HTTP server failed during shutdown"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("HTTP server join exceeded"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace kavro::service
