/*
 * Turns an HTTP call on the AI settings into one AiRequest and runs it for the signed-in user.
 * Both handlers take the user from the session gate first, then hand over to serve_ai_request: GET
 * with a fixed status action, POST with the decoded body. That function tests the administrator
 * flag, has the door admit the caller, opens the session's connection, runs the operation and
 * finishes the session, and only then chooses the response.
 */
#include "ai_api/ai_api.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ai/store/ai_overview.hpp"
#include "ai/store/ai_store.hpp"
#include "ai_tools/ai_operations.hpp"
#include "http/json_body.hpp"

namespace kavro::ai_api {
namespace {

using SharedDoor = std::shared_ptr<const http_door::DoorState>;

boost::asio::awaitable<http::Response> get_ai_settings(SharedDoor state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  tool_kit::AiRequest status;
  status.action = tool_kit::AiAction::kStatus;
  auto serving = serve_ai_request(*state, std::move(*user), request.headers(), std::move(status));
  auto answer = co_await std::move(serving);
  co_return answer;
}

boost::asio::awaitable<http::Response> post_ai_settings(SharedDoor state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  // The record reader works on the body text the strict reader has judged.
  http::JsonBodyDecoder<tool_kit::AiRequest> decode = [&request](const json::Value&) {
    // The value handed in by the strict reader goes unused, because deserialize_ai_request takes
    // an nlohmann value and so needs the text parsed again.
    return tool_kit::deserialize_ai_request(nlohmann::json::parse(request.body()));
  };
  auto reading = http::read_json_body_as<tool_kit::AiRequest>(request, std::move(decode));
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  auto serving = serve_ai_request(*state, std::move(*user), request.headers(), std::move(*body));
  auto answer = co_await std::move(serving);
  co_return answer;
}

}  // namespace

boost::asio::awaitable<http::Response> serve_ai_request(const http_door::DoorState& state, sealing::UserSession user,
                                                        http::HeaderMap headers, tool_kit::AiRequest request) {
  if (!user.is_admin) co_return http_door::api_error_response(403, "forbidden", ai::store::kAdminOnly);
  auto admitting = http_door::authenticate_door_request(state, user, headers);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);

  auto opening = http_door::open_door_session(state, session);
  auto db = co_await std::move(opening);
  // Starts as an error with empty text. Both branches below overwrite it, so this placeholder
  // never reaches the client.
  std::expected<ai::store::AiSettingsOverview, std::string> outcome = std::unexpected(std::string());
  // A failed connection is kept as an outcome instead of returned at once: the session is already
  // admitted, and finish_request_session has to run on this path too.
  if (!db) {
    outcome = std::unexpected(std::move(db.error()));
  } else {
    auto running = ai_tools::run_ai_integration(std::move(request), session, *db);
    auto overview = co_await std::move(running);
    if (overview) {
      outcome = std::move(*overview);
    } else {
      outcome = std::unexpected(std::move(overview.error().message));
    }
  }
  // The operation's outcome stands whatever ending the session reports.
  (void)request::finish_request_session(std::move(session));
  if (!outcome) co_return http_door::api_error_response(400, http_door::kBadPath, outcome.error());
  co_return http::Response::json(200, ai::store::ai_overview_json(*outcome));
}

http::Router ai_api_router(SharedDoor state) {
  http::Router router;
  // Each route holds its own copy of the shared pointer, so the door state lives as long as the
  // router can call it.
  router.get("/", [state](http::Request& request) { return get_ai_settings(state, request); });
  router.post(
      "/", [state](http::Request& request) { return post_ai_settings(state, request); }, http::RouteOptions{{}, true});
  router.layer(http_door::require_bearer_caller(state->auth));
  return router;
}

}  // namespace kavro::ai_api
