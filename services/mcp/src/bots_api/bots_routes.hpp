#pragma once
// POST /api/bots/ask and /api/bots/stop: a question to a bot whose reply
// then runs in a task of its own (the request answers 204 with the turn in
// `kavro-turn`), and a stop of the reply a bot is giving.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "json/value.hpp"
#include "sealing/user_session.hpp"

namespace kavro::bots_api {

inline constexpr std::string_view kSendNameAndMessage = "Send a bot name and a message.";
inline constexpr std::string_view kNameTheBotToStop = "Name the bot to stop.";
inline constexpr std::string_view kRefusalUncertain =
    "Reply refusal completion is uncertain; inspect effects before retrying.";

struct AskBody {
  std::string name;
  std::string body;
  std::optional<json::Value> context;  // an object; null is absent
};
struct StopBody {
  std::string name;
  std::optional<std::string> channel;
};
[[nodiscard]] std::expected<AskBody, std::string> decode_ask_body(const json::Value& body);
[[nodiscard]] std::expected<StopBody, std::string> decode_stop_body(const json::Value& body);

// 204 with `kavro-turn` when the text is a valid header value (no byte
// below 32 but tab, no 127); without it otherwise.
[[nodiscard]] http::Response turn_started_reply(std::string_view turn);

[[nodiscard]] boost::asio::awaitable<http::Response> ask_bot(const http_door::DoorState& state,
                                                             sealing::UserSession user, http::HeaderMap headers,
                                                             AskBody body);
[[nodiscard]] boost::asio::awaitable<http::Response> stop_bot(const http_door::DoorState& state,
                                                              sealing::UserSession user, http::HeaderMap headers,
                                                              StopBody body);

void add_ask_and_stop_routes(http::Router& router, const std::shared_ptr<const http_door::DoorState>& state);

}  // namespace kavro::bots_api
