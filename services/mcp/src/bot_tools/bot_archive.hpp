#pragma once
// Archiving and restoring a bot: the module's fn::bot_archive or
// fn::bot_restore changes the bot as the caller, then the bot's own agent
// account is disabled or enabled again with the service's own connection,
// so an archived bot's account cannot go on acting (a heartbeat, a parked
// reply). The archive_bot and restore_bot tools and the web API share it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "audit/audited_call.hpp"
#include "audit/in_process_route.hpp"
#include "db/db_client.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"
#include "tool_kit/bot_args.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::bot_tools {

inline constexpr std::string_view kBotArchiveTarget = "kavro_mcp::tools::bot_archive";
inline constexpr std::string_view kArchiveBotTool = "archive_bot";
inline constexpr std::string_view kRestoreBotTool = "restore_bot";
inline constexpr std::string_view kArchiveNameLengths = "archive_bot: name must be 1..64 characters";
inline constexpr std::string_view kRestoreNameRequired = "restore_bot: name is required";
inline constexpr std::string_view kRestoreNewNameLengths = "restore_bot: new_name must be 2..64 characters";
inline constexpr std::string_view kArchiveStateUnchanged = "Could not change that bot's archive state.";

// The agent account a bot function's result names: its text member
// `db_user`, trimmed; nothing for any other result.
[[nodiscard]] std::optional<std::string> bot_agent_account(const json::Value& result);

// Sets `enabled` on the account through `system` (the module's system
// connection) only when it is the agent account of the bot `result`
// describes (its key, else its name): a function's answer that names a
// person or another bot's account changes nothing. True when the account
// was changed; false for an absent or blank id, or one that is not that
// bot's. Fails with the database error's text.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> set_bot_enabled(const db::DbClient& system,
                                                                                       const json::Value& result,
                                                                                       bool enabled);

// The phrase of the module's refusal the failure contains, else
// kArchiveStateUnchanged.
[[nodiscard]] std::string bot_archive_refusal_text(std::string_view failure);
// {name, new_name when given}, both trimmed, or the refusal.
[[nodiscard]] std::expected<json::Value, std::string> restore_bot_args(std::string_view name,
                                                                       const std::optional<std::string>& new_name);

// The audited handlers (also the in-process boxing operations): the
// function's result with `agent_user_updated`, as compact JSON.
[[nodiscard]] audit::BoxedCall archive_bot_handler(tool_kit::ServiceContext context, tool_kit::ArchiveBotArgs args);
[[nodiscard]] audit::BoxedCall restore_bot_handler(tool_kit::ServiceContext context, tool_kit::RestoreBotArgs args);

void register_bot_archive_tools(audit::InProcessTools& table);

}  // namespace kavro::bot_tools
