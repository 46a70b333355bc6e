/*
 * Splits a path at its last slash and the last segment at its last dot, keeping the segment whole
 * when its ending does not qualify as a file type.
 */
#include "conversion/path_tail.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace kavro::conversion {
namespace {

// The same bound and alphabet the repo_node schema asserts on `file_type`.
constexpr std::size_t kMaxFileTypeBytes = 16;

bool is_file_type(std::string_view text) {
  if (text.empty() || text.size() > kMaxFileTypeBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

PathTail check_path_tail(std::string_view path) {
  PathTail tail;
  std::string_view segment = path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    tail.parent = std::string(path.substr(0, slash));
    segment = path.substr(slash + 1);
  }
  const auto dot = segment.rfind('.');
  // A leading dot starts a name, not an extension: .gitignore stays whole with no type.
  if (dot != std::string_view::npos && dot > 0) {
    const auto stem = segment.substr(0, dot);
    const auto type = segment.substr(dot + 1);
    // "notes .txt" keeps its full name because the stem ends in a space, and "notes." because the
    // type would be empty.
    if (stem != "." && stem != ".." && text::trim_unicode(stem) == stem && is_file_type(type)) {
      tail.name = std::string(stem);
      tail.file_type = std::string(type);
      return tail;
    }
  }
  tail.name = std::string(segment);
  return tail;
}

// A parent of "docs" gives "docs/".
std::string row_dir(const PathTail& tail) { return tail.parent.empty() ? std::string() : tail.parent + "/"; }

}  // namespace kavro::conversion
