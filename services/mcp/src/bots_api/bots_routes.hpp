#pragma once
// POST /api/bots/ask, /api/bots/send and /api/bots/stop: a question to a
// bot whose reply then runs in a task of its own (the request answers 204
// with the turn in `kavro-turn`), a message stored in a conversation and
// routed to the bot it addresses, and a stop of the reply a bot is giving.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "json/value.hpp"
#include "sealing/user_session.hpp"

namespace kavro::bots_api {

inline constexpr std::string_view kSendNameAndMessage = "Send a bot name and a message.";
inline constexpr std::string_view kAskKeyChecks =
    "A delivery key has 16 to 80 characters, each a letter, a digit, a hyphen or an underscore.";
inline constexpr std::string_view kNameTheBotToStop = "Name the bot to stop.";
inline constexpr std::string_view kRefusalUncertain =
    "Reply refusal completion is uncertain; inspect effects before retrying.";

struct AskBody {
  std::string name;
  std::string body;
  std::optional<json::Value> context;  // an object; null is absent
  // The sender's delivery key: the question sent again with it, after an
  // answer that never reached the sender, is stored once.
  std::optional<std::string> key;
};
struct SendBody {
  std::string body;
  std::optional<std::string> as;
  std::string channel;
  std::string key;
};
struct StopBody {
  std::string name;
  std::optional<std::string> channel;
};
[[nodiscard]] std::expected<AskBody, std::string> decode_ask_body(const json::Value& body);
[[nodiscard]] std::expected<StopBody, std::string> decode_stop_body(const json::Value& body);
[[nodiscard]] std::expected<SendBody, std::string> decode_send_body(const json::Value& body);

inline constexpr std::string_view kSendChecks =
    "Choose a conversation, write a message of at most 8000 characters, and supply a delivery key.";

// Who answers a stored message: in a direct message the one bot besides
// the author; in a channel the first bot (in the audience's order) whose
// name the body mentions as "@name"; else nobody. A bot never answers its
// own message. `bots` are (id, name) pairs.
[[nodiscard]] std::optional<std::size_t> choose_responder(std::string_view kind, std::string_view body,
                                                          std::string_view author,
                                                          const std::vector<std::pair<std::string, std::string>>& bots);

// 204 with `kavro-turn` when the text is a valid header value (no byte
// below 32 but tab, no 127); without it otherwise.
[[nodiscard]] http::Response turn_started_reply(std::string_view turn);

[[nodiscard]] boost::asio::awaitable<http::Response> ask_bot(const http_door::DoorState& state,
                                                             sealing::UserSession user, http::HeaderMap headers,
                                                             AskBody body);
[[nodiscard]] boost::asio::awaitable<http::Response> send_message(const http_door::DoorState& state,
                                                                  sealing::UserSession user, http::HeaderMap headers,
                                                                  SendBody body);
[[nodiscard]] boost::asio::awaitable<http::Response> stop_bot(const http_door::DoorState& state,
                                                              sealing::UserSession user, http::HeaderMap headers,
                                                              StopBody body);

void add_ask_and_stop_routes(http::Router& router, const std::shared_ptr<const http_door::DoorState>& state);

}  // namespace kavro::bots_api
