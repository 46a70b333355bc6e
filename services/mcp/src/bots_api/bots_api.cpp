#include "bots_api/bots_api.hpp"

#include <utility>

#include "bots_api/approve.hpp"
#include "bots_api/bots_routes.hpp"

namespace kavro::bots_api {
namespace {

boost::asio::awaitable<http::Response> no_such_bots_route(http::Request&) { co_return http::Response::empty(404); }

}  // namespace

http::Router bots_api_router(const std::shared_ptr<const http_door::DoorState>& state) {
  http::Router router;
  // The endpoints (ask, send, stop, approve) add their routes here; send
  // lands with the conversation mention rule.
  add_ask_and_stop_routes(router, state);
  add_approve_route(router, state);

  // Last: the gate wraps only the routes present when it is laid.
  router.fallback(no_such_bots_route, http::RouteOptions{{}, true});
  router.layer(http_door::require_bearer_caller(state->auth));
  return router;
}

}  // namespace kavro::bots_api
