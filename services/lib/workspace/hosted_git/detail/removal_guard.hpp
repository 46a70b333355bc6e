#pragma once
// Removes a temporary of the hosted store (a private index file, a
// publication's quarantine) however the operation that made it ends.

#include <filesystem>

namespace kavro::hosted_git::detail {

class RemovalGuard {
 public:
  explicit RemovalGuard(std::filesystem::path path) : path_(std::move(path)) {}
  RemovalGuard(const RemovalGuard&) = delete;
  RemovalGuard& operator=(const RemovalGuard&) = delete;
  // A failed removal leaves a temporary that the next sweep (or git, which
  // ignores stray index files) takes care of.
  ~RemovalGuard();

 private:
  std::filesystem::path path_;
};

}  // namespace kavro::hosted_git::detail
