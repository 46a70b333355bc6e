#pragma once
// Explicit migrations: a reviewed JSON file database/migrations/<id>.json in
// the schema project naming the entities to remove. Loading reads and checks
// the file strictly and refuses any target the sources still declare, any
// engine or kernel object, and a table together with something on it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "schema_apply/entity_key.hpp"

namespace kavro::schema_apply {

inline constexpr std::size_t kMigrationMaxBytes = 65536;
inline constexpr std::size_t kMigrationMaxRemovals = 64;

struct Migration {
  std::uint32_t format = 0;
  std::vector<SchemaEntityKey> remove;
};

struct LoadedMigration {
  std::string bytes;
  Migration migration;
  std::vector<CanonicalEntityKey> targets;  // file order
};

// 1..128 bytes of ASCII letters, digits, '-' and '_'.
[[nodiscard]] bool is_migration_id(std::string_view id);

// The strict record: exactly "format" (u32) and "remove" (objects of exactly
// "kind", "name" and optionally "table"). Refusal: "invalid typed migration JSON".
[[nodiscard]] std::expected<Migration, error::LibError> parse_migration(std::string_view bytes);

// The targets in file order. Refusals: "format must be 1 with 1..64
// removals", "unsupported identifier or table scope", "engine-owned object
// {}", "duplicate target", "table and attached object cannot be removed together".
[[nodiscard]] std::expected<std::vector<CanonicalEntityKey>, error::LibError> validate_migration(
    const Migration& migration);

// Reads files only; see the refusals above and "target still declared by
// schema: {}". I/O errors of the roots and the file come back as Io.
[[nodiscard]] std::expected<LoadedMigration, error::LibError> load_migration(const db::DbClient& client,
                                                                             const std::filesystem::path& module_root,
                                                                             std::string_view id);

}  // namespace kavro::schema_apply
