#pragma once
// The bots endpoints of /api/web: the directory (list, read, outcome),
// archive and restore, create and edit. Each reads its strict body, checks
// what needs no database, builds `$args` and hands one module function to
// the call runner; who may see or change which bot is the functions' call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "json/value.hpp"
#include "web_api/json_route.hpp"

namespace kavro::web_api {

inline constexpr std::string_view kWebApiTarget = "kavro_mcp::web_api";

inline constexpr std::string_view kBotListSql = "RETURN fn::bot_list($args);";
inline constexpr std::string_view kBotReadSql = "RETURN fn::bot_read($args);";
inline constexpr std::string_view kBotOutcomeSql = "RETURN fn::bot_ask_outcome($args);";
inline constexpr std::string_view kBotArchiveSql = "RETURN fn::bot_archive($args);";
inline constexpr std::string_view kBotRestoreSql = "RETURN fn::bot_restore($args);";
inline constexpr std::string_view kBotCreateSql = "RETURN fn::bot_create($args);";
inline constexpr std::string_view kBotEditSql = "RETURN fn::bot_edit($args);";

inline constexpr std::string_view kNotABotKey = "The continuation is not a bot key.";
inline constexpr std::string_view kNameTheTurn = "Name the reply turn.";
inline constexpr std::string_view kDirectoryScopeRetired =
    "directory scope setting is retired; check one directory with RETURN fn::repo_node_scope_changes(dir, NONE)";

// The paging body of the bot list; the conversation list reads it too and
// applies its own defaults.
struct ListBody {
  std::optional<std::int64_t> limit;
  std::optional<std::string> after;
  std::optional<bool> include_archived;
};
struct ReadBody {
  std::string name;
  std::optional<std::int64_t> limit;
  std::optional<bool> legacy;
};
struct TurnBody {
  std::string turn;
};
struct NameBody {
  std::string name;
};
struct CreateBody {
  std::string name;
  std::optional<std::string> readme;
  std::optional<std::string> summary;
};
struct EditBody {
  std::string name;
  std::optional<std::string> new_name;
  std::optional<std::string> readme;
  std::optional<std::string> summary;
  // The retired directory scope setting: named, so that sending it is
  // answered with its own refusal rather than as an unknown member.
  std::optional<std::string> init_query;
  std::optional<std::string> change_query;
};

// Record readers: the fault is the 422 answer's detail.
[[nodiscard]] std::expected<ListBody, std::string> decode_list_body(const json::Value& body);
[[nodiscard]] std::expected<ReadBody, std::string> decode_read_body(const json::Value& body);
[[nodiscard]] std::expected<TurnBody, std::string> decode_turn_body(const json::Value& body);
[[nodiscard]] std::expected<NameBody, std::string> decode_name_body(const json::Value& body);
[[nodiscard]] std::expected<CreateBody, std::string> decode_create_body(const json::Value& body);
[[nodiscard]] std::expected<EditBody, std::string> decode_edit_body(const json::Value& body);

// The checks that need no database, then the `$args` of each function; a
// failed check is the endpoint's 400 "bad_path" refusal. Names go out
// trimmed.
// list: {limit (50), after (""), include_archived (false)}; "The
// continuation is not a bot key." for an `after` past 128 bytes.
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> bot_list_args(const ListBody& body);
// read: {name, limit (50), legacy (false)}; "Name the bot.".
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> bot_read_args(const ReadBody& body);
// outcome: {turn} as sent; "Name the reply turn." unless a bot_turn id.
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> bot_outcome_args(const TurnBody& body);
// create: {name, readme ("" when absent), summary (only when given)}.
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> bot_create_args(const CreateBody& body);
// edit: {name, and new_name, readme, summary each only when given};
// "Name the bot." for the name, then the new name, then the retired
// directory scope refusal.
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> bot_edit_args(const EditBody& body);

using ArgsOutcome = std::expected<json::Value, http_door::WebRefusal>;

// The refusal's reply when building `$args` refused, else the call
// runner's answer to `sql` with those `$args`.
[[nodiscard]] boost::asio::awaitable<http::Response> call_with_args(const http_door::DoorState& state,
                                                                    sealing::UserSession user, http::HeaderMap headers,
                                                                    ArgsOutcome args, std::string_view sql);

// The handler of a route whose body builds `$args` for one statement.
template <class Body>
[[nodiscard]] BodyHandler<Body> args_route(ArgsOutcome (*build)(const Body&), std::string_view sql) {
  return
      [build, sql](const http_door::DoorState& state, sealing::UserSession user, http::HeaderMap headers, Body body) {
        return call_with_args(state, std::move(user), std::move(headers), build(body), sql);
      };
}

// POST /bots/list, /bots/read, /bots/outcome, /bots/archive,
// /bots/restore, /bots/create and /bots/edit on the /api/web router.
void add_bot_routes(http::Router& router, const SharedDoor& state);

}  // namespace kavro::web_api
