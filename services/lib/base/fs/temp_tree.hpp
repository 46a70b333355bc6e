#pragma once
// A directory made by mkdtemp that is removed with everything in it when its
// owner ends, however the operation that made it ends.

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>

namespace kavro::fs {

// The folder temporary files go in: TMPDIR when it is set and not empty,
// else /tmp.
[[nodiscard]] std::string temp_base_dir();

class TempTree {
 public:
  // `pattern` ends in "XXXXXX"; the errno of mkdtemp on failure.
  [[nodiscard]] static std::expected<TempTree, int> create(std::string pattern);
  TempTree(TempTree&& other) noexcept;
  TempTree& operator=(TempTree&&) = delete;
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempTree(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kavro::fs
