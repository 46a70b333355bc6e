/*
 * Creates a mkdtemp directory and deletes it with its contents when the owning TempTree is
 * destroyed.
 */
#include "fs/temp_tree.hpp"

#include <stdlib.h>

#include <system_error>
#include <utility>

namespace kavro::fs {

std::string temp_base_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::expected<TempTree, int> TempTree::create(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
  return TempTree(std::filesystem::path(std::move(pattern)));
}

// Empties the source's path, so just one of the two objects removes the directory.
TempTree::TempTree(TempTree&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempTree::~TempTree() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kavro::fs
