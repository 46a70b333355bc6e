#pragma once
// A module's outbound MCP connections as bots and agents use them: loading
// the enabled connections of a bot (through its assignments) or of the
// module, an assignment's tool allowlist, and the keys of the $args object
// that fn::bot_mcp_save receives. The rows live in the module's bot_mcp and
// bot_mcp_assignment tables; nothing is kept between calls.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "json/value.hpp"
#include "tool_kit/bot_mcp_args.hpp"

namespace kavro::bot_mcp {

// One loaded connection: an object with name, url, enabled, auth,
// credential_key, use_rule, allow_private, oauth_client_id, oauth_scopes
// and, when loaded for a bot, tools. Readers treat every key defensively.
using BotConnection = json::Value;

// For "" every enabled connection of the module, else the enabled
// connections assigned to that bot (matched trimmed and case-insensitively),
// both in name order. Errors: the database's text, "mcp connections were not
// available", "bot mcp connections returned {value}".
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<BotConnection>, std::string>> load_bot_connections(
    const db::DbClient& db, std::string bot_name);

// null or absent: every tool; a list: exactly the texts in it; anything else: none.
[[nodiscard]] bool assignment_allows_tool(const json::Value* tools, std::string_view tool_name);

// Sets each given key of the $args object (an object): bot, tools, enabled, use_rule.
void put_connection_core_fields(json::Value& args, const std::optional<std::string>& bot,
                                const std::optional<std::vector<std::string>>& tools, std::optional<bool> enabled,
                                const std::optional<std::string>& use_rule);
// Sets each given key: allow_private, client_id, scopes.
void put_connection_oauth_fields(json::Value& args, std::optional<bool> allow_private,
                                 const std::optional<std::string>& client_id,
                                 const std::optional<std::vector<std::string>>& scopes);

// The $args of fn::bot_mcp_save for a bot_mcp_save call: name always, every
// other key only when given (client_secret never: it is stored apart). The
// URL's destination check is the caller's, before this.
[[nodiscard]] json::Value save_function_args(const tool_kit::BotMcpSaveArgs& call);

// Sets `key` of an object, replacing an earlier value of that key.
void put_arg(json::Value& args, std::string_view key, json::Value value);
[[nodiscard]] json::Value text_list(const std::vector<std::string>& texts);

}  // namespace kavro::bot_mcp
