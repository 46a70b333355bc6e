#include "serve/file_cache.hpp"

#include <utility>

#include "module_refresh/web_app_files.hpp"

namespace kavro::serve {

std::expected<WebAppFileCache::Identity, int> WebAppFileCache::identity_of(const struct stat& st) {
  // Only what the checked open would serve is ever kept or handed out.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(2);
  return Identity{st.st_dev, st.st_ino, st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::expected<WebAppFileCache::Identity, int> WebAppFileCache::identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(1);
  return identity_of(st);
}

std::expected<WebAppFile, std::string> WebAppFileCache::open(const std::filesystem::path& path, std::uint64_t limit) {
  const auto before = identity_of(path);
  if (before && static_cast<std::uint64_t>(before->size) <= limit) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path.native());
    if (found != entries_.end() && found->second.identity == *before) return found->second.file;
  }
  auto opened = module_refresh::open_web_app_artifact(path, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto size = static_cast<std::uint64_t>(opened->status.st_size);
  const auto opened_as = identity_of(opened->status);
  WebAppFile out;
  if (size <= kLargestInMemory) {
    auto bytes = module_refresh::read_opened_artifact(*opened, limit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A file that grew while read is still served as read, but not kept.
    if (bytes->size() != size) {
      return WebAppFile{std::make_shared<const std::string>(std::move(*bytes)), nullptr};
    }
    out.bytes = std::make_shared<const std::string>(std::move(*bytes));
  } else {
    out.file = std::make_shared<const http::FileBody>(http::FileBody{std::move(opened->file), size});
  }
  // Kept only when the path showed the same file before the walk, at the
  // open and after it, so what is kept belongs to the identity it is kept
  // under.
  const auto after = identity_of(path);
  if (before && after && opened_as && *before == *after && *opened_as == *after && size <= kLargestKept) {
    std::lock_guard lock(mutex_);
    const std::uint64_t adds = out.bytes ? size : 0;
    if (kept_bytes_ + adds > kKeptTotal || (out.file && kept_files_ >= kKeptFiles)) {
      entries_.clear();
      kept_bytes_ = 0;
      kept_files_ = 0;
    }
    auto& entry = entries_[path.native()];
    if (entry.file.bytes) kept_bytes_ -= entry.file.bytes->size();
    if (entry.file.file) --kept_files_;
    entry = Entry{*after, out};
    kept_bytes_ += adds;
    if (out.file) ++kept_files_;
  }
  return out;
}

}  // namespace kavro::serve
