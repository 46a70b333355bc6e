#include "serve/app_server.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/stop_signal.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "serve/request_routing.hpp"

namespace kavro::serve {
namespace {

// The server has no shutdown path: its stop signal never fires, and should
// serving ever end, its outcome is dropped and the task ends normally.
boost::asio::awaitable<void> run_app_server(http::Server server, http::Handler handler) {
  auto served = server.serve(std::move(handler), async::StopSignal());
  static_cast<void>(co_await std::move(served));
}

// Each request holds its own reference to the state.
boost::asio::awaitable<http::Response> handle_app_request(std::shared_ptr<AppServerState> state,
                                                          http::Request& request) {
  co_return co_await serve_app_request(*state, request);
}

}  // namespace

boost::asio::awaitable<std::expected<async::Task<void>, error::ContextError>> start_app_server(
    std::shared_ptr<AppServerState> state, http::ListenAddress address) {
  http::Router router;
  // The relay reads the body itself (with its own limit), so nothing is
  // buffered before the handler runs.
  router.fallback([state](http::Request& request) { return handle_app_request(state, request); },
                  http::RouteOptions{http::BodyLimit::inherit(), true});
  auto ex = co_await boost::asio::this_coro::executor;
  auto server = http::Server::bind(ex, address.ip, address.port);
  if (!server) {
    co_return std::unexpected(error::ContextError("bind " + address.text(), {std::move(server.error().message)}));
  }
  co_return async::spawn(ex, run_app_server(std::move(*server), std::move(router).into_handler()));
}

}  // namespace kavro::serve
