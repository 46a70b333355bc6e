#pragma once
// The plan of a module's reviewed REMOVE statements against its database:
// each entity must be this module's own by the ledger, no engine object and
// no longer defined by the sources; one already gone drops out. Only reads.

#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "schema_apply/removal_plan.hpp"

namespace kavro::schema_apply {

// Refusals: "selected system authority required", "cannot resolve selected
// repository", "selected database/repository mismatch", the layout texts,
// "engine-owned object {}", "unsupported explicit REMOVE {}", "reviewed schema
// still defines {}", "not schema this module applied {}", and those of the
// readers, the ownership check and the queries.
[[nodiscard]] boost::asio::awaitable<std::expected<RemovalPlan, error::LibError>> plan_explicit_removals(
    const db::DbClient& client, const std::filesystem::path& module_root);

// The canonical path, or the refusal "cannot resolve selected repository".
[[nodiscard]] std::expected<std::filesystem::path, error::LibError> selected_repository_error(
    const std::filesystem::path& path);

// `inner` equals `outer` or lies below it, component by component.
[[nodiscard]] bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The live INFO FOR DB answer and, when it lists __entity, the ledger rows;
// the empty array without that table.
struct LedgerSnapshot {
  json::Value database_info;
  json::Value ledger = json::Value::array({});
};
[[nodiscard]] boost::asio::awaitable<std::expected<LedgerSnapshot, error::LibError>> read_ledger_snapshot(
    const db::DbClient& client);

// True when an INFO FOR DB answer lists the table __entity.
[[nodiscard]] bool lists_ledger_table(const json::Value& database_info);

// Keeps the operations that no table removal of the same list covers.
void drop_covered_by_table_removals(std::vector<PlannedRemoval>& operations);

}  // namespace kavro::schema_apply
