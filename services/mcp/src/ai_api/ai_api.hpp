#pragma once
// Settings → AI Providers over HTTP: GET /api/ai reads the module's AI
// set-up, POST /api/ai runs one AI request on it. The module is the one the
// door admits the caller to; only its administrators get through.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "sealing/user_session.hpp"
#include "tool_kit/ai_integration_args.hpp"

namespace kavro::ai_api {

// 403 "forbidden" for a session that is not an administrator's (nothing
// else runs), the door's refusal as it is, 400 "bad_path" with the
// connection's or the operation's failure text, else 200 and the overview.
[[nodiscard]] boost::asio::awaitable<http::Response> serve_ai_request(const http_door::DoorState& state,
                                                                      sealing::UserSession user,
                                                                      http::HeaderMap headers,
                                                                      tool_kit::AiRequest request);

// The router to mount at /api/ai: GET and POST on its root, behind the
// bearer gate.
[[nodiscard]] http::Router ai_api_router(std::shared_ptr<const http_door::DoorState> state);

}  // namespace kavro::ai_api
