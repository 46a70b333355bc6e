#pragma once
// Retiring the bot readme mirror (field readme and event update_bot_readme on
// bot): the README.md file of each bot's folder is the authority, so the
// mirror may go only when every bot's mirror equals its file, when the
// administrator layer declares no instruction guard of its own, and with the
// shipped instruction guard re-installed without the field in the same
// transaction.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "schema_apply/removal_plan.hpp"

namespace kavro::schema_apply {

// The field readme or the event update_bot_readme on bot.
[[nodiscard]] bool is_bot_readme_removal(const PlannedRemoval& operation);

// Refuses "bot readme authority is unresolved: …" when a bot's mirror is not
// its README.md; sends nothing unless the operations remove bot.readme.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> check_bot_readme_authority(
    const std::vector<PlannedRemoval>& operations, const db::DbClient& client);

// Removes the event, then the field (guard re-installed); the joined report.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> retire_bot_readme_mirror(
    std::vector<PlannedRemoval> operations, const std::filesystem::path& module_root, const db::DbClient& client);

// Refuses when an admitted administrator override declares the guard event.
[[nodiscard]] std::expected<void, error::LibError> check_declared_instruction_policy(
    const std::filesystem::path& module_root);

// The guard event's DEFINE statement (with ';') from 040_events/bot.surql, or
// none when the file or a single DEFINE of the guard is not there.
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> shipped_instruction_guard(
    const std::filesystem::path& module_root);

// The key, else the compact JSON of the id, else "unknown".
[[nodiscard]] std::string bot_row_label(const json::Value& row);

// Lower-case letters and digits in hyphen-joined groups, 1..80 bytes.
[[nodiscard]] bool is_bot_key(std::string_view key);

}  // namespace kavro::schema_apply
