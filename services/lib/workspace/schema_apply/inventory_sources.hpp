#pragma once
// The reading side of the schema inventory: the schema project's sources read
// whole within fixed bounds, refusing links and every way the schema-sync
// tool could pick up another configuration, and the two ledgers in which the
// tool records what it last applied, validated row by row. Every doubt ends
// the inventory with the one inconclusive refusal; nothing partial is given.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::schema_apply {

inline constexpr std::uint64_t kInventoryMaxFileBytes = 8388608;
inline constexpr std::uint64_t kInventoryMaxSourceBytes = 67108864;
inline constexpr std::size_t kInventoryMaxDepth = 64;
inline constexpr std::size_t kInventoryMaxEntries = 8192;
inline constexpr std::size_t kInventoryMaxFiles = 8192;
inline constexpr std::size_t kInventoryMaxRows = 8192;

// The seed-ledger key of the module icon completion receipt, and the label
// whose digest its recorded hash must be. Whatever writes the receipt uses
// the same label.
inline constexpr std::string_view kModuleIconReceiptKey = "kavro/module-icon-file-v1/099_module_icon_file.surql";
inline constexpr std::string_view kModuleIconReceiptLabel = "kavro repo-owned module icon v1";

// Source key ("database/schema/…", "database/deruvudira.toml", …) -> text.
using InventorySources = std::map<std::string, std::string>;

struct InventoryLedgers {
  std::map<std::string, std::string> schema_file_hashes;  // "database/schema/…" -> hash
  std::map<std::string, std::string> seed_hashes;         // "./database/seed/…" or the receipt key -> hash
};

// Db "schema_inventory: inconclusive: {detail}".
[[nodiscard]] error::LibError inventory_inconclusive(std::string_view detail);

// Refuses SURREALDB_FOLDER, a deruvudira.toml in the project directory or any
// directory above it, and a .env or .env.local in the project directory.
[[nodiscard]] std::expected<void, error::LibError> refuse_ambient_schema_config(
    const std::filesystem::path& project_dir);

// Whether an entry exists (links not followed); a refusal when that cannot be told.
[[nodiscard]] std::expected<bool, error::LibError> source_entry_present(const std::filesystem::path& path);

// Adds the .surql files of `dir` (recursively when asked) to `out`.
[[nodiscard]] std::expected<void, error::LibError> collect_surql_files(const std::filesystem::path& dir, bool recursive,
                                                                       std::vector<std::filesystem::path>& out,
                                                                       std::size_t depth, std::size_t& entries);

// The schema and seed sources, the project marker and the setup file.
[[nodiscard]] std::expected<InventorySources, error::LibError> read_inventory_sources(
    const std::filesystem::path& project_dir);

// Starts with `prefix`, ends ".surql", no backslash, no empty/./.. part.
[[nodiscard]] bool is_plain_surql_key(std::string_view text, std::string_view prefix);

[[nodiscard]] std::expected<InventoryLedgers, error::LibError> parse_inventory_ledgers(const json::Value& entity_rows,
                                                                                       const json::Value& seed_rows);

// "recorded" or "unexpected_hash".
[[nodiscard]] std::string_view module_icon_receipt_status(std::string_view recorded_hash);

}  // namespace kavro::schema_apply
