#pragma once
// Where a module's schema-tool project lives: below system/ in a declared
// module, or at the root of a tree that predates the declaration but carries
// the tool's project file.

#include <expected>
#include <filesystem>
#include <string>

namespace kavro::schema_source {

// A module's schema-tool project directory, or the layout's complaint.
struct ProjectLayoutError {
  enum class Kind { kMixed, kIncomplete };
  Kind kind = Kind::kIncomplete;
  std::string text;
};

// root/system for a declared module; the root itself when the layout is
// incomplete but root/database/deruvudira.toml is a regular file.
[[nodiscard]] std::expected<std::filesystem::path, ProjectLayoutError> schema_project_dir(
    const std::filesystem::path& module_root);

}  // namespace kavro::schema_source
