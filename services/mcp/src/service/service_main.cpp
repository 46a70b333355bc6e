#include "service/service_main.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include "async/runtime.hpp"
#include "async/timer.hpp"
#include "auth_server/oauth_config.hpp"
#include "config/config_loader.hpp"
#include "db/connection.hpp"
#include "http/listen_address.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "service/app_router.hpp"

namespace kavro::service {

namespace asio = boost::asio;

namespace {

using HttpJoined = std::expected<std::expected<void, http::ServerError>, async::TaskFailure>;
using SweepJoined = std::expected<void, async::TaskFailure>;

asio::awaitable<void> wait_signal(asio::signal_set& signals, std::shared_ptr<int> out) {
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) *out = number;
}

asio::awaitable<void> wait_http(HttpServerTask task, std::shared_ptr<std::optional<HttpJoined>> out) {
  out->emplace(co_await task.join());
}

asio::awaitable<void> wait_sweep(async::Task<void> task, std::shared_ptr<std::optional<SweepJoined>> out) {
  out->emplace(co_await task.join());
}

}  // namespace

asio::awaitable<void> service_main(ServiceOptions options, ServiceExit exit) {
  auto ex = co_await asio::this_coro::executor;

  auto env = config::load_config();
  if (!env) co_return co_await exit.settle(std::unexpected(env.error().text()));
  auto listen = http::parse_listen_address(env->mcp_bind);
  if (!listen) co_return co_await exit.settle(std::unexpected(listen.error()));
  const auto lookup = auth_server::process_environment();
  auto oauth = auth_server::read_oauth_config(*listen, lookup);
  if (!oauth) co_return co_await exit.settle(std::unexpected(oauth.error()));

  auto db = co_await db::connect_database(*env);
  if (!db) co_return co_await exit.settle(std::unexpected(db.error().text()));

  // The drain tells the server when to close what is left (its closing
  // point); the server's own deadline, the drain's, is a backstop.
  http::ServerOptions server;
  server.drain_deadline = options.drain_deadline;
  RouterInputs inputs{std::move(*db), std::move(*oauth), *env, config::module_root_copy(*env), *listen, server,
                      &lookup,        options.add_routes};
  auto built = co_await build_app_router(ex, std::move(inputs));
  if (!built) co_return co_await exit.settle(std::unexpected(built.error()));
  auto handles = std::move(*built);

  // Installed before the service says it has started (a supervisor may signal
  // the moment it reads that line) and never removed: a second signal during
  // the drain must neither end the process nor shorten the drain, and one the
  // kernel hands over only after the drain finished must not meet the default
  // action and turn a safe exit into a kill.
  auto signals = std::make_unique<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) co_return co_await exit.settle(std::unexpected(ec.message()));
  log::info(log::kMcpTarget, "KAVRO MCP OAuth SSE server started", {{"bind", listen->text()}});

  auto signal = std::make_shared<int>(0);
  auto http_end = std::make_shared<std::optional<HttpJoined>>();
  auto sweep_end = std::make_shared<std::optional<SweepJoined>>();
  std::vector<asio::awaitable<void>> waits;
  waits.push_back(wait_signal(*signals, signal));
  waits.push_back(wait_http(handles.http_task, http_end));
  if (handles.code_sweep) waits.push_back(wait_sweep(*handles.code_sweep, sweep_end));
  auto first = async::select(std::move(waits));
  const auto winner = co_await std::move(first);

  DrainInputs drain;
  drain.deadline = options.drain_deadline;
  drain.gate = handles.gate;
  drain.http_stop = handles.http_stop;
  drain.http_force = handles.http_force;
  drain.session_stop = handles.session_stop;
  drain.background_stop = handles.background_stop;
  drain.http_task = handles.http_task;
  drain.code_sweep = handles.code_sweep;
  if (winner == 0) {
    drain.reason = *signal == SIGINT ? "SIGINT" : "SIGTERM";
  } else if (winner == 1) {
    drain.reason = "EARLY_HTTP_FAILURE";
    drain.http_joined = true;
    const auto& joined = **http_end;
    if (!joined) {
      handles.gate->record_failure("HTTP server task failed before shutdown: " + joined.error().text);
    } else if (!joined->has_value()) {
      handles.gate->record_failure("HTTP server failed before shutdown: " + joined->error().message);
    } else {
      handles.gate->record_failure("HTTP server exited before a shutdown signal");
    }
  } else {
    drain.reason = "EARLY_CODE_SWEEP_FAILURE";
    drain.code_sweep.reset();
    const auto& joined = **sweep_end;
    if (!joined) {
      handles.gate->record_failure("OAuth code-sweep task failed before shutdown: " + joined.error().text);
    } else {
      handles.gate->record_failure("OAuth code-sweep task exited before shutdown");
    }
  }
  auto drained = drain_on_shutdown(std::move(drain));
  auto outcome = co_await std::move(drained);
  static_cast<void>(signals.release());
  co_return co_await exit.settle(std::move(outcome));
}

int run_service(const ServiceOptions& options) {
  // The environment file first, so a KAVRO_LOG it sets is the filter; a
  // file that cannot be read is reported by the configuration's load.
  (void)config::apply_env_file();
  auto installed = log::install(log::options_from_environment());
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 101;
  }
  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace(async::runtime_threads());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  // Returns once the runtime's threads are joined; the main task's state
  // (and everything still suspended on the runtime) is never freed under a
  // running thread.
  auto ended = async::run_main<std::expected<void, std::string>>(
      *runtime, [&options](ServiceExit exit) { return service_main(options, std::move(exit)); });
  const std::string* error = !ended ? &ended.error() : !*ended ? &ended->error() : nullptr;
  if (error != nullptr) {
    std::fprintf(stderr, "Error: %s\n", error->c_str());
    return 1;
  }
  return 0;
}

}  // namespace kavro::service
