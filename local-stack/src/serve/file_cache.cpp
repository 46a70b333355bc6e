#include "serve/file_cache.hpp"

#include <sys/stat.h>

#include <utility>

#include "module_refresh/web_app_files.hpp"

namespace kavro::place {

std::expected<WebAppFileCache::Identity, int> WebAppFileCache::identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(1);
  // Only what the checked read would serve is ever kept or handed out.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(2);
  return Identity{st.st_dev,
                  st.st_ino,
                  st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::expected<std::shared_ptr<const std::string>, std::string> WebAppFileCache::read(const std::filesystem::path& path,
                                                                                     std::uint64_t limit) {
  const auto before = identity_of(path);
  if (before && static_cast<std::uint64_t>(before->size) <= limit) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path.native());
    if (found != entries_.end() && found->second.identity == *before) return found->second.bytes;
  }
  auto bytes = module_refresh::read_web_app_artifact(path, limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto shared = std::make_shared<const std::string>(std::move(*bytes));
  // Kept only when the file did not change while it was read, so the bytes
  // belong to the identity they are kept under.
  const auto after = identity_of(path);
  if (before && after && *before == *after && static_cast<std::uint64_t>(after->size) == shared->size() &&
      shared->size() <= kLargestKept) {
    std::lock_guard lock(mutex_);
    if (kept_ + shared->size() > kKeptTotal) {
      entries_.clear();
      kept_ = 0;
    }
    auto& entry = entries_[path.native()];
    if (entry.bytes) kept_ -= entry.bytes->size();
    entry = Entry{*after, shared};
    kept_ += shared->size();
  }
  return shared;
}

}  // namespace kavro::place
