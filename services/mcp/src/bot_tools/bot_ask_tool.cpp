/*
 * Checks and trims a question for a bot, then runs it as an audited call that waits for the bot's
 * answer. bot_ask_handler refuses bad lengths before the audited call begins, takes the audit
 * inputs and module from the checked arguments, and only then moves those arguments into the body.
 * bot_ask_body turns them into a bot_turn request and awaits run_bot_ask.
 */
#include "bot_tools/bot_ask_tool.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "audit/audited_call.hpp"
#include "bot_turn/bot_ask.hpp"
#include "json/reader.hpp"
#include "text/utf8.hpp"
#include "tool_kit/record_parse.hpp"

namespace kavro::bot_tools {

namespace {

using njson = nlohmann::json;

// Built from the trimmed arguments. An absent context is written as null, so all four members are
// present on every call.
njson bot_ask_audit_inputs(const tool_kit::BotAskArgs& args) {
  njson inputs = njson::object();
  inputs["module"] = args.module;
  inputs["name"] = args.name;
  inputs["body"] = args.body;
  inputs["context"] = args.context ? *args.context : njson(nullptr);
  return inputs;
}

// The context is an object the argument reader already accepted, so it
// always reads back.
std::optional<json::Value> context_value(const std::optional<njson>& context) {
  // An absent context and an explicit JSON null mean the same to the turn: none.
  if (!context || context->is_null()) return std::nullopt;
  // The two JSON libraries share no value type, so the context crosses from one to the other as
  // text.
  auto read = json::read(context->dump());
  if (!read) return std::nullopt;
  return std::move(*read);
}

// `args` and `context` are taken by value so that the coroutine frame owns them while the turn is
// awaited; `session` stays the caller's and must outlive it.
boost::asio::awaitable<audit::ToolResult> bot_ask_body(tool_kit::BotAskArgs args, tool_kit::ServiceContext context,
                                                       request::RequestSession& session) {
  bot_turn::BotAskRequest request{std::move(args.name), std::move(args.body), context_value(args.context)};
  auto calling_turn = context.calling_turn;
  auto caller = bot_rows::make_reply_caller(context);
  auto asking = bot_turn::run_bot_ask(std::move(request), session, std::move(caller), std::move(calling_turn));
  auto asked = co_await std::move(asking);
  co_return asked;
}

}  // namespace

std::optional<tool_kit::BotAskArgs> checked_bot_ask_args(tool_kit::BotAskArgs args) {
  args.name = std::string(text::trim_unicode(args.name));
  args.body = std::string(text::trim_unicode(args.body));
  // Sizes are bytes, taken after trimming: a body of 8000 ASCII letters with a trailing newline
  // passes, while a name of 22 three-byte characters is 66 bytes and does not.
  if (args.name.empty() || args.name.size() > 64 || args.body.empty() || args.body.size() > 8000) return std::nullopt;
  return args;
}

audit::BoxedCall bot_ask_handler(tool_kit::ServiceContext context, tool_kit::BotAskArgs args) {
  auto checked = checked_bot_ask_args(std::move(args));
  if (!checked) co_return std::unexpected(std::string(kBotAskLengths));
  // The inputs and module must be copied before `checked` is moved into the closure below.
  njson inputs = bot_ask_audit_inputs(*checked);
  std::string module = checked->module;
  // Mutable because running it moves `args` out, so the body can be run once.
  audit::ToolBody body = [args = std::move(*checked), context](request::RequestSession& s) mutable {
    return bot_ask_body(std::move(args), context, s);
  };
  audit::AuditedCall call{kBotAskTool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

void register_bot_ask_tool(audit::InProcessTools& table) {
  table.insert(audit::in_process_route<tool_kit::BotAskArgs>(
      kBotAskTool, &tool_kit::parse_record<tool_kit::BotAskArgs, &tool_kit::deserialize_bot_ask_args>,
      &bot_ask_handler));
}

}  // namespace kavro::bot_tools
