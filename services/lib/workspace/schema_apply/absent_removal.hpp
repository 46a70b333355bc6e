#pragma once
// Entities the schema-sync tool applied from a source file that is gone and
// that no source defines any more: their plan (only reads), and the removal
// executor, which carries out any removal plan in guarded transactions of at
// most 64 removals and proves every removed entity gone.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "schema_apply/removal_plan.hpp"
#include "schema_apply/source_files.hpp"

namespace kavro::schema_apply {

inline constexpr std::size_t kRemovalBatch = 64;
inline constexpr std::string_view kStoredDataNote = "Rows in a table this removal drops are that module's stored data.";

// Tables whose rows are a module's stored data: counted before one may go.
inline constexpr std::string_view kRetiredAudienceTables[] = {"audience", "pack_tool_audience"};

// Yes when `relative`, or a directory on its way, is missing under `base`.
// Refusal: "cannot inspect schema source".
[[nodiscard]] std::expected<bool, error::LibError> source_path_absent(const std::filesystem::path& base,
                                                                      std::string_view relative);

// The operation one ledger row asks for, nothing, or a refusal.
[[nodiscard]] std::expected<std::optional<PlannedRemoval>, error::LibError> absent_removal_candidate(
    const json::Value& row, const std::filesystem::path& project_dir, const DefinedSet& defined,
    const DefinedSet& kernel_owned, const std::vector<std::string>& bound_prefixes);

// False when the operation removes one of the tables or something on one.
[[nodiscard]] bool schema_object_table_check(const std::set<std::string, std::less<>>& tables,
                                             const PlannedRemoval& operation);

// The rows of a "SELECT count() … GROUP ALL" answer: an array whose first
// element carries a non-negative whole "count", or the empty array of an
// empty table (0); none for any other shape.
[[nodiscard]] std::optional<std::uint64_t> census_count(const json::Value& answer);

[[nodiscard]] boost::asio::awaitable<std::expected<RemovalPlan, error::LibError>> plan_absent_removals(
    const std::filesystem::path& module_root, const db::DbClient& client);

// {"removed":[{"kind","name","source","table"}…]} and "stored_data" when a
// table went. Batches commit one by one: a later failure keeps earlier ones.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> remove_absent_entities(
    const db::DbClient& client, const json::Value& ledger, const std::vector<PlannedRemoval>& operations);

// Stable sort by entity_removal_order of the targets.
void sort_for_removal(std::vector<PlannedRemoval>& operations);

}  // namespace kavro::schema_apply
