#pragma once
// Reading a module's schema sources without following a symbolic link and
// without guessing: the entry check, the sorted listing of .surql files and
// the set of entities the sources define. Blocking file-system work.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "error/lib_error.hpp"

namespace kavro::schema_apply {

// (kind word, name as written, ON table).
using DefinedEntity = std::tuple<std::string, std::string, std::optional<std::string>>;
using DefinedSet = std::set<DefinedEntity>;

// Refusals "cannot inspect schema source" (no metadata without following a
// link) and "symlink in module source".
[[nodiscard]] std::expected<void, error::LibError> check_schema_source_entry(const std::filesystem::path& path);

// The .surql files below `directory`, in path order. A link anywhere refuses
// the whole listing; a missing directory refuses "cannot inspect schema source".
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, error::LibError> list_schema_sources(
    const std::filesystem::path& directory);

// Adds every DEFINE statement's (kind, name, table) of the sources; a missing
// directory adds nothing. Refusals: the listing's, "cannot read schema
// source", "unclassifiable source DDL".
[[nodiscard]] std::expected<void, error::LibError> read_schema_source_statements(
    const std::filesystem::path& schema_dir, DefinedSet& defined);

// The whole file as bytes; none when it cannot be read.
[[nodiscard]] std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace kavro::schema_apply
