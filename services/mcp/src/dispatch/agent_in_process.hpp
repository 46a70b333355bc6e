#pragma once
// Running a bot reply's work in process as the person the bot answers: the
// tool calls of the reply's model (run, refused as a result text, or parked
// for the person's approval), the run of a call the person approved, and
// the readmission of the reply's caller to the reply's module.
//
// A bot's tool call never aborts its reply: every failure is a result text
// the model reads.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/tool_admission.hpp"
#include "request/request_session.hpp"
#include "tool_kit/catalogue_args.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::dispatch {

using audit::AdmitCaller;
using audit::readmit_reply_caller;
using audit::tool_call_admission;

// Model-visible names of outbound MCP tools: "mcp__<connection>__<tool>".
inline constexpr std::string_view kOutboundToolPrefix = "mcp__";
inline constexpr std::string_view kInvalidNativeApproval = "query: invalid native approval";
inline constexpr std::string_view kApprovalModuleRequired = "query: module is required";

// One tool use the reply's model asked for.
struct BotToolRequest {
  std::string name;                  // as the model wrote it
  nlohmann::json input;              // as the model wrote it
  std::string module;                // the module the bot answers in
  tool_kit::ServiceContext context;  // the reply's caller
  std::string turn;                  // the turn's record id, for outbound calls
  bool heartbeat = false;            // stands when the turn row gives no flag
  std::string bot;                   // the bot whose reply calls: its outbound connections
};

// A call parked until the person decides. `native` only for query, whose
// `args` then hold only "sql" while the module travels beside them; else
// `args` are the arguments the declared tool will receive.
struct PendingToolCall {
  std::string module;
  std::string tool;
  nlohmann::json args = nlohmann::json::object();
  bool native = false;

  friend bool operator==(const PendingToolCall&, const PendingToolCall&) = default;
};

// The text the model reads as the tool's result, success or failure alike.
struct BotToolDone {
  std::string text;

  friend bool operator==(const BotToolDone&, const BotToolDone&) = default;
};

using BotToolOutcome = std::variant<BotToolDone, PendingToolCall>;

// Routes by name, byte for byte: "mcp__…" to the bot's outbound
// connections (bot_mcp::call_connection_tool, as the reply's caller); "query", "use_tool" and "find_tools" to those
// tools (the last one never asks); any other name is a tool of the reply's module, called like use_tool with the input
// as its arguments ({} unless an object). A declared tool with consent "ask" and no standing approval, and a query
// without a native one, come back parked; nothing has run.
[[nodiscard]] boost::asio::awaitable<BotToolOutcome> run_bot_tool_call(BotToolRequest request);

// use_tool for a bot: module required (trimmed), the name checked, the
// caller admitted to the module and the tool resolved there, the approval
// receipt read for consent "ask" (fn::tool_is_always_allowed; only true
// allows), the session ended, then run_use_tool or parked.
[[nodiscard]] boost::asio::awaitable<BotToolOutcome> run_bot_use_tool(tool_kit::UseToolArgs call,
                                                                      tool_kit::ServiceContext context);

// Runs a call a person approved, without asking again: a native one as the
// audited query on its module (kInvalidNativeApproval when it is not
// query or its args name a module, kApprovalModuleRequired without a
// module), any other through run_use_tool. The result or failure text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_bot_query_tool(
    PendingToolCall call, tool_kit::ServiceContext context);

}  // namespace kavro::dispatch
