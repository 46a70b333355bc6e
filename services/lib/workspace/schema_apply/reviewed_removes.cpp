/*
 * Turns the REMOVE statements of a module's schema sources into checked removal requests, working
 * from the files alone and never asking a database. The path runs from collect_explicit_removes,
 * which finds the project directory, reads the removals, gathers what the same sources define, and
 * then passes each removal through admit_explicit_removal. The first refusal ends the run and
 * becomes the result. Nothing is kept between calls.
 */
#include "schema_apply/reviewed_removes.hpp"

#include <fmt/format.h>

#include "schema_apply/kernel_owned.hpp"
#include "schema_apply/refusal.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/define_only.hpp"
#include "schema_source/schema_project.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace stdfs = std::filesystem;
using error::LibError;

// A field `age` on `person` gives "field:person:age"; a table `person` has no ON table, so the
// middle stays empty and gives "table::person".
std::string ExplicitRemoval::identity() const { return fmt::format("{}:{}:{}", kind, table.value_or(""), name); }

std::optional<SchemaEntityKey> entity_key_of_object(const std::string& kind, const std::string& name,
                                                    const std::optional<std::string>& table) {
  const auto k = entity_kind_of(kind);
  if (!k) return std::nullopt;
  SchemaEntityKey key{*k, name, std::nullopt};
  switch (*k) {
    case EntityKind::kTable:
    case EntityKind::kFunction:
    case EntityKind::kParam:
      // These kinds stand on the database itself, so a head that names a table for one of them
      // gives no key.
      if (table) return std::nullopt;
      break;
    case EntityKind::kField:
    case EntityKind::kIndex:
    case EntityKind::kEvent:
      key.table = table;
      break;
    case EntityKind::kAccess:
      // The key takes no table here, which leaves a head that has one to the scope comparison
      // below.
      break;
  }
  auto rendered = entity_key_text(key);
  if (!rendered) return std::nullopt;
  // The round trip is the final test: if rendering the key changes the kind, scope or name in any
  // way, the head is turned down, so a key cannot stand for an object other than the one the
  // statement names.
  if (rendered->kind != kind || rendered->scope != table || rendered->name != name) return std::nullopt;
  return key;
}

bool is_internal_entity(const std::string& name, const std::optional<std::string>& table) {
  // Only the start of the name counts once the prefixes are gone: "fn::__audit" becomes "__audit"
  // and is internal, while "fn::a__b" becomes "a__b" and is not.
  std::string_view rest = name;
  while (rest.starts_with("fn::")) rest.remove_prefix(4);
  while (rest.starts_with("$")) rest.remove_prefix(1);
  return rest.starts_with("__") || (table && table->starts_with("__"));
}

bool is_defined_by(const std::string& kind, const std::string& name, const std::optional<std::string>& table,
                   const DefinedSet& set) {
  if (set.contains(DefinedEntity{kind, name, table})) return true;
  if (kind != "table") return false;
  // A source that defines only the field `age` on `person` still needs that table, so `person`
  // counts as defined even without a DEFINE TABLE. Entries without a table hold nullopt here and
  // never equal the name.
  for (const auto& [k, n, t] : set) {
    if (t == name) return true;
  }
  return false;
}

std::expected<std::vector<ExplicitRemoval>, LibError> read_explicit_removes(const stdfs::path& schema_dir) {
  std::vector<ExplicitRemoval> out;
  std::error_code ec;
  // The status of the link itself is taken, so a link in place of the directory is not mistaken
  // for a missing one; it goes on to the listing, which refuses it.
  const auto status = stdfs::symlink_status(schema_dir, ec);
  if (ec || status.type() == stdfs::file_type::not_found) return out;
  auto files = list_schema_sources(schema_dir);
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    const stdfs::path relative = file.lexically_relative(schema_dir);
    if (relative.empty() || *relative.begin() == "..") {
      return std::unexpected(schema_refused("schema source escaped its directory"));
    }
    for (const auto& part : relative) {
      if (part == "." || part == ".." || part.has_root_path()) {
        return std::unexpected(schema_refused("invalid schema source path"));
      }
    }
    const std::string rel_text = relative.generic_string();
    if (!text::is_valid_utf8(rel_text) || rel_text.find('\\') != std::string::npos) {
      return std::unexpected(schema_refused("schema source path is not UTF-8"));
    }
    auto text = read_file_bytes(file);
    if (!text || !text::is_valid_utf8(*text)) return std::unexpected(schema_source_read_error());
    const bool extension = schema_guard::is_extension_area_path(rel_text);
    for (const auto& head : schema_guard::parse_ddl_heads(*text)) {
      // Unparsed heads of other verbs pass here; read_schema_source_statements refuses them later
      // in the same check.
      if (head.verb != schema_guard::DdlVerb::kRemove) continue;
      if (!head.parsed) return std::unexpected(schema_refused("explicit REMOVE could not be identified"));
      if (extension) return std::unexpected(schema_refused("extension files cannot REMOVE schema"));
      out.push_back(ExplicitRemoval{head.kind, head.name, head.table});
    }
  }
  return out;
}

std::expected<stdfs::path, LibError> schema_project_or_refusal(const stdfs::path& module_root) {
  auto project = schema_source::schema_project_dir(module_root);
  if (project) return *project;
  // Any layout error other than a mixed one is reported as incomplete.
  const bool mixed = project.error().kind == schema_source::ProjectLayoutError::Kind::kMixed;
  return std::unexpected(schema_refused_owned(
      fmt::format("module layout is {}: {}", mixed ? "mixed" : "incomplete", project.error().text)));
}

std::expected<SchemaEntityKey, LibError> admit_explicit_removal(const ExplicitRemoval& removal,
                                                                const DefinedSet& defined,
                                                                const DefinedSet& kernel_owned) {
  const std::string identity = removal.identity();
  // Ownership is judged before the key is built, so an internal object is reported as engine-owned
  // even when its kind is unsupported.
  if (is_internal_entity(removal.name, removal.table) ||
      kernel_owned.contains(DefinedEntity{removal.kind, removal.name, removal.table})) {
    return std::unexpected(schema_refused_owned("engine-owned object " + identity));
  }
  auto key = entity_key_of_object(removal.kind, removal.name, removal.table);
  if (!key) return std::unexpected(schema_refused_owned("unsupported explicit REMOVE " + identity));
  // The set holds no positions, so a name both defined and removed is refused whichever statement
  // comes first.
  if (is_defined_by(removal.kind, removal.name, removal.table, defined)) {
    return std::unexpected(schema_refused_owned("reviewed schema still defines " + identity));
  }
  return *key;
}

std::expected<RemovalPlan, LibError> collect_explicit_removes(const stdfs::path& module_root) {
  auto project = schema_project_or_refusal(module_root);
  if (!project) return std::unexpected(project.error());
  const stdfs::path schema_dir = *project / "database/schema";
  auto removals = read_explicit_removes(schema_dir);
  if (!removals) return std::unexpected(removals.error());
  DefinedSet defined;
  // All definitions must be collected before any removal is judged, because the one that conflicts
  // may stand in a later file.
  if (auto ok = read_schema_source_statements(schema_dir, defined); !ok) return std::unexpected(ok.error());
  const auto kernel_owned = compiled_kernel_contract();
  for (const auto& removal : *removals) {
    if (auto ok = admit_explicit_removal(removal, defined, kernel_owned); !ok) return std::unexpected(ok.error());
  }
  // The keys from admit_explicit_removal are dropped; here only pass or refusal matters.
  return RemovalPlan{};
}

}  // namespace kavro::schema_apply
