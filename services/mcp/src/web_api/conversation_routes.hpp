#pragma once
// The conversations endpoints of /api/web: open and name (one module
// function each), list and history (paging statements of their own) and
// seen. Each checks the form of its body, builds `$args` and hands one
// statement to the call runner; who may see or change which conversation is
// the module functions' call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "json/value.hpp"
#include "web_api/bot_routes.hpp"
#include "web_api/json_route.hpp"

namespace kavro::web_api {

inline constexpr std::string_view kConversationOpenSql = "RETURN fn::conversation_open($args);";
inline constexpr std::string_view kConversationNameSql = "RETURN fn::conversation_name($args);";
inline constexpr std::string_view kConversationReadSql = "RETURN fn::conversation_read($args);";
// Sent exactly as written: the module sees the caller's conversations one
// page at a time, by record id.
inline constexpr std::string_view kConversationListSql =
    "\nRETURN { LET $cap = math::min([100, math::max([1, <int>($args.limit ?? 50)])]); RETURN SELECT "
    "type::string(id) AS id, kind, name FROM channel WHERE kind IN ['dm', 'channel'] AND "
    "fn::conversation_member(participants) AND ($args.after = NONE OR $args.after = NULL OR id > "
    "fn::record_from_text($args.after)) ORDER BY id LIMIT $cap; };\n";
// Newest first; `before` pages back by `seq`.
inline constexpr std::string_view kConversationHistorySql =
    "\nRETURN { LET $room = fn::conversation_require(fn::record_from_text($args.channel)); LET $cap = math::min([100, "
    "math::max([1, <int>($args.limit ?? 50)])]); RETURN SELECT type::string(id) AS id, type::string(author) AS "
    "author, role, body, seq, at FROM channel_message WHERE channel = $room.id AND role IN ['user', 'bot'] AND "
    "($args.before = NONE OR $args.before = NULL OR seq < $args.before) ORDER BY seq DESC LIMIT $cap; };\n";

inline constexpr std::string_view kChooseParticipants = "Choose the conversation participants.";
inline constexpr std::string_view kChooseShorterName = "Choose a shorter conversation name.";
inline constexpr std::string_view kNameTheConversation = "Name the conversation.";
inline constexpr std::string_view kNameTheContinuation = "Name the continuation conversation.";
inline constexpr std::string_view kNameConversationAndMessage = "Name the conversation and the message.";

struct OpenBody {
  std::optional<std::string> kind;
  std::vector<std::string> participants;
  std::optional<std::string> name;
  std::optional<bool> create;
  std::optional<std::string> as;
};
struct ConversationNameBody {
  std::string channel;
  std::string name;
};
struct ChannelBody {
  std::string channel;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> before;
};
struct SeenBody {
  std::string channel;
  std::string message;
};

// Record readers: the fault is the 422 answer's detail.
[[nodiscard]] std::expected<OpenBody, std::string> decode_open_body(const json::Value& body);
[[nodiscard]] std::expected<ConversationNameBody, std::string> decode_conversation_name_body(const json::Value& body);
[[nodiscard]] std::expected<ChannelBody, std::string> decode_channel_body(const json::Value& body);
[[nodiscard]] std::expected<SeenBody, std::string> decode_seen_body(const json::Value& body);

// At most 80 characters and no control character (U+0000..U+001F,
// U+007F..U+009F); the empty name passes. Nothing is trimmed.
[[nodiscard]] bool is_conversation_name(std::string_view name);

// The checks that need no database, then `$args`; a failed check is the
// endpoint's 400 "bad_path" refusal.
// open: {kind ("dm"), participants, name (""), create (only when true), as
// (only when given)}; kChooseParticipants for 1..100 user or bot ids and an
// `as` of either table, kChooseShorterName for the name.
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> conversation_open_args(const OpenBody& body);
// name: {channel, name}; kNameTheConversation.
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> conversation_name_args(
    const ConversationNameBody& body);
// list: {limit (50, not clamped here), after (null when absent)};
// kNameTheContinuation unless `after` is a channel id.
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> conversation_list_args(const ListBody& body);
// history: {channel, limit (50), before (null)}; kNameTheConversation.
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> conversation_history_args(const ChannelBody& body);
// seen: {channel, message}; kNameConversationAndMessage.
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> conversation_seen_args(const SeenBody& body);

// POST /conversations/open, /name, /list, /history and /seen on the /api/web
// router.
void add_conversation_routes(http::Router& router, const SharedDoor& state);

}  // namespace kavro::web_api
