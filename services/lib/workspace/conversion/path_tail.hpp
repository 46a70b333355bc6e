#pragma once
// How a repository file path maps onto the `dir`, `name` and `file_type` of
// its repo_node row, the key a file's row is looked up by.

#include <string>
#include <string_view>

namespace kavro::conversion {

struct PathTail {
  std::string parent;     // the parent directory's path without the '/', "" in the root
  std::string name;       // the file name without its extension, or the whole name
  std::string file_type;  // the extension without the dot, or ""
};

// For a path that passed checked_repo_file_path. The last segment has an
// extension only when its last dot is not its first character, the stem is
// not "." or "..", the stem has no white space at either end and the rest is
// 1 to 16 ASCII lower-case letters or digits: docs/report.pdf gives docs,
// report, pdf; scan.PDF gives scan.PDF and no type; archive.tar.gz gives
// archive.tar, gz.
[[nodiscard]] PathTail check_path_tail(std::string_view path);

// The row's `dir`: the parent followed by '/', or "" for the root.
[[nodiscard]] std::string row_dir(const PathTail& tail);

}  // namespace kavro::conversion
