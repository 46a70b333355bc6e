/*
 * Loads a removal migration in stages: the id and roots are checked, the path is walked entry by
 * entry, and the bytes are read, parsed and validated. Parsing settles only the JSON shape;
 * validation then turns the keys into canonical targets and applies the rules on ownership and
 * duplicates. Last, the targets are compared with what the schema sources declare. The first
 * refusal ends the load. Apart from the sources and the file nothing is consulted, so whether a
 * target exists in the database is left to apply_schema_migration.
 */
#include "schema_apply/migration_file.hpp"

#include <limits>
#include <set>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "schema_apply/explicit_removal_plan.hpp"
#include "schema_apply/kernel_owned.hpp"
#include "schema_apply/refusal.hpp"
#include "schema_apply/reviewed_removes.hpp"
#include "schema_apply/source_files.hpp"

namespace kavro::schema_apply {
namespace fs = std::filesystem;
using error::LibError;

namespace {

LibError migration_json_error() { return schema_refused("invalid typed migration JSON"); }

LibError io_error(const std::error_code& ec) { return LibError(error::IoError::from_errno(ec.value())); }

// Strips repeated prefixes, so "fn::fn::x" becomes "x". The prefix must not be empty, or the loop
// would not end.
std::string_view strip_all(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

// With '.', '/' and '\' excluded, the id plus ".json" stays a single file name inside the
// migrations directory.
bool is_migration_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<Migration, LibError> parse_migration(std::string_view bytes) {
  auto doc = json::read(bytes);
  if (!doc) return std::unexpected(migration_json_error());
  // Matched fields are read by their position in the shape: [0] is format and [1] is remove,
  // whatever their order in the file.
  const json::RecordShape shape{"struct Migration", {{"format"}, {"remove"}}};
  auto fields = json::match_record(*doc, shape);
  if (!fields) return std::unexpected(migration_json_error());
  Migration out;
  auto format = json::get_u64(*(*fields)[0]);
  // The range is checked before the narrowing cast; 4294967296 would otherwise become 0.
  if (!format || *format > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(migration_json_error());
  out.format = static_cast<std::uint32_t>(*format);
  if (!(*fields)[1]->is_array()) return std::unexpected(migration_json_error());
  // The false marks table as optional; when absent its slot is a null pointer, which is why it is
  // tested before use below.
  const json::RecordShape removal_shape{"struct Removal", {{"kind"}, {"name"}, {"table", false}}};
  for (const auto& item : (*fields)[1]->items()) {
    auto r = json::match_record(item, removal_shape);
    if (!r) return std::unexpected(migration_json_error());
    const json::Value& kind_value = *(*r)[0];
    const auto kind = kind_value.is_string() ? entity_kind_of(kind_value.as_string()) : std::nullopt;
    if (!kind || !(*r)[1]->is_string()) return std::unexpected(migration_json_error());
    SchemaEntityKey key{*kind, (*r)[1]->as_string(), std::nullopt};
    // A missing table and an explicit JSON null mean the same: the key has no table.
    if (const json::Value* table = (*r)[2]; table && !table->is_null()) {
      if (!table->is_string()) return std::unexpected(migration_json_error());
      key.table = table->as_string();
    }
    out.remove.push_back(std::move(key));
  }
  return out;
}

// Checks what the JSON shape leaves open, such as a format of 2 or an empty removal list. The
// result has one target per removal at the same index, which apply_schema_migration relies on when
// it pairs the two lists.
std::expected<std::vector<CanonicalEntityKey>, LibError> validate_migration(const Migration& migration) {
  if (migration.format != 1 || migration.remove.empty() || migration.remove.size() > kMigrationMaxRemovals) {
    return std::unexpected(schema_refused("format must be 1 with 1..64 removals"));
  }
  const auto kernel_owned = compiled_kernel_contract();
  std::vector<CanonicalEntityKey> targets;
  for (const auto& removal : migration.remove) {
    auto target = entity_key_text(removal);
    if (!target) return std::unexpected(target.error());
    // Function and parameter prefixes are taken off first so that the "__" test sees the name
    // itself: "fn::__x" and "$__x" both reduce to "__x". The scope is tested too, which covers
    // objects attached to a "__" table.
    const auto bare = strip_all(strip_all(target->name, "fn::"), "$");
    if (bare.starts_with("__") || (target->scope && target->scope->starts_with("__")) ||
        kernel_owned.contains(DefinedEntity{target->kind, target->name, target->scope})) {
      return std::unexpected(schema_refused_owned("engine-owned object " + target->text()));
    }
    // Duplicates are judged on the canonical key, not on the spelling in the file.
    if (std::ranges::find(targets, *target) != targets.end())
      return std::unexpected(schema_refused("duplicate target"));
    targets.push_back(std::move(*target));
  }
  for (const auto& t : targets) {
    // Each table is compared with the whole list, so file order does not matter: removing table
    // "note" and a field scoped to "note" is refused either way round.
    if (t.kind != "table") continue;
    for (const auto& other : targets) {
      if (other.scope == std::optional<std::string>(t.name)) {
        return std::unexpected(schema_refused("table and attached object cannot be removed together"));
      }
    }
  }
  return targets;
}

std::expected<LoadedMigration, LibError> load_migration(const db::DbClient& client, const fs::path& module_root,
                                                        std::string_view id) {
  if (client.bearer_only()) return std::unexpected(schema_refused("selected system authority required"));
  if (!is_migration_id(id)) return std::unexpected(schema_refused("invalid migration id"));
  std::error_code ec;
  // Both roots are canonicalised before they are compared, so two spellings of one directory, for
  // instance through a link, count as equal.
  const fs::path root = fs::canonical(module_root, ec);
  if (ec) return std::unexpected(io_error(ec));
  const fs::path selected = fs::canonical(fs::path(client.module_root), ec);
  if (ec) return std::unexpected(io_error(ec));
  if (root != selected) return std::unexpected(schema_refused("selected database/repository mismatch"));
  auto project = schema_project_or_refusal(root);
  if (!project) return std::unexpected(project.error());
  const fs::path path = *project / "database/migrations" / (std::string(id) + ".json");
  if (!path_within(path, root)) return std::unexpected(schema_refused("migration outside selected repository"));
  // Checks every entry from the root down to the file, not just the last one: a directory on the
  // way, such as database/migrations, must pass as well.
  fs::path walked = root;
  for (const auto& part : path.lexically_relative(root)) {
    if (part.empty() || part == "." || part == ".." || part.has_root_path()) {
      return std::unexpected(schema_refused("invalid migration path"));
    }
    walked /= part;
    if (auto ok = check_schema_source_entry(walked); !ok) return std::unexpected(ok.error());
  }
  // The size is tested before reading so that an oversized file is not loaded, and again on the
  // bytes read, because the file may grow in between.
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(io_error(ec));
  if (size > kMigrationMaxBytes) return std::unexpected(schema_refused("migration exceeds 64KiB"));
  auto bytes = read_file_bytes(path);
  // The reader gives no error code here, so a general I/O error stands in for the cause.
  if (!bytes) return std::unexpected(LibError(error::IoError::from_errno(EIO)));
  if (bytes->size() > kMigrationMaxBytes) return std::unexpected(schema_refused("migration exceeds 64KiB"));
  auto migration = parse_migration(*bytes);
  if (!migration) return std::unexpected(migration.error());
  auto targets = validate_migration(*migration);
  if (!targets) return std::unexpected(targets.error());
  DefinedSet declared;
  if (auto ok = read_schema_source_statements(*project / "database/schema", declared); !ok) {
    return std::unexpected(ok.error());
  }
  // Removing something the sources still define would set the database against them, so the
  // declaration must go from the schema first.
  for (const auto& t : *targets) {
    if (is_defined_by(t.kind, t.name, t.scope, declared)) {
      return std::unexpected(schema_refused_owned("target still declared by schema: " + t.text()));
    }
  }
  // The exact bytes are kept beside the parsed form, since the run hashes them and compares them
  // with a second load.
  return LoadedMigration{std::move(*bytes), std::move(*migration), std::move(*targets)};
}

}  // namespace kavro::schema_apply
