#include "web_api/web_api.hpp"

#include <utility>

#include "web_api/account_routes.hpp"
#include "web_api/bot_connections.hpp"
#include "web_api/bot_routes.hpp"
#include "web_api/conversation_routes.hpp"
#include "web_api/guide.hpp"
#include "web_api/module_api_relay.hpp"

namespace kavro::web_api {
namespace {

boost::asio::awaitable<http::Response> answer_guide(http::Request&) { co_return web_api_guide_response(); }

boost::asio::awaitable<http::Response> no_such_web_route(http::Request&) { co_return http::Response::empty(404); }

}  // namespace

http::Router web_api_router(const SharedDoor& state) {
  http::Router router;
  router.get("/", answer_guide);
  add_bot_routes(router, state);
  add_conversation_routes(router, state);
  add_account_routes(router, state);
  add_module_api_relay(router, state);
  add_bot_connection_routes(router, state);
  // Further endpoint groups add their routes here.

  // Last: the gate wraps only the routes present when it is laid.
  router.fallback(no_such_web_route, http::RouteOptions{{}, true});
  router.layer(http_door::require_bearer_caller(state->auth, http_door::GuideExemption::kGetRoot));
  return router;
}

}  // namespace kavro::web_api
