/*
 * Turns file locations into the slash-separated text used as map keys, and refuses text that could
 * lead out of the module root. The two conversions replace invalid UTF-8 first and then apply the
 * same plain-path test, so the text that was tested is the text returned.
 */
#include "module_refresh/tree_path.hpp"

#include <vector>

#include "text/utf8.hpp"

namespace kavro::module_refresh {

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  // The bound includes path.size(), so "a/" gives the part "a" and then an empty part, which is
  // ignored.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    // "./a" is refused, while "a/./b" passes because a name came before the dot.
    if (part == ".") {
      if (first) return false;
    } else if (!part.empty()) {
      first = false;
    }
    start = end + 1;
  }
  // Only "." after a name, or nothing: "a/." still names "a".
  return !first;
}

std::optional<std::string> tree_path_of_relative(std::string_view relative) {
  std::string text = text::to_utf8_lossy(std::string(relative));
  if (!is_plain_relative_path(text)) return std::nullopt;
  return text;
}

std::optional<std::string> tree_path_of(const std::filesystem::path& root, const std::filesystem::path& file) {
  // A trailing '/' leaves an empty last component; it names nothing.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      if (!part.empty()) out.push_back(part.native());
    }
    return out;
  };
  auto root_parts = parts(root);
  auto file_parts = parts(file);
  if (file_parts.size() < root_parts.size()) return std::nullopt;
  // Whole components are compared, so "/srv/mod" is not taken for a parent of "/srv/module/a". A
  // file equal to the root leaves an empty text, which the last test refuses.
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != file_parts[i]) return std::nullopt;
  }
  std::string joined;
  for (std::size_t i = root_parts.size(); i < file_parts.size(); ++i) {
    if (!joined.empty()) joined += '/';
    joined += text::to_utf8_lossy(file_parts[i]);
  }
  if (!is_plain_relative_path(joined)) return std::nullopt;
  return joined;
}

std::optional<std::pair<std::string_view, std::string_view>> directory_and_name(std::string_view path) {
  auto slash = path.rfind('/');
  // "a/b/c.md" splits into "a/b" and "c.md"; "c.md", "/c.md" and "a/" give nothing.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) return std::nullopt;
  return std::pair{path.substr(0, slash), path.substr(slash + 1)};
}

std::string_view directory_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

bool is_touchable_tree_path(std::string_view path) {
  return !path.empty() && path != kKernelContractPath && path.front() != '/' && is_plain_relative_path(path);
}

}  // namespace kavro::module_refresh
