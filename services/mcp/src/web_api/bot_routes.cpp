/*
 * Serves the bot endpoints by turning a JSON body into the `$args` of one database function. A
 * request passes through a decoder, which reports a malformed body, then a builder, which checks
 * values and fills in defaults, then call_with_args, which hands the result to run_web_call.
 * Archive and restore take another path: call_with_name leaves the name check to run_bot_name_call
 * and adds a step that switches the bot's agent account after the statement has succeeded. The
 * decoders and builders keep no changing state and touch no database, so they can be called and
 * tested alone.
 */
#include "web_api/bot_routes.hpp"

#include <utility>
#include <vector>

#include "bot_tools/bot_archive.hpp"
#include "error/try.hpp"
#include "log/logger.hpp"
#include "web_api/call_runner.hpp"

namespace kavro::web_api {
namespace {

// Stands in only for a limit the body leaves out; one that is sent goes on to the function as
// decoded.
constexpr std::int64_t kDefaultPage = 50;
// Counted in bytes, not characters: 128 bytes pass and 129 are refused.
constexpr std::size_t kMaxAfterBytes = 128;

json::Value text_value(std::string text) { return json::Value::string(std::move(text)); }
// The number is handed over as decimal text, so a large 64-bit value keeps all its digits.
json::Value integer_value(std::int64_t n) { return json::Value::number(std::to_string(n)); }

// Outside the coroutine: g++ 12 cannot build initializer lists in one.
void warn_account_not_followed(bool enabled, const std::string& error) {
  log::warn(kWebApiTarget,
            enabled ? "bots/restore: could not re-enable the bot's agent account"
                    : "bots/archive: could not disable the bot's agent account",
            {{"error", error}});
}

// The bot's agent account follows its archive state; a failure is logged
// and the archive or restore stands, as the bot tools leave it.
boost::asio::awaitable<void> follow_archive_state(const http_door::DoorState& state,
                                                  const request::RequestSession& session, const json::Value& result,
                                                  bool enabled) {
  // A result that names no agent account leaves nothing to switch, so no further session is
  // opened.
  if (!bot_tools::bot_agent_account(result)) co_return;
  // The switch runs in a session opened here for it; the caller's session is only what it is
  // opened from.
  auto opening = http_door::open_door_session(state, session);
  auto system = co_await std::move(opening);
  // A placeholder that both branches below overwrite; its empty error is never logged.
  std::expected<bool, std::string> done = std::unexpected(std::string());
  if (system) {
    auto setting = bot_tools::set_bot_enabled(*system, result, enabled);
    done = co_await std::move(setting);
  } else {
    // Failing to open the session ends in the same warning as failing to switch the account, told
    // apart by the error text.
    done = std::unexpected(std::move(system.error()));
  }
  // Asks whether an error is held, not what the bool says: a switch that returns false without an
  // error logs nothing.
  if (!done) warn_account_not_followed(enabled, done.error());
}

// Archive (the account disabled) or restore (enabled again).
boost::asio::awaitable<http::Response> call_with_name(const http_door::DoorState& state, sealing::UserSession user,
                                                      http::HeaderMap headers, NameBody body, std::string_view sql,
                                                      bool account_enabled) {
  // Not a coroutine itself: it passes the flag by value into follow_archive_state, whose frame
  // then keeps it. The session and result are references into the frame of run_web_call, which
  // waits for this step before it ends the session or moves the result into the reply.
  AfterWebCall after = [account_enabled](const http_door::DoorState& s, const request::RequestSession& session,
                                         const json::Value& result) {
    return follow_archive_state(s, session, result, account_enabled);
  };
  // run_bot_name_call takes the user, headers and name by reference. They are value parameters of
  // this coroutine, so its frame keeps them alive until the answer is back.
  auto calling = run_bot_name_call(state, user, headers, body.name, sql, std::move(after));
  auto answer = co_await std::move(calling);
  co_return answer;
}

// The handler keeps `sql` as a view, so the statement's text must live as long as the route; the
// constants in the header do.
BodyHandler<NameBody> archive_state_route(std::string_view sql, bool account_enabled) {
  return [sql, account_enabled](const http_door::DoorState& state, sealing::UserSession user, http::HeaderMap headers,
                                NameBody body) {
    return call_with_name(state, std::move(user), std::move(headers), std::move(body), sql, account_enabled);
  };
}

// Turns the empty answer of checked_bot_name into the endpoint's refusal, so that the builders can
// pass it straight on with KAVRO_TRY.
std::expected<std::string, http_door::WebRefusal> bot_name(std::string_view name) {
  auto checked = checked_bot_name(name);
  if (!checked) return std::unexpected(bad_path_refusal(kNameTheBot));
  return std::move(*checked);
}

}  // namespace

// `args` arrives already built, so a refused body is answered here before the door is asked and
// before any statement runs. The user and headers are held by value because run_web_call refers to
// them while it is suspended.
boost::asio::awaitable<http::Response> call_with_args(const http_door::DoorState& state, sealing::UserSession user,
                                                      http::HeaderMap headers, ArgsOutcome args, std::string_view sql) {
  if (!args) co_return args.error().response();
  auto calling = run_web_call(std::move(*args), state, user, headers, sql);
  auto answer = co_await std::move(calling);
  co_return answer;
}

// Members must be read in declared order so the first fault is the one a
// client sees; each reader below goes field by field.
std::expected<ListBody, std::string> decode_list_body(const json::Value& body) {
  // The place of a member in the shape is its index in `fields` below: inserting one in the middle
  // shifts the indices after it. Members marked false are read by the optional readers. Being
  // static, the shape is built once, on the first call.
  static const json::RecordShape kShape{"struct ListBody",
                                        {{"limit", false}, {"after", false}, {"include_archived", false}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  ListBody out;
  // Each KAVRO_TRY leaves at the first fault: when both limit and after are faulty, the client is
  // told of limit.
  KAVRO_TRY(out.limit, optional_i64((*fields)[0], "limit"));
  KAVRO_TRY(out.after, optional_text((*fields)[1], "after"));
  KAVRO_TRY(out.include_archived, optional_bool((*fields)[2], "include_archived"));
  return out;
}

std::expected<ReadBody, std::string> decode_read_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct ReadBody", {{"name"}, {"limit", false}, {"legacy", false}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  ReadBody out;
  KAVRO_TRY(out.name, required_text((*fields)[0], "name"));
  KAVRO_TRY(out.limit, optional_i64((*fields)[1], "limit"));
  KAVRO_TRY(out.legacy, optional_bool((*fields)[2], "legacy"));
  return out;
}

// Reads the turn as text only. Whether it is a bot_turn id is judged by bot_outcome_args, so a
// wrong id is answered with 400 and not as a fault of the body.
std::expected<TurnBody, std::string> decode_turn_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct TurnBody", {{"turn"}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  TurnBody out;
  KAVRO_TRY(out.turn, required_text((*fields)[0], "turn"));
  return out;
}

// Serves archive and restore alike. An empty or overlong name is decoded here and refused later by
// run_bot_name_call.
std::expected<NameBody, std::string> decode_name_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct NameBody", {{"name"}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  NameBody out;
  KAVRO_TRY(out.name, required_text((*fields)[0], "name"));
  return out;
}

// An absent readme or summary stays empty in the optional; bot_create_args decides what each
// absence means.
std::expected<CreateBody, std::string> decode_create_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct CreateBody", {{"name"}, {"readme", false}, {"summary", false}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  CreateBody out;
  KAVRO_TRY(out.name, required_text((*fields)[0], "name"));
  KAVRO_TRY(out.readme, optional_text((*fields)[1], "readme"));
  KAVRO_TRY(out.summary, optional_text((*fields)[2], "summary"));
  return out;
}

std::expected<EditBody, std::string> decode_edit_body(const json::Value& body) {
  // The last two members must stay although no value of theirs reaches the database: bot_edit_args
  // needs to see that they were sent to answer with their own refusal.
  static const json::RecordShape kShape{"struct EditBody",
                                        {{"name"},
                                         {"new_name", false},
                                         {"readme", false},
                                         {"summary", false},
                                         {"init_query", false},
                                         {"change_query", false}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  EditBody out;
  KAVRO_TRY(out.name, required_text((*fields)[0], "name"));
  KAVRO_TRY(out.new_name, optional_text((*fields)[1], "new_name"));
  KAVRO_TRY(out.readme, optional_text((*fields)[2], "readme"));
  KAVRO_TRY(out.summary, optional_text((*fields)[3], "summary"));
  KAVRO_TRY(out.init_query, optional_text((*fields)[4], "init_query"));
  KAVRO_TRY(out.change_query, optional_text((*fields)[5], "change_query"));
  return out;
}

ArgsOutcome bot_list_args(const ListBody& body) {
  if (body.after && body.after->size() > kMaxAfterBytes) return std::unexpected(bad_path_refusal(kNotABotKey));
  std::vector<json::Member> m;
  // All three members go out on each call, with the defaults filled in: an empty body gives limit
  // 50, after "" and include_archived false.
  put_member(m, "limit", integer_value(body.limit.value_or(kDefaultPage)));
  put_member(m, "after", text_value(body.after.value_or("")));
  put_member(m, "include_archived", json::Value::boolean(body.include_archived.value_or(false)));
  return json::Value::object(std::move(m));
}

ArgsOutcome bot_read_args(const ReadBody& body) {
  std::string name;
  KAVRO_TRY(name, bot_name(body.name));
  std::vector<json::Member> m;
  put_member(m, "name", text_value(std::move(name)));
  put_member(m, "limit", integer_value(body.limit.value_or(kDefaultPage)));
  put_member(m, "legacy", json::Value::boolean(body.legacy.value_or(false)));
  return json::Value::object(std::move(m));
}

ArgsOutcome bot_outcome_args(const TurnBody& body) {
  // The id is only checked, not rewritten: it goes out in the spelling the client used, quotes
  // included.
  if (!is_record_id_of(body.turn, "bot_turn")) return std::unexpected(bad_path_refusal(kNameTheTurn));
  std::vector<json::Member> m;
  put_member(m, "turn", text_value(body.turn));
  return json::Value::object(std::move(m));
}

ArgsOutcome bot_create_args(const CreateBody& body) {
  std::string name;
  KAVRO_TRY(name, bot_name(body.name));
  std::vector<json::Member> m;
  put_member(m, "name", text_value(std::move(name)));
  // An absent readme and an empty one become the same "", whereas an absent summary is left out of
  // `$args`, so the function can tell it from an empty one.
  put_member(m, "readme", text_value(body.readme.value_or("")));
  if (body.summary) put_member(m, "summary", text_value(*body.summary));
  return json::Value::object(std::move(m));
}

ArgsOutcome bot_edit_args(const EditBody& body) {
  std::string name;
  KAVRO_TRY(name, bot_name(body.name));
  std::optional<std::string> new_name;
  if (body.new_name) {
    // The new name follows the same rule as the old one, so a new name of blanks is refused and
    // not taken as "no change".
    KAVRO_TRY(new_name, bot_name(*body.new_name));
  }
  // Tests presence, not content: even an empty text in either member brings the refusal.
  if (body.init_query || body.change_query) return std::unexpected(bad_path_refusal(kDirectoryScopeRetired));
  std::vector<json::Member> m;
  put_member(m, "name", text_value(std::move(name)));
  // Here absence and emptiness differ: a body with readme "" sends an empty readme, while one
  // without it sends no such member. A body of just a name gives `$args` with the name alone.
  if (new_name) put_member(m, "new_name", text_value(std::move(*new_name)));
  if (body.readme) put_member(m, "readme", text_value(*body.readme));
  if (body.summary) put_member(m, "summary", text_value(*body.summary));
  return json::Value::object(std::move(m));
}

// Each route pairs a decoder and a builder of the same body type, which the template parameter
// makes the compiler check. The statement is not tied to them by type, so a wrong constant here
// would still compile.
void add_bot_routes(http::Router& router, const SharedDoor& state) {
  post_json_route<ListBody>(router, "/bots/list", state, decode_list_body, args_route(&bot_list_args, kBotListSql));
  post_json_route<ReadBody>(router, "/bots/read", state, decode_read_body, args_route(&bot_read_args, kBotReadSql));
  post_json_route<TurnBody>(router, "/bots/outcome", state, decode_turn_body,
                            args_route(&bot_outcome_args, kBotOutcomeSql));
  // The flag must agree with the statement: false with archive, true with restore. Swapped, an
  // archived bot would have its agent account enabled.
  post_json_route<NameBody>(router, "/bots/archive", state, decode_name_body,
                            archive_state_route(kBotArchiveSql, false));
  post_json_route<NameBody>(router, "/bots/restore", state, decode_name_body,
                            archive_state_route(kBotRestoreSql, true));
  post_json_route<CreateBody>(router, "/bots/create", state, decode_create_body,
                              args_route(&bot_create_args, kBotCreateSql));
  post_json_route<EditBody>(router, "/bots/edit", state, decode_edit_body, args_route(&bot_edit_args, kBotEditSql));
}

}  // namespace kavro::web_api
