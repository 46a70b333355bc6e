#pragma once
// The project file database/deruvudira.toml. Only a small TOML subset is
// read: comments, one [project] table, and string values for the keys
// `schema`, `seed` and `setup` (paths relative to the project directory).
// Anything else is refused, so a setting this build does not know is never
// silently ignored.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::deruvudira {

struct ProjectConfig {
  std::string schema = "database/schema";
  std::string seed = "database/seed";
  std::string setup = "database/setup.surql";
};

// The project file's settings, or a message naming the line at fault.
[[nodiscard]] std::expected<ProjectConfig, std::string> parse_project_config(std::string_view text);

// Reads `project_dir`/database/deruvudira.toml.
[[nodiscard]] std::expected<ProjectConfig, std::string> load_project_config(const std::filesystem::path& project_dir);

}  // namespace kavro::deruvudira
