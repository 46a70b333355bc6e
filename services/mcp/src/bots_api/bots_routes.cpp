#include "bots_api/bots_routes.hpp"

#include <cctype>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "bot_turn/bot_ask.hpp"
#include "bot_turn/reply_task.hpp"
#include "bot_turn/rows.hpp"
#include "bot_turn/settlement.hpp"
#include "bot_turn/turn_records.hpp"
#include "bots_api/approve.hpp"
#include "json/reader_texts.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"
#include "tools/reply_context.hpp"
#include "web_api/json_route.hpp"

namespace kavro::bots_api {
namespace {

constexpr std::string_view kBotStopSql = "RETURN fn::bot_stop($args);";
constexpr std::string_view kTurnHeader = "kavro-turn";

http::Response bad_path(std::string_view text) { return http_door::api_error_response(400, http_door::kBadPath, text); }

bool valid_header_value(std::string_view text) {
  for (const unsigned char c : text) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// Outside the coroutines: g++ 12 cannot build an initializer list of fields in one.
void warn_ask_not_prepared(const std::string& error) {
  log::warn(bot_turn::kBotsApiTarget, "bot reply preparation failed", {{"error", error}});
}
void error_refusal_uncertain(const std::string& error) {
  log::error(bot_turn::kBotsApiTarget, "module refusal completion is uncertain", {{"error", error}});
}

json::Value stop_args(const std::string& name, const std::optional<std::string>& channel) {
  std::vector<json::Member> members{{"name", json::Value::string(name), {}}};
  if (channel) members.push_back({"channel", json::Value::string(*channel), {}});
  return json::Value::object(std::move(members));
}

bool is_channel_id(std::string_view text) {
  constexpr std::string_view prefix = "channel:";
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
  for (const unsigned char c : text.substr(prefix.size())) {
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

// The turn claimed, its reply started; or the answer of a start that
// failed after the turn was settled.
boost::asio::awaitable<http::Response> start_bot_reply(session::RequestSession session, bot_turn::ClaimedTurn turn,
                                                       tools::ServiceContext caller_context) {
  const std::string id = turn.turn;
  auto caller = bot_turn::make_reply_caller(caller_context);
  auto prepared = co_await tools::build_reply_context(tools::reply_request_of(turn), session, caller_context);
  if (!prepared) {
    warn_ask_not_prepared(prepared.error());
    auto settled = co_await bot_turn::settle_reply(session, turn, "", "failed", "", caller, std::nullopt);
    (void)session::finish_request_session(std::move(session));
    if (!settled) co_return http::Response::text(502, settled.error());
    // A start that failed is no success: the web app reads the failed turn
    // through the header.
    auto refused = bad_path(kFailedBeforeStart);
    if (valid_header_value(id)) refused.headers.set(kTurnHeader, id);
    co_return refused;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  bot_turn::ReplyTaskInputs inputs{std::move(session), std::move(turn), tools::reply_model_request(*prepared),
                                   prepared->connection.model, std::move(caller), std::nullopt};
  (void)bot_turn::start_reply_task(executor, std::move(inputs));
  co_return turn_started_reply(id);
}

}  // namespace

std::expected<AskBody, std::string> decode_ask_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct AskBody", {{"name"}, {"body"}, {"context", false}}, true};
  auto fields = web_api::body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  AskBody out;
  auto name = web_api::required_text((*fields)[0], "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto text = web_api::required_text((*fields)[1], "body");
  if (!text) return std::unexpected(std::move(text.error()));
  out.name = std::move(*name);
  out.body = std::move(*text);
  if (const auto* context = (*fields)[2]; context != nullptr && !context->is_null()) {
    if (!context->is_object()) return std::unexpected(json::invalid_type(json::unexpected_value(*context), "a map"));
    out.context = *context;
  }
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
  if (valid_header_value(turn)) reply.headers.set(kTurnHeader, std::string(turn));
  return reply;
}

boost::asio::awaitable<http::Response> ask_bot(const http_door::DoorState& state, sealing::UserSession user,
                                               http::HeaderMap headers, AskBody body) {
  const std::string name(text::trim_unicode(body.name));
  const std::string message(text::trim_unicode(body.body));
  if (name.empty() || name.size() > 64 || message.empty() || message.size() > 8000) {
    co_return bad_path(kSendNameAndMessage);
  }
  auto admitted = co_await http_door::authenticate_door_request(state, user, headers);
  if (!admitted) co_return std::move(admitted.error());
  session::RequestSession session = std::move(*admitted);
  auto args = bot_turn::bot_ask_args(name, message, "ui", body.context, std::nullopt, false);
  auto asked = co_await bot_turn::call_bot_row_function(session, bot_turn::kBotAskSql, std::move(args), nullptr);
  if (!asked) {
    (void)session::finish_request_session(std::move(session));
    co_return bad_path(bot_turn::reply_error_text(asked.error()));
  }
  auto refusal = bot_turn::reply_refusal_from_json(*asked);
  if (!refusal || *refusal) {
    const std::string reason = refusal ? std::move(**refusal) : std::move(refusal.error());
    auto ended = session::finish_request_session(std::move(session));
    if (!ended) {
      error_refusal_uncertain(ended.error().text());
      co_return http_door::api_error_response(500, "io_error", kRefusalUncertain);
    }
    co_return bad_path(reason);
  }
  if (auto folded = bot_turn::ask_outcome_from_json(*asked)) {
    (void)session::finish_request_session(std::move(session));
    co_return turn_started_reply(std::get<bot_turn::FoldedOutcome>(*folded).turn);
  }
  auto claimed = bot_turn::claimed_turn_from_json(*asked);
  if (!claimed) {
    (void)session::finish_request_session(std::move(session));
    co_return bad_path(claimed.error());
  }
  auto starting = start_bot_reply(std::move(session), std::move(*claimed), web_reply_context(state, user, headers));
  co_return co_await std::move(starting);
}

boost::asio::awaitable<http::Response> stop_bot(const http_door::DoorState& state, sealing::UserSession user,
                                                http::HeaderMap headers, StopBody body) {
  const std::string name(text::trim_unicode(body.name));
  if (name.empty() || name.size() > 64 || (body.channel && !is_channel_id(*body.channel))) {
    co_return bad_path(kNameTheBotToStop);
  }
  auto admitted = co_await http_door::authenticate_door_request(state, user, headers);
  if (!admitted) co_return std::move(admitted.error());
  session::RequestSession session = std::move(*admitted);
  auto stopped = co_await bot_turn::call_bot_row_function(session, kBotStopSql, stop_args(name, body.channel), nullptr);
  (void)session::finish_request_session(std::move(session));
  if (!stopped) co_return bad_path(bot_turn::reply_error_text(stopped.error()));
  if (const auto* answer = bot_turn::answer_object(*stopped)) {
    if (auto turn = bot_turn::json_text_member(*answer, "turn")) (void)bot_turn::signal_stop(*turn);
  }
  co_return http::Response::empty(204);
}

void add_ask_and_stop_routes(http::Router& router, const std::shared_ptr<const http_door::DoorState>& state) {
  web_api::post_json_route<AskBody>(router, "/ask", state, decode_ask_body,
                                    [](const http_door::DoorState& door, sealing::UserSession user,
                                       http::HeaderMap headers, AskBody body) {
                                      return ask_bot(door, std::move(user), std::move(headers), std::move(body));
                                    });
  web_api::post_json_route<StopBody>(router, "/stop", state, decode_stop_body,
                                     [](const http_door::DoorState& door, sealing::UserSession user,
                                        http::HeaderMap headers, StopBody body) {
                                       return stop_bot(door, std::move(user), std::move(headers), std::move(body));
                                     });
}

}  // namespace kavro::bots_api
