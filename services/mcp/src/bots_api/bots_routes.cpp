/*
 * Takes a decoded JSON body, runs it as database function calls on one admitted session and, for
 * ask and send, may hand that session to a bot reply that outlives the request. Each handler trims
 * and checks its input before the door admits the caller, so a bad body opens no session; after
 * that, each path either finishes the session or moves it into the reply task. Ask and send read
 * the ask function's answer in the same order: refusal, then folded into another turn, then
 * claimed turn, and only a claimed turn reaches start_bot_reply. Once send knows its message is
 * stored, later failures are told in the `routing` and `error` members of a 200 answer, not by an
 * error status.
 */
#include "bots_api/bots_routes.hpp"

#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "bot_rows/rows.hpp"
#include "bot_rows/turn_records.hpp"
#include "bot_turn/bot_ask.hpp"
#include "bot_turn/reply_context.hpp"
#include "bot_turn/reply_start.hpp"
#include "bot_turn/reply_task.hpp"
#include "bot_turn/settlement.hpp"
#include "bots_api/approve.hpp"
#include "json/reader_texts.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "text/unicode_case.hpp"
#include "text/utf8.hpp"
#include "web_api/bot_refusals.hpp"
#include "web_api/call_runner.hpp"
#include "web_api/json_route.hpp"

namespace kavro::bots_api {
namespace {

constexpr std::string_view kBotStopSql = "RETURN fn::bot_stop($args);";
constexpr std::string_view kMessageSendSql = "RETURN fn::message_send($args);";
// Archived bots are left out. The order by id decides who answers when a body mentions several
// bots, because choose_responder takes the first match in this order.
constexpr std::string_view kAudienceSql =
    "RETURN { LET $room = fn::conversation_require(fn::record_from_text($args.channel)); RETURN { kind: $room.kind, "
    "bots: "
    "(SELECT type::string(id) AS id, name FROM bot WHERE id IN $room.participants AND archived_at = NONE ORDER BY id) "
    "}; };";
// Used when the store call returned but its answer does not match the request. The message may
// exist, so the sender is told to keep the key: a new key would make the next sending a different
// message.
constexpr std::string_view kStoreUnconfirmed =
    "Message acceptance could not be confirmed. Inspect this conversation and preserve the delivery key.";
constexpr std::string_view kAudienceUnreadable =
    "The message was stored, but the conversation audience could not be read.";
constexpr std::string_view kRoutingUncertain = "The message was stored, but reply routing completion is uncertain.";
constexpr std::string_view kTurnHeader = "kavro-turn";

http::Response bad_path(std::string_view text) { return http_door::api_error_response(400, http_door::kBadPath, text); }

// Checks a turn id before it becomes a header, where a line break could end the header early. The
// bytes are read as unsigned, since as signed chars those from 128 up would be negative and fail
// the test against 32. An empty text passes.
bool valid_header_value(std::string_view text) {
  for (const unsigned char c : text) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// Outside the coroutines: g++ 12 cannot build an initializer list of fields in one.
void error_refusal_uncertain(const std::string& error) {
  log::error(bot_turn::kBotsApiTarget, "module refusal completion is uncertain", {{"error", error}});
}

// A missing channel is left out of the arguments, not sent as null.
json::Value stop_args(const std::string& name, const std::optional<std::string>& channel) {
  std::vector<json::Member> members{{"name", json::Value::string(name), {}}};
  if (channel) members.push_back({"channel", json::Value::string(*channel), {}});
  return json::Value::object(std::move(members));
}

// Tells whether the text parses as a record id of one of the given tables. Only form and table are
// checked; whether such a row exists is left to the database.
bool record_of(std::string_view text, std::initializer_list<std::string_view> tables) {
  auto parts = web_api::parse_record_id(text);
  if (!parts) return false;
  for (const auto t : tables) {
    if (parts->table == t) return true;
  }
  return false;
}

// Compares the parsed table and key, not the raw text, so two spellings that parse alike are the
// same record. A text that does not parse equals nothing, not even itself.
bool same_record(std::string_view a, std::string_view b) {
  auto pa = web_api::parse_record_id(a);
  auto pb = web_api::parse_record_id(b);
  return pa && pb && pa->table == pb->table && pa->key == pb->key;
}

// Both limits are inclusive: 15 characters fail, 16 and 80 pass. The unsigned char matters, as
// std::isalnum is undefined for negative values other than EOF.
bool key_is_valid(std::string_view key) {
  if (key.size() < 16 || key.size() > 80) return false;
  for (const unsigned char c : key) {
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

// The named string members of an answer object, each required; a member
// given twice makes it unreadable.
std::optional<std::vector<std::string>> text_members(const json::Value& answer,
                                                     std::initializer_list<std::string_view> names) {
  const auto* o = bot_rows::answer_object(answer);
  if (o == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const auto name : names) {
    const json::Value* found = nullptr;
    // Runs through all members instead of stopping at the first match, which is how a second
    // member of the same name is noticed.
    for (const auto& m : o->members()) {
      if (m.name != name) continue;
      if (found != nullptr) return std::nullopt;
      found = &m.value;
    }
    if (found == nullptr || !found->is_string()) return std::nullopt;
    // The texts come out in the order of `names`, and callers pick them by position, so a change
    // to a caller's name list must change its indices too.
    out.push_back(found->as_string());
  }
  return out;
}

// What later steps need of a message known to be stored. `id` and `author` come from the
// database's answer, `channel` from the request as the sender spelled it.
struct StoredMessage {
  std::string id, channel, author;
};

// {channel, error?, message, routing, turn?} in that order.
http::Response turn_message_body(const StoredMessage& message, std::string_view routing,
                                 const std::optional<std::string>& error, const std::optional<std::string>& turn) {
  // The status is 200 whatever the routing, because the message itself is stored; a sender learns
  // of a failed routing from the body. An empty turn is left out like a missing one.
  std::vector<json::Member> members{{"channel", json::Value::string(message.channel), {}}};
  if (error) members.push_back({"error", json::Value::string(*error), {}});
  members.push_back({"message", json::Value::string(message.id), {}});
  members.push_back({"routing", json::Value::string(std::string(routing)), {}});
  if (turn && !turn->empty()) members.push_back({"turn", json::Value::string(*turn), {}});
  return http::Response::json(200, json::write_compact(json::Value::object(std::move(members))));
}

// Ends the session first and only then answers, because the outcome depends on it. If finishing
// fails, a planned "none" or "folded" becomes "failed" with the uncertain text, and an earlier
// error is replaced; the turn is kept so that it can still be looked up.
http::Response finish_routing_reply(request::RequestSession session, const StoredMessage& message,
                                    std::string_view routing, std::optional<std::string> error,
                                    std::optional<std::string> turn) {
  if (!request::finish_request_session(std::move(session))) {
    return turn_message_body(message, "failed", std::string(kRoutingUncertain), turn);
  }
  return turn_message_body(message, routing, error, turn);
}

// `text` is the trimmed body that was checked; `body.body` still holds the untrimmed one and must
// not be sent in its place.
json::Value send_args(const SendBody& body, const std::string& text) {
  std::vector<json::Member> members{{"channel", json::Value::string(body.channel), {}},
                                    {"body", json::Value::string(text), {}},
                                    {"key", json::Value::string(body.key), {}}};
  if (body.as) members.push_back({"as", json::Value::string(*body.as), {}});
  return json::Value::object(std::move(members));
}

json::Value channel_args(const std::string& channel) {
  return json::Value::object({json::Member{"channel", json::Value::string(channel), {}}});
}

// The ask addresses a bot by its name; this context adds the id of the bot that was chosen and the
// message and conversation it is to answer.
json::Value ask_context(const std::string& channel, const std::string& message, const std::string& bot) {
  return json::Value::object({json::Member{"channel", json::Value::string(channel), {}},
                              json::Member{"message", json::Value::string(message), {}},
                              json::Member{"expected_bot", json::Value::string(bot), {}}});
}

// The audience's kind and its (id, name) bots; nothing when unreadable.
std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> audience_of(
    const json::Value& answer) {
  const auto* o = bot_rows::answer_object(answer);
  if (o == nullptr) return std::nullopt;
  auto kind = text_members(*o, {"kind"});
  const auto* bots = o->find("bots");
  if (!kind || bots == nullptr || !bots->is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& b : bots->items()) {
    if (!b.is_object()) return std::nullopt;
    auto fields = text_members(b, {"id", "name"});
    // One unreadable bot makes the whole audience unreadable. Were it merely dropped, a direct
    // message with two other bots would seem to have one, and that one would be chosen.
    if (!fields) return std::nullopt;
    out.emplace_back(std::move((*fields)[0]), std::move((*fields)[1]));
  }
  return std::pair{std::move((*kind)[0]), std::move(out)};
}

// An ask's answer for a message sent again whose first sending started a
// reply: the resend is answered as that sending was.
bool resent_to_the_reply_it_started(const json::Value& answer) {
  const auto* o = bot_rows::answer_object(answer);
  if (o == nullptr) return false;
  const auto* resent = o->find("resent");
  const auto* started = o->find("started");
  // Both members must be present and be the boolean true. Anything else counts as no, and
  // send_message then reports "folded" instead of "started".
  return resent != nullptr && resent->is_bool() && resent->as_bool() && started != nullptr && started->is_bool() &&
         started->as_bool();
}

// One failure in two forms: ask_bot returns `reply` as its whole answer, while send_message puts
// `text` into the body that also reports the stored message.
struct ReplyStartFailure {
  http::Response reply;
  std::string text;
};

// The claimed turn's reply started in a task of its own; or, when it
// cannot start, the turn settled failed and the answer that says so.
boost::asio::awaitable<std::expected<void, ReplyStartFailure>> start_bot_reply(
    request::RequestSession session, bot_rows::ClaimedTurn turn, tool_kit::ServiceContext caller_context) {
  const std::string id = turn.turn;
  auto caller = bot_rows::make_reply_caller(caller_context);
  // The session is lent here, not moved, as both outcomes still need it: a failure finishes it
  // below, a success moves it into the reply task.
  auto preparing = bot_turn::prepare_reply(session, turn, caller_context, caller);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    (void)request::finish_request_session(std::move(session));
    // The error also carries the outcome of settling the turn. If settling failed too, the answer
    // is a 502 with the settlement's error in place of the start error, and without the turn
    // header, since the turn is not known to be recorded as failed.
    const auto& settled = prepared.error().settled;
    if (!settled)
      co_return std::unexpected(
          ReplyStartFailure{http::Response::text(502, settled.error().text), settled.error().text});
    // A start that failed is no success: the web app reads the failed turn
    // through the header.
    std::string text = std::move(prepared.error().text);
    auto refused = http_door::api_error_response(400, web_api::kReplyNotStarted, text);
    if (valid_header_value(id)) refused.headers.set(kTurnHeader, id);
    co_return std::unexpected(ReplyStartFailure{std::move(refused), std::move(text)});
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // The session, turn and caller are moved in because this coroutine ends while the reply still
  // runs. After this they are moved-from here, and finishing the session is no longer the
  // request's business.
  bot_turn::ReplyTaskInputs inputs{
      std::move(session),         std::move(turn),   bot_turn::reply_model_request(*prepared),
      prepared->connection.model, std::move(caller), std::nullopt};
  (void)bot_turn::start_reply_task(executor, std::move(inputs));
  co_return std::expected<void, ReplyStartFailure>{};
}

}  // namespace

std::expected<AskBody, std::string> decode_ask_body(const json::Value& body) {
  // The order of names here is the order of `fields` below, so 2 is the context and 3 the key;
  // `false` marks a member that may be missing. Fields are checked in turn and the first fault is
  // the one reported.
  static const json::RecordShape kShape{
      "struct AskBody", {{"name"}, {"body"}, {"context", false}, {"key", false}}, true};
  auto fields = web_api::body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  AskBody out;
  auto name = web_api::required_text((*fields)[0], "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto text = web_api::required_text((*fields)[1], "body");
  if (!text) return std::unexpected(std::move(text.error()));
  out.name = std::move(*name);
  out.body = std::move(*text);
  // The pointer is null when the member is missing, so it is tested before it is read. A context
  // such as a string or a list is refused with the type error for a map.
  if (const auto* context = (*fields)[2]; context != nullptr && !context->is_null()) {
    if (!context->is_object()) return std::unexpected(json::invalid_type(json::unexpected_value(*context), "a map"));
    out.context = *context;
  }
  auto key = web_api::optional_text((*fields)[3], "key");
  if (!key) return std::unexpected(std::move(key.error()));
  out.key = std::move(*key);
  return out;
}

std::expected<SendBody, std::string> decode_send_body(const json::Value& body) {
  // `as` comes second here though it is optional, so the indices below are 1 for `as`, 2 for
  // `channel` and 3 for `key`. Reordering the shape alone would put one member's text into
  // another.
  static const json::RecordShape kShape{"struct SendBody", {{"body"}, {"as", false}, {"channel"}, {"key"}}, true};
  auto fields = web_api::body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  SendBody out;
  auto text = web_api::required_text((*fields)[0], "body");
  if (!text) return std::unexpected(std::move(text.error()));
  auto as = web_api::optional_text((*fields)[1], "as");
  if (!as) return std::unexpected(std::move(as.error()));
  auto channel = web_api::required_text((*fields)[2], "channel");
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto key = web_api::required_text((*fields)[3], "key");
  if (!key) return std::unexpected(std::move(key.error()));
  out.body = std::move(*text);
  out.as = std::move(*as);
  out.channel = std::move(*channel);
  out.key = std::move(*key);
  return out;
}

std::expected<StopBody, std::string> decode_stop_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct StopBody", {{"name"}, {"channel", false}}, true};
  auto fields = web_api::body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  StopBody out;
  auto name = web_api::required_text((*fields)[0], "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto channel = web_api::optional_text((*fields)[1], "channel");
  if (!channel) return std::unexpected(std::move(channel.error()));
  out.name = std::move(*name);
  out.channel = std::move(*channel);
  return out;
}

http::Response turn_started_reply(std::string_view turn) {
  auto reply = http::Response::empty(204);
  // An id that cannot stand in a header still gives 204: the question was taken, and only the
  // pointer to its turn is missing.
  if (valid_header_value(turn)) reply.headers.set(kTurnHeader, std::string(turn));
  return reply;
}

boost::asio::awaitable<http::Response> ask_bot(const http_door::DoorState& state, sealing::UserSession user,
                                               http::HeaderMap headers, AskBody body) {
  const std::string name(text::trim_unicode(body.name));
  const std::string message(text::trim_unicode(body.body));
  // Both limits count bytes after trimming: 3000 characters of three bytes each make 9000 and are
  // refused.
  if (name.empty() || name.size() > 64 || message.empty() || message.size() > 8000) {
    co_return bad_path(kSendNameAndMessage);
  }
  // The key is optional here, but one that is given must be well formed; it is never silently
  // dropped.
  if (body.key && !key_is_valid(*body.key)) co_return bad_path(kAskKeyChecks);
  auto admitted = co_await http_door::authenticate_door_request(state, user, headers);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  auto args = bot_rows::bot_ask_args(name, message, "ui", body.context, std::nullopt, false, body.key);
  auto asked =
      co_await bot_rows::call_bot_row_function_telling(session, bot_turn::kBotAskSql, std::move(args), nullptr);
  if (!asked) {
    // The session is finished before either answer is built, because the refusal for an
    // unreachable database also says whether that finish was confirmed.
    const bool confirmed = request::finish_request_session(std::move(session)).has_value();
    if (asked.error().database_away) co_return web_api::database_away_refusal(confirmed).response();
    co_return web_api::turn_refusal_of(asked.error().text).response();
  }
  auto refusal = bot_rows::reply_refusal_from_json(*asked);
  // Two layers are tested. An outer error means the answer could not be read, an inner value is
  // the reason the bot refused, and only a readable answer with no inner value goes on. Both bad
  // cases end as a 400 with their text.
  if (!refusal || *refusal) {
    const std::string reason = refusal ? std::move(**refusal) : std::move(refusal.error());
    auto ended = request::finish_request_session(std::move(session));
    // If the session cannot be finished, it is unknown what the refused ask left behind. A plain
    // 400 would invite a retry, so the answer is a 500 that asks for a look at the effects first.
    if (!ended) {
      error_refusal_uncertain(ended.error().text());
      co_return http_door::api_error_response(500, "io_error", kRefusalUncertain);
    }
    co_return bad_path(reason);
  }
  // The question joined a turn that already exists, so no reply is started here and the caller
  // gets that turn's id. This must come before the claim is read, as a folded answer is not a
  // claimed turn.
  if (auto folded = bot_rows::ask_outcome_from_json(*asked)) {
    (void)request::finish_request_session(std::move(session));
    co_return turn_started_reply(std::get<bot_rows::FoldedOutcome>(*folded).turn);
  }
  auto claimed = bot_rows::claimed_turn_from_json(*asked);
  if (!claimed) {
    (void)request::finish_request_session(std::move(session));
    co_return bad_path(claimed.error());
  }
  // Copied now because `claimed` is moved away in the next statement and the id is still needed
  // for the answer.
  const std::string id = claimed->turn;
  auto started =
      co_await start_bot_reply(std::move(session), std::move(*claimed), web_reply_context(state, user, headers));
  if (!started) co_return std::move(started.error().reply);
  co_return turn_started_reply(id);
}

std::optional<std::size_t> choose_responder(std::string_view kind, std::string_view body, std::string_view author,
                                            const std::vector<std::pair<std::string, std::string>>& bots) {
  // The scan goes on after the first candidate to make sure it is the only one. With bots a and b
  // and author a the result is index 1; with the same bots and a user as author there are two
  // candidates, and nobody answers.
  if (kind == "dm") {
    std::optional<std::size_t> only;
    for (std::size_t i = 0; i < bots.size(); ++i) {
      if (bots[i].first == author) continue;
      if (only) return std::nullopt;
      only = i;
    }
    return only;
  }
  if (kind != "channel") return std::nullopt;
  const auto text = text::trim_unicode(body);
  // The author is skipped before mentions are looked at. For bots Ada and Bo, a message by Ada
  // that mentions both gives index 1. The index points into `bots`, so the caller must use it on
  // the same list.
  for (std::size_t i = 0; i < bots.size(); ++i) {
    if (bots[i].first != author && text::mentions_name(text, bots[i].second)) return i;
  }
  return std::nullopt;
}

boost::asio::awaitable<http::Response> send_message(const http_door::DoorState& state, sealing::UserSession user,
                                                    http::HeaderMap headers, SendBody body) {
  const std::string text(text::trim_unicode(body.body));
  // Unlike the ask, the length is counted in code points, so 3000 characters of three bytes each
  // pass, and the key is required. `as` may name only a bot or a user record.
  if (!record_of(body.channel, {"channel"}) || (body.as && !record_of(*body.as, {"bot", "user"})) || text.empty() ||
      text::code_point_count(text) > 8000 || !key_is_valid(body.key)) {
    co_return bad_path(kSendChecks);
  }
  auto admitted = co_await http_door::authenticate_door_request(state, user, headers);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);

  auto stored =
      co_await bot_rows::call_bot_row_function_telling(session, kMessageSendSql, send_args(body, text), nullptr);
  if (!stored) {
    const bool confirmed = request::finish_request_session(std::move(session)).has_value();
    if (stored.error().database_away) co_return web_api::database_away_refusal(confirmed).response();
    co_return web_api::turn_refusal_of(stored.error().text).response();
  }
  auto fields = text_members(*stored, {"id", "channel", "author"});
  // The answer has to be a message record in the very conversation asked for, with a user or bot
  // as author. If not, storing cannot be confirmed and nothing is routed, since a reply might go
  // to the wrong place.
  if (!fields || !record_of((*fields)[0], {"channel_message"}) || !same_record((*fields)[1], body.channel) ||
      !record_of((*fields)[2], {"user", "bot"})) {
    (void)request::finish_request_session(std::move(session));
    co_return http_door::api_error_response(500, "io_error", kStoreUnconfirmed);
  }
  const StoredMessage message{std::move((*fields)[0]), body.channel, std::move((*fields)[2])};

  // From here on the message is stored, so a failed call is no longer a refusal of the request.
  // Each exit below reports the message id together with how the routing went.
  auto read = co_await bot_rows::call_bot_row_function(session, kAudienceSql, channel_args(body.channel), nullptr);
  // A failed call and an unreadable answer both become an empty audience and are reported with the
  // same text.
  auto audience = read ? audience_of(*read) : std::nullopt;
  if (!audience) {
    co_return finish_routing_reply(std::move(session), message, "failed", std::string(kAudienceUnreadable),
                                   std::nullopt);
  }
  // The author is taken from the stored row, not from `as`, so the rule that a bot does not answer
  // itself rests on what the database recorded.
  const auto chosen = choose_responder(audience->first, text, message.author, audience->second);
  if (!chosen) co_return finish_routing_reply(std::move(session), message, "none", std::nullopt, std::nullopt);
  // These are references into `audience`, which must stay unchanged until the ask's arguments are
  // built.
  const auto& [bot_id, bot_name] = audience->second[*chosen];

  // The delivery key goes with the ask: a message sent again with it is
  // answered with the reply that took it, and routed only if none did.
  auto args = bot_rows::bot_ask_args(bot_name, text, "ui", ask_context(body.channel, message.id, bot_id), std::nullopt,
                                     false, body.key);
  auto asked = co_await bot_rows::call_bot_row_function(session, bot_turn::kBotAskSql, std::move(args), nullptr);
  if (!asked) {
    co_return finish_routing_reply(std::move(session), message, "failed",
                                   web_api::turn_refusal_of(asked.error()).message, std::nullopt);
  }
  auto refusal = bot_rows::reply_refusal_from_json(*asked);
  if (!refusal) co_return finish_routing_reply(std::move(session), message, "failed", refusal.error(), std::nullopt);
  if (*refusal) co_return finish_routing_reply(std::move(session), message, "failed", **refusal, std::nullopt);
  // Without a new claim the turn belongs to an earlier ask. A resend whose first sending started
  // the reply is told "started" again, so a sender that lost the first answer sees the same
  // result; otherwise the message is reported as "folded".
  if (auto folded = bot_rows::ask_outcome_from_json(*asked)) {
    co_return finish_routing_reply(std::move(session), message,
                                   resent_to_the_reply_it_started(*asked) ? "started" : "folded", std::nullopt,
                                   std::get<bot_rows::FoldedOutcome>(*folded).turn);
  }
  auto claimed = bot_rows::claimed_turn_from_json(*asked);
  if (!claimed) co_return finish_routing_reply(std::move(session), message, "failed", claimed.error(), std::nullopt);
  const std::string id = claimed->turn;
  auto started =
      co_await start_bot_reply(std::move(session), std::move(*claimed), web_reply_context(state, user, headers));
  // start_bot_reply took the session whichever way it ended, so the body is built directly here;
  // finish_routing_reply would need a session this coroutine no longer has. The failed turn's id
  // goes along in the body, and the status and header prepared for ask_bot are dropped.
  if (!started) co_return turn_message_body(message, "failed", started.error().text, id);
  co_return turn_message_body(message, "started", std::nullopt, id);
}

boost::asio::awaitable<http::Response> stop_bot(const http_door::DoorState& state, sealing::UserSession user,
                                                http::HeaderMap headers, StopBody body) {
  const std::string name(text::trim_unicode(body.name));
  // The channel is optional, but one that is given must be a channel record; a malformed one is
  // refused, not ignored, as ignoring it would change which reply the stop applies to.
  if (name.empty() || name.size() > 64 || (body.channel && !record_of(*body.channel, {"channel"}))) {
    co_return bad_path(kNameTheBotToStop);
  }
  auto admitted = co_await http_door::authenticate_door_request(state, user, headers);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  auto stopped =
      co_await bot_rows::call_bot_row_function_telling(session, kBotStopSql, stop_args(name, body.channel), nullptr);
  // Finished once for success and failure alike, and before the running reply is signalled, so the
  // stop's database work is over when the signal goes out.
  const bool confirmed = request::finish_request_session(std::move(session)).has_value();
  if (!stopped && stopped.error().database_away) co_return web_api::database_away_refusal(confirmed).response();
  if (!stopped) co_return web_api::stop_refusal_of(stopped.error().text).response();
  // The database names the turn it stopped, and that id is used to signal the reply. An answer
  // without a turn signals nothing and still gives 204, so a caller cannot tell the two apart.
  if (const auto* answer = bot_rows::answer_object(*stopped)) {
    if (auto turn = bot_rows::json_text_member(*answer, "turn")) (void)bot_rows::signal_stop(*turn);
  }
  co_return http::Response::empty(204);
}

// The paths are relative to where the router is mounted. User, headers and body are moved into the
// handlers' by-value parameters and so live in the coroutine frame; `door` stays a reference, so
// the door state has to outlive each request that runs on it.
void add_ask_and_stop_routes(http::Router& router, const std::shared_ptr<const http_door::DoorState>& state) {
  web_api::post_json_route<AskBody>(
      router, "/ask", state, decode_ask_body,
      [](const http_door::DoorState& door, sealing::UserSession user, http::HeaderMap headers, AskBody body) {
        return ask_bot(door, std::move(user), std::move(headers), std::move(body));
      });
  web_api::post_json_route<SendBody>(
      router, "/send", state, decode_send_body,
      [](const http_door::DoorState& door, sealing::UserSession user, http::HeaderMap headers, SendBody body) {
        return send_message(door, std::move(user), std::move(headers), std::move(body));
      });
  web_api::post_json_route<StopBody>(
      router, "/stop", state, decode_stop_body,
      [](const http_door::DoorState& door, sealing::UserSession user, http::HeaderMap headers, StopBody body) {
        return stop_bot(door, std::move(user), std::move(headers), std::move(body));
      });
}

}  // namespace kavro::bots_api
