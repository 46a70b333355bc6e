#pragma once
// The arguments of the bot tools: asking a live bot, archiving and
// restoring bots, and listing or removing a module's outbound MCP
// connections.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>  // complete type: a member holds a json value

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

struct BotAskArgs {
  std::string module;
  std::string name;
  std::string body;
  std::optional<nlohmann::json> context;  // an object, opaque to the reader
};
struct ArchiveBotArgs {
  std::string module;
  std::string name;
};
struct RestoreBotArgs {
  std::string module;
  std::string name;
  std::optional<std::string> new_name;
};
struct BotMcpBotArgs {
  std::string module;
  std::optional<std::string> bot;
};
struct BotMcpNamedArgs {
  std::string module;
  std::string name;
  std::optional<std::string> bot;
};

extern const RecordSpec kBotAskArgs;
extern const RecordSpec kArchiveBotArgs;
extern const RecordSpec kRestoreBotArgs;
extern const RecordSpec kBotMcpBotArgs;
extern const RecordSpec kBotMcpNamedArgs;

// Each fails with the reader's text.
[[nodiscard]] std::expected<BotAskArgs, std::string> deserialize_bot_ask_args(const nlohmann::json& v);
[[nodiscard]] std::expected<ArchiveBotArgs, std::string> deserialize_archive_bot_args(const nlohmann::json& v);
[[nodiscard]] std::expected<RestoreBotArgs, std::string> deserialize_restore_bot_args(const nlohmann::json& v);
[[nodiscard]] std::expected<BotMcpBotArgs, std::string> deserialize_bot_mcp_bot_args(const nlohmann::json& v);
[[nodiscard]] std::expected<BotMcpNamedArgs, std::string> deserialize_bot_mcp_named_args(const nlohmann::json& v);

}  // namespace kavro::tool_kit
