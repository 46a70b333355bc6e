#pragma once
// Running an explicit migration in two steps: a preview that observes the
// file, the live targets and their ledger rows and answers with a
// confirmation hash over all of it, and an apply that acts only on the same
// hash, removes the targets and records the migration in one transaction.
// A recorded migration replays while nothing it removed has come back.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::schema_apply {

inline constexpr std::string_view kMigrationLedgerTable = "__kavro_schema_migration";

// The preview ({"applied":false,"confirmation",…}), applied or replayed result.
// Without a confirmation it never writes.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> apply_schema_migration(
    const db::DbClient& client, const std::filesystem::path& module_root, std::string id,
    std::optional<std::string> confirmation, std::optional<std::string> incarnation);

}  // namespace kavro::schema_apply
