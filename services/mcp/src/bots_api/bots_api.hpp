#pragma once
// The /api/bots router (ask, send, stop, approve), every route behind the
// bearer gate, and the door step its handlers admit their caller with.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "sealing/user_session.hpp"
#include "request/request_session.hpp"

namespace kavro::bots_api {

// The door's admission step for the bots API: authenticate_door_request's
// outcome, unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<session::RequestSession, http::Response>> bots_api_door(
    const http_door::DoorState& state, const sealing::UserSession& user, const http::HeaderMap& headers);

// The router to mount at /api/bots. Its endpoints add their routes in
// bots_api.cpp before the gate is laid; any other path answers 404 behind
// the gate, so a request without a token is refused alike everywhere.
[[nodiscard]] http::Router bots_api_router(const std::shared_ptr<const http_door::DoorState>& state);

}  // namespace kavro::bots_api
