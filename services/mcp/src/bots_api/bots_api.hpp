#pragma once
// The /api/bots router (ask, send, stop, approve), every route behind the
// bearer gate.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "request/request_session.hpp"
#include "sealing/user_session.hpp"

namespace kavro::bots_api {

// The router to mount at /api/bots. Its endpoints add their routes in
// bots_api.cpp before the gate is laid; any other path answers 404 behind
// the gate, so a request without a token is refused alike everywhere.
[[nodiscard]] http::Router bots_api_router(const std::shared_ptr<const http_door::DoorState>& state);

}  // namespace kavro::bots_api
