#pragma once
// The web app files the app server has read, kept in memory between
// requests. A kept copy is handed out only while the file still has the
// identity it was read under (device, inode, size, change and modification
// times, one link, regular): one lstat instead of the walk, open, read and
// close of every request. Any change, a replacement by a link included,
// sends the request back to the checked read.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kavro::place {

class WebAppFileCache {
 public:
  // Files above this are read each time, never kept.
  static constexpr std::uint64_t kLargestKept = 4 * 1024 * 1024;
  // Past this total the cache starts over.
  static constexpr std::uint64_t kKeptTotal = 64 * 1024 * 1024;

  // The bytes of the file at `path`, as module_refresh::read_web_app_artifact
  // reads them (its refusals unchanged).
  [[nodiscard]] std::expected<std::shared_ptr<const std::string>, std::string> read(const std::filesystem::path& path,
                                                                                  std::uint64_t limit);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity identity;
    std::shared_ptr<const std::string> bytes;
  };
  [[nodiscard]] static std::expected<Identity, int> identity_of(const std::filesystem::path& path);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t kept_ = 0;
};

}  // namespace kavro::place
