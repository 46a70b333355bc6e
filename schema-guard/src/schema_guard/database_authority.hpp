#pragma once
// Database authority: schema, seed and admin sources act on the module's own
// database only. USER and ACCESS are admitted only ON DATABASE; namespace and
// database definitions and USE are refused, wherever they stand (top level,
// blocks, parentheses, expression position).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "schema_guard/halt.hpp"

namespace kavro::schema_guard {

// Success, a SchemaHalt with code 4 listing every finding, or the plain halt
// of a failed walk or read. Scans database/schema and its siblings seed and admin.
[[nodiscard]] GuardResult check_database_authority(const std::filesystem::path& schema_dir);

// Appends the findings of every source under `directory`, each prefixed with
// "{prefix}/{relative path}: ".
[[nodiscard]] GuardResult scan_authority_tree(const std::filesystem::path& directory, std::string_view prefix,
                                              std::vector<std::string>& findings);

// Appends the findings of one text.
void scan_authority_text(std::string_view text, std::vector<std::string>& findings);

// The first 80 characters with control characters replaced by '?'.
[[nodiscard]] std::string sanitize_fragment(std::string_view text);

}  // namespace kavro::schema_guard
