#pragma once
// The common road of most /api/web endpoints once their body is checked:
// admit the caller through the door, run one statement with `$args` in the
// caller's module session, end the session, and answer in one shape. Also the
// small rules those endpoints share: record id forms and the bot name rule.
// The module functions' refusal texts they read for are bot_refusals.hpp's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "http/response.hpp"
#include "http_door/http_door.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"
#include "sealing/user_session.hpp"
#include "web_api/bot_refusals.hpp"

namespace kavro::web_api {

inline constexpr std::string_view kConfirmed = "confirmed";
inline constexpr std::string_view kUncertain = "uncertain";
inline constexpr std::string_view kUncertainSuffix = ": Completion is uncertain; inspect effects before retrying.";
inline constexpr std::string_view kNameTheBot = "Name the bot.";

// A step after a statement that gave a value, with the admitted session
// (still open) and that value; it cannot change the reply.
using AfterWebCall = std::function<boost::asio::awaitable<void>(
    const http_door::DoorState& state, const request::RequestSession& session, const json::Value& result)>;

// 200 {"effect":…,"result":…} when the statement gave a value; 400
// web_call_refusal of its failure, or database_away_refusal when the
// database was away (each suffixed with kUncertainSuffix when ending the
// session was uncertain); the door's
// refusal unchanged, with no statement run. The session is ended after
// every statement, failed or not; an uncertain end never turns a success
// into a failure.
[[nodiscard]] boost::asio::awaitable<http::Response> run_web_call(json::Value args, const http_door::DoorState& state,
                                                                  const sealing::UserSession& user,
                                                                  const http::HeaderMap& headers,
                                                                  std::string_view query, AfterWebCall after = {});

// The bot name rule first ("Name the bot." before the door), then
// run_web_call with {"name": the trimmed name}.
[[nodiscard]] boost::asio::awaitable<http::Response> run_bot_name_call(const http_door::DoorState& state,
                                                                       const sealing::UserSession& user,
                                                                       const http::HeaderMap& headers,
                                                                       std::string_view name, std::string_view query,
                                                                       AfterWebCall after = {});

struct RecordIdParts {
  std::string table;  // the caller judges it
  std::string key;    // without its quotes
};
// At most 256 bytes of a record id in any spelling of the database's
// (db::read_record_id: bare, in backquotes, or in U+27E8 … U+27E9) whose key
// is a text of 1 to 200 ASCII letters, digits, '-' or '_'.
[[nodiscard]] std::optional<RecordIdParts> parse_record_id(std::string_view text);

// parse_record_id's record id, of exactly this table.
[[nodiscard]] bool is_record_id_of(std::string_view text, std::string_view table);

// 503 "unavailable" (http_door::kUnavailable) for a statement that found
// no database or lost its answer with it: the database is away, which a
// client waits out as it does the door's own 503; followed by
// kUncertainSuffix when the session's end was uncertain.
inline constexpr std::string_view kDatabaseAway = "The database cannot be reached for the moment; try again shortly.";
[[nodiscard]] http_door::WebRefusal database_away_refusal(bool confirmed);

// The failure reply of a statement: a bot refusal a person can act on with
// its own code and words (bot_refusal_of), else 400 "bad_path" with its
// known text; followed by kUncertainSuffix when the session's end was
// uncertain.
[[nodiscard]] http_door::WebRefusal web_call_refusal(std::string_view failure, bool confirmed);

// 400 "bad_path" with the text.
[[nodiscard]] http_door::WebRefusal bad_path_refusal(std::string_view text);

// The bot name trimmed of Unicode white space when it then has 1 to 64
// characters; nothing otherwise. Names reach the database trimmed, so
// " scout " and "scout" are one bot.
[[nodiscard]] std::optional<std::string> checked_bot_name(std::string_view name);

}  // namespace kavro::web_api
