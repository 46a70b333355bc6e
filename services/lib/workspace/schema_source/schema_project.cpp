/*
 * Picks the schema project's directory from the module layout check, or hands back the check's
 * message as an error.
 */
#include "schema_source/schema_project.hpp"

#include <system_error>

#include "repo/module_layout.hpp"

namespace kavro::schema_source {

std::expected<std::filesystem::path, ProjectLayoutError> schema_project_dir(const std::filesystem::path& module_root) {
  const auto layout = repo::check_module_layout(module_root);
  switch (layout.kind) {
    case repo::LayoutCheck::Kind::kDeclared:
      return module_root / "system";
    case repo::LayoutCheck::Kind::kNotDeclared: {
      // With an error code passed, a file check that fails counts as no project file and does not
      // throw.
      std::error_code ec;
      if (std::filesystem::is_regular_file(module_root / "database/deruvudira.toml", ec)) return module_root;
      return std::unexpected(ProjectLayoutError{ProjectLayoutError::Kind::kIncomplete, layout.message});
    }
    case repo::LayoutCheck::Kind::kInvalidLayout:
      // An invalid layout is refused without a look at the project file.
      break;
  }
  return std::unexpected(ProjectLayoutError{ProjectLayoutError::Kind::kMixed, layout.message});
}

}  // namespace kavro::schema_source
