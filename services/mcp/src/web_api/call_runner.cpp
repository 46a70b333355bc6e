/*
 * Runs one statement for a web caller and turns each outcome into a response. run_web_call goes in
 * a fixed order: the door admits the caller, the statement runs, an optional step follows a
 * success, the session is ended, and only then is the reply built, since its wording depends on
 * how the session ended. run_bot_name_call puts the name check in front of that. The refusal
 * builders and the record id and name checks are plain functions that need no session.
 */
#include "web_api/call_runner.hpp"

#include <utility>
#include <vector>

#include "bot_rows/rows.hpp"
#include "db/record_id.hpp"
#include "json/writer.hpp"
#include "request/request_session.hpp"
#include "text/utf8.hpp"
#include "web_api/bot_refusals.hpp"

namespace kavro::web_api {
namespace {

constexpr std::size_t kMaxRecordKeyBytes = 200;
// Bounds the whole id, with table and quotes, while the limit above bounds the key alone.
constexpr std::size_t kMaxParsedRecordIdBytes = 256;
constexpr std::size_t kMaxBotNameChars = 64;

// Compares explicit ASCII ranges, so the locale plays no part and any byte of a non-ASCII
// character refuses the key.
bool is_record_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxRecordKeyBytes) return false;
  for (const char c : key) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!word) return false;
  }
  return true;
}

// Built outside the coroutine: g++ 12 cannot build initializer lists in one.
std::string success_body(std::string_view effect, json::Value result) {
  std::vector<json::Member> members;
  members.push_back({"effect", json::Value::string(std::string(effect)), {}});
  members.push_back({"result", std::move(result), {}});
  return json::write_sorted(json::Value::object(std::move(members)));
}

json::Value name_args(std::string name) {
  std::vector<json::Member> members;
  members.push_back({"name", json::Value::string(std::move(name)), {}});
  return json::Value::object(std::move(members));
}

}  // namespace

boost::asio::awaitable<http::Response> run_web_call(json::Value args, const http_door::DoorState& state,
                                                    const sealing::UserSession& user, const http::HeaderMap& headers,
                                                    std::string_view query, AfterWebCall after) {
  auto admitting = http_door::authenticate_door_request(state, user, headers);
  auto admitted = co_await std::move(admitting);
  // Nothing has been opened for the caller yet, so the door's response goes out as it is and there
  // is no session to end.
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);

  // A web call is not a reply: there is no reply caller whose bearer to renew.
  const bot_rows::ReplyCaller no_reply_caller;
  auto running = bot_rows::call_bot_row_function_telling(session, query, std::move(args), no_reply_caller);
  auto answer = co_await std::move(running);
  // Skipped after a failed statement. It has to run before the session is ended below, because it
  // is handed that session still open.
  if (answer && after) {
    auto following = after(state, session, *answer);
    co_await std::move(following);
  }
  // Ending the session consumes it, so nothing after this line may use it. No return stands
  // between admission and here, so a failed statement ends its session too.
  const bool confirmed = request::finish_request_session(std::move(session)).has_value();

  if (answer)
    co_return http::Response::json(200, success_body(confirmed ? kConfirmed : kUncertain, std::move(*answer)));
  // Judged before the failure's text, so that a lost database is answered with 503 and not as a
  // refusal of the request.
  if (answer.error().database_away) co_return database_away_refusal(confirmed).response();
  co_return web_call_refusal(answer.error().text, confirmed).response();
}

boost::asio::awaitable<http::Response> run_bot_name_call(const http_door::DoorState& state,
                                                         const sealing::UserSession& user,
                                                         const http::HeaderMap& headers, std::string_view name,
                                                         std::string_view query, AfterWebCall after) {
  auto checked = checked_bot_name(name);
  if (!checked) co_return bad_path_refusal(kNameTheBot).response();
  // `user` and `headers` are passed on as references; the caller must keep them alive until this
  // coroutine has finished.
  auto calling = run_web_call(name_args(std::move(*checked)), state, user, headers, query, std::move(after));
  auto answer = co_await std::move(calling);
  co_return answer;
}

bool is_record_id_of(std::string_view text, std::string_view table) {
  const auto parts = parse_record_id(text);
  return parts && parts->table == table;
}

std::optional<RecordIdParts> parse_record_id(std::string_view text) {
  // The length is checked first, so an overlong text is never handed to the parser.
  if (text.size() > kMaxParsedRecordIdBytes) return std::nullopt;
  auto id = db::read_record_id(text);
  // A key the parser reads as another kind than text is refused, whatever its characters.
  if (!id || id->kind != db::RecordKeyKind::kText || !is_record_key(id->key)) return std::nullopt;
  return RecordIdParts{std::move(id->table), std::move(id->key)};
}

http_door::WebRefusal database_away_refusal(bool confirmed) {
  http_door::WebRefusal refusal{std::string(kDatabaseAway), std::string(http_door::kUnavailable), 503};
  if (!confirmed) refusal.message += kUncertainSuffix;
  return refusal;
}

http_door::WebRefusal web_call_refusal(std::string_view failure, bool confirmed) {
  // "bot is archived" becomes bot_archived with its own words; "Message is unavailable." has no
  // code and goes out as written with "bad_path"; a failure carrying no known text becomes "The
  // request was refused."
  auto refusal = bot_refusal_of(failure).value_or(bad_path_refusal(known_bot_error_text(failure)));
  // Only the message grows; code and status stay, so a client that goes by the code sees the same
  // refusal either way.
  if (!confirmed) refusal.message += kUncertainSuffix;
  return refusal;
}

http_door::WebRefusal bad_path_refusal(std::string_view text) {
  return http_door::WebRefusal{std::string(text), std::string(http_door::kBadPath), 400};
}

std::optional<std::string> checked_bot_name(std::string_view name) {
  const auto trimmed = text::trim_unicode(name);
  // Counted after trimming and in code points, not bytes: 64 two-byte letters pass although they
  // take 128 bytes, and a name of blanks counts 0 and is refused.
  const auto chars = text::code_point_count(trimmed);
  if (chars < 1 || chars > kMaxBotNameChars) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace kavro::web_api
