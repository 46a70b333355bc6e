/*
 * Cuts a path at its slashes into views of the caller's text, so "/a//./b/" gives "a" and "b" and
 * an empty path gives an empty list.
 */
#include "fs/path_components.hpp"

namespace kavro::fs {

std::optional<std::vector<std::string_view>> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    out.push_back(component);
  }
  return out;
}

}  // namespace kavro::fs
