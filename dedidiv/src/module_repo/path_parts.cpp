/*
 * Splits a captured path into the parts of its row and joins row parts back into a path;
 * joined_path adds no slash of its own, so its directory must come in the form dir_key gives.
 */
#include "module_repo/path_parts.hpp"

#include "conversion/path_tail.hpp"
#include "git_snapshot/projectable_path.hpp"

namespace kavro::module_repo {

std::optional<PathParts> split_path(std::string_view path) {
  if (!git_snapshot::path_tail_accepted(path)) return std::nullopt;
  auto tail = kavro::conversion::check_path_tail(path);
  return PathParts{std::move(tail.parent), std::move(tail.name), std::move(tail.file_type)};
}

std::string dir_key(std::string_view dir) {
  if (dir.empty() || dir.ends_with('/')) return std::string(dir);
  return std::string(dir) + "/";
}

std::string joined_path(std::string_view dir_key, std::string_view name, std::string_view extension) {
  std::string out;
  out.reserve(dir_key.size() + name.size() + extension.size() + 1);
  out.append(dir_key).append(name);
  // "docs/", "a" and "md" give "docs/a.md"; an empty extension leaves no trailing dot.
  if (!extension.empty()) out.append(".").append(extension);
  return out;
}

}  // namespace kavro::module_repo
