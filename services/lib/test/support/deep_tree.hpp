#pragma once
// Directory chains deeper than path-based helpers handle, made and removed
// one component at a time through directory handles.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "fs/dir_fd.hpp"

namespace kavro::test {

// `depth` nested directories named `name` below `base` (which must exist),
// with a one-byte file `file` in the deepest one when `file` is not empty.
inline void make_deep_tree(const std::filesystem::path& base, int depth, const std::string& name = "d",
                           const std::string& file = "") {
  auto dir = fs::open_directory(base);
  if (!dir) throw std::runtime_error("open " + base.string() + ": " + dir.error().text());
  for (int i = 0; i < depth; ++i) {
    auto next = fs::make_directory_at(*dir, name, 0700, true);
    if (!next) throw std::runtime_error("mkdir at level " + std::to_string(i) + ": " + next.error().text());
    dir = std::move(next);
  }
  if (file.empty()) return;
  auto written = fs::write_new_file_at(*dir, file, "x");
  if (!written) throw std::runtime_error("write " + file + ": " + written.error().text());
}

// Removes `name` below `base` with everything in it, however deep.
inline void remove_deep_tree(const std::filesystem::path& base, const std::string& name) {
  auto dir = fs::open_directory(base);
  if (!dir) throw std::runtime_error("open " + base.string() + ": " + dir.error().text());
  auto removed = fs::remove_tree_at(*dir, name);
  if (!removed) throw std::runtime_error("remove " + name + ": " + removed.error().text());
}

}  // namespace kavro::test
