#pragma once
// The second half of archiving or restoring a bot: once the module's
// fn::bot_archive or fn::bot_restore has changed the bot as the caller, the
// bot's agent account is disabled or enabled again with the service's own
// connection, so an archived bot's account cannot go on acting (a
// heartbeat, a parked reply). The web API and the bot tools share it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "json/value.hpp"

namespace kavro::tools {

inline constexpr std::string_view kBotArchiveTarget = "kavro_mcp::tools::bot_archive";

// The agent account a bot function's result names: its text member
// `db_user`, trimmed; nothing for any other result.
[[nodiscard]] std::optional<std::string> bot_agent_account(const json::Value& result);

// Sets `enabled` on the account through `system` (the module's system
// connection). Nothing to do for an absent or blank id. Only a `user`
// record of kind 'agent' is touched, so a function's answer can never
// switch off a person or another row. Fails with the database error's text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> set_bot_enabled(
    const db::DbClient& system, std::optional<std::string> account, bool enabled);

}  // namespace kavro::tools
