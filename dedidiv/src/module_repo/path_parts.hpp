#pragma once
// How a captured path splits into the directory, name and extension of its
// repo_node row, and the directory key (slash-terminated, "" at the root)
// rows are stored under.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::module_repo {

struct PathParts {
  std::string dir;        // before the last '/', "" at the root
  std::string name;       // the last segment without its extension
  std::string extension;  // without the dot, "" when there is none
};

// Nothing for a path whose last segment is empty, "." or "..", holds a
// backslash, or whose segments have white space at either end.
[[nodiscard]] std::optional<PathParts> split_path(std::string_view path);

// "docs" -> "docs/", "" -> "".
[[nodiscard]] std::string dir_key(std::string_view dir);

// The projected path of a row: dir key, name, and "." and the extension.
[[nodiscard]] std::string joined_path(std::string_view dir_key, std::string_view name, std::string_view extension);

}  // namespace kavro::module_repo
