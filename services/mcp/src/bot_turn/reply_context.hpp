#pragma once
// What a bot's model is given for one reply: the system text (who the bot
// is, what it may do, its Cortex cards), the conversation as model
// messages, the tools it is offered (exactly those run_bot_tool_call
// runs) and the provider connection, model and limits of the module's
// "agents.reply" feature. Built afresh before every model call of a reply;
// nothing is cached, and nothing is shortened to fit a limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/model_call/model_request.hpp"
#include "ai/provider/embedding_space.hpp"
#include "bot_rows/turn_records.hpp"
#include "dispatch/module_declarations.hpp"
#include "json/value.hpp"
#include "limit_settings/ai_runtime_limits.hpp"
#include "request/request_session.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::bot_turn {

inline constexpr std::string_view kReplyFeature = "agents.reply";
// Whatever the Instructions size says, a system text never grows past this
// many characters.
inline constexpr std::size_t kSystemTextMax = 500000;
// An outbound tool's description keeps at most this many characters.
inline constexpr std::size_t kOutboundDescriptionMax = 512;

inline constexpr std::string_view kRepliesNotConfigured =
    "Agent replies are not configured. In Settings → AI Providers, add a provider and select it for Agent replies.";
inline constexpr std::string_view kRepliesConnectionMissing =
    "The connection selected for Agent replies is not in this module. In Settings → AI Providers, select a provider "
    "for Agent replies.";
inline constexpr std::string_view kRepliesNeedAnthropic =
    "Agent replies need an Anthropic Opus, Sonnet, or Haiku model. Select one in Settings → AI Providers.";
inline constexpr std::string_view kNoUserMessage = "The reply has no user message.";
inline constexpr std::string_view kInstructionsSizeExceeded =
    "The reply context exceeds Instructions size in Settings → Bots. Reduce the selected context or raise the limit; "
    "no context was discarded.";
inline constexpr std::string_view kSystemTextMaxExceeded =
    "The reply context exceeds the system prompt maximum; no context was discarded.";

inline constexpr std::string_view kFailedBeforeStart = "The reply failed before it could start.";

// Of the reasons a reply could not be prepared, those its asker can act on
// (the Settings page to open): the reason itself when it is one of them,
// else empty (it stays in the log).
[[nodiscard]] std::string_view actionable_start_reason(std::string_view reason);

// The reply being prepared.
struct ReplyRequest {
  std::string bot_name;
  std::string folder;                // the bot's folder under bots/; empty: no Cortex section
  std::string readme;                // what the bot is for
  std::vector<json::Value> history;  // the channel's rows, newest first
  bool tools_enabled = false;
  bool heartbeat = false;   // stands when the turn row gives no flag
  std::string user_record;  // the person the bot answers ("user:…")
  std::string turn;         // the turn's record id
};

// A claimed turn as a reply request: the folder is the turn's key, tools are
// enabled while its tool budget is above 0, the person is its actor.
[[nodiscard]] ReplyRequest reply_request_of(const bot_rows::ClaimedTurn& turn);

struct ReplyContext {
  std::string system;
  std::vector<json::Value> messages;            // {"role", "content"}
  std::optional<json::Value> tools;             // absent: tools are disabled for this reply
  ai::provider::ResolvedConnection connection;  // anthropic, a supported model, its credential
  limit_settings::AiRuntimeLimits limits;
};

// The first model request of the reply: the connection's endpoint, model and
// credential, the context's system text, messages and tools, and the agent
// reply time limit. No prompt-cache marker is set.
[[nodiscard]] ai::model_call::ModelRequest reply_model_request(const ReplyContext& context);

// The reply's module (the session's), read with the rights of the person the
// session admitted. Fails with the first failing step's text: the Bots
// settings, a Cortex card, the tool catalogue, kInstructionsSizeExceeded,
// kRepliesNotConfigured, kRepliesConnectionMissing, a connection's own
// failure, kRepliesNeedAnthropic,
// kNoUserMessage, the AI settings, kSystemTextMaxExceeded.
// `request` and `session` are borrowed until the build ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ReplyContext, std::string>> build_reply_context(
    const ReplyRequest& request, const request::RequestSession& session, tool_kit::ServiceContext context);

enum class ReplyToolMode {
  kModuleTools,  // the module's tools are offered by name (1 to 80 of them)
  kFindTools,    // none, or too many: found with find_tools and run with use_tool
  kDisabled,     // no tools at all
};

struct ReplyCortex {
  std::string own_folder;  // "bots/<folder>/cortex/"
  std::string own_card;
  std::string module_card;
};

// The system text, or kInstructionsSizeExceeded when it has more characters
// than `instructions_chars` (exactly as many pass).
[[nodiscard]] std::expected<std::string, std::string> reply_system_text(std::string_view bot_name,
                                                                        std::string_view readme,
                                                                        const std::optional<ReplyCortex>& cortex,
                                                                        std::uint64_t instructions_chars,
                                                                        ReplyToolMode mode, bool outbound);

// The models agent replies run on, whole name, byte for byte.
[[nodiscard]] bool is_supported_reply_model(std::string_view model);

// The published schema of the built-in tool a handler names, else the
// declared one; either way without a "module" argument, which the reply
// supplies itself.
[[nodiscard]] json::Value model_input_schema(const dispatch::ToolDeclaration& declaration);

// The model definitions of the declared tools ({name, description,
// input_schema}, in that order), sorted by name; find_tools and use_tool
// are never redeclared.
[[nodiscard]] std::vector<json::Value> module_tool_definitions(
    const std::vector<dispatch::ToolDeclaration>& declarations);

// Outbound definitions named like a module or local tool (or not named by a
// text) are dropped; the rest join the module list, or the local list when
// the module list would then hold more than 80.
void merge_outbound_tool_definitions(std::vector<json::Value>& module_list, std::vector<json::Value>& local_list,
                                     std::vector<json::Value> outbound);

}  // namespace kavro::bot_turn
