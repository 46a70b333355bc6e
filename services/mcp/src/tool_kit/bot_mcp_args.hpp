#pragma once
// The arguments of the tools that write a module's outbound MCP
// connections: saving one, and beginning and finishing its OAuth sign-in.
// Credentials (`bearer`, `client_secret`) are held as given.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

struct BotMcpSaveArgs {
  std::string module;
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> auth;
  std::optional<std::string> setup_url;
  std::optional<std::string> bot;
  std::optional<std::vector<std::string>> tools;
  std::optional<bool> enabled;
  std::optional<std::string> bearer;
  std::optional<std::string> use_rule;
  // Loopback and private destinations only; link-local and metadata ones stay refused.
  std::optional<bool> allow_private;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::vector<std::string>> scopes;
};

struct BotMcpOAuthBeginArgs {
  std::string module;
  std::string name;
  std::string url;
  std::string redirect_uri;
  std::optional<std::string> bot;
  std::optional<std::vector<std::string>> tools;
  std::optional<bool> enabled;
  std::optional<std::string> use_rule;
  std::optional<bool> allow_private;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::vector<std::string>> scopes;
};

struct BotMcpOAuthFinishArgs {
  std::string module;
  std::string name;
  std::string callback_url;
};

extern const tool_kit::RecordSpec kBotMcpSaveArgs;
extern const tool_kit::RecordSpec kBotMcpOAuthBeginArgs;
extern const tool_kit::RecordSpec kBotMcpOAuthFinishArgs;

// Each fails with the reader's text.
[[nodiscard]] std::expected<BotMcpSaveArgs, std::string> deserialize_bot_mcp_save_args(const nlohmann::json& v);
[[nodiscard]] std::expected<BotMcpOAuthBeginArgs, std::string> deserialize_bot_mcp_oauth_begin_args(
    const nlohmann::json& v);
[[nodiscard]] std::expected<BotMcpOAuthFinishArgs, std::string> deserialize_bot_mcp_oauth_finish_args(
    const nlohmann::json& v);

}  // namespace kavro::tool_kit
