#pragma once
// Reviewed REMOVE statements: any REMOVE statement in a schema source is a
// reviewed request to retire an entity the module once applied (the extension
// area may hold none). Reading them, mapping a head onto an entity key, and
// the checks that hold whatever the database holds.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/lib_error.hpp"
#include "schema_apply/entity_key.hpp"
#include "schema_apply/removal_plan.hpp"
#include "schema_apply/source_files.hpp"

namespace kavro::schema_apply {

struct ExplicitRemoval {
  std::string kind;  // lower-case kind word
  std::string name;  // as written
  std::optional<std::string> table;
  // kind ":" table ":" name.
  [[nodiscard]] std::string identity() const;
  friend bool operator==(const ExplicitRemoval&, const ExplicitRemoval&) = default;
};

// The key whose rendering gives the head back exactly, or none.
[[nodiscard]] std::optional<SchemaEntityKey> entity_key_of_object(const std::string& kind, const std::string& name,
                                                                  const std::optional<std::string>& table);

// The engine's own naming: "__" after any "fn::" and "$", or a "__" table.
[[nodiscard]] bool is_internal_entity(const std::string& name, const std::optional<std::string>& table);

// The set defines the entity; for a table also anything on it.
[[nodiscard]] bool is_defined_by(const std::string& kind, const std::string& name,
                                 const std::optional<std::string>& table, const DefinedSet& set);

// Every REMOVE of every source below `schema_dir`, files in path order, then
// statement order; duplicates kept; none without the directory. Refusals: the
// listing's, "schema source escaped its directory", "invalid schema source
// path", "schema source path is not UTF-8", "cannot read schema source",
// "explicit REMOVE could not be identified", "extension files cannot REMOVE schema".
[[nodiscard]] std::expected<std::vector<ExplicitRemoval>, error::LibError> read_explicit_removes(
    const std::filesystem::path& schema_dir);

// The offline check of every reviewed REMOVE: the empty plan, or the first
// refusal ("engine-owned object {}", "unsupported explicit REMOVE {}",
// "reviewed schema still defines {}", layout and reading refusals).
[[nodiscard]] std::expected<RemovalPlan, error::LibError> collect_explicit_removes(
    const std::filesystem::path& module_root);

// The refusal for an unusable layout, the project directory otherwise.
[[nodiscard]] std::expected<std::filesystem::path, error::LibError> schema_project_or_refusal(
    const std::filesystem::path& module_root);

// The offline checks of one removal against the defined and kernel-owned sets.
[[nodiscard]] std::expected<SchemaEntityKey, error::LibError> admit_explicit_removal(const ExplicitRemoval& removal,
                                                                                     const DefinedSet& defined,
                                                                                     const DefinedSet& kernel_owned);

}  // namespace kavro::schema_apply
