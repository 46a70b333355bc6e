#pragma once
// The web app files the app server has opened, kept between requests. A
// kept file is handed out only while the path still shows the identity it
// was opened under (device, inode, size, change and modification times, one
// link, regular): one lstat instead of the walk, open and read of every
// request. Any change, a replacement by a link included, sends the request
// back to the checked open. Small files are kept as their bytes; larger ones
// as the open file, which the server sends with sendfile.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/response.hpp"

namespace kavro::serve {

// One file as the cache hands it out: exactly one of the two is set.
struct WebAppFile {
  // The bytes, for a file of at most WebAppFileCache::kLargestInMemory.
  std::shared_ptr<const std::string> bytes;
  // The open file and its size, for a larger one. Its bytes are read when
  // the answer is sent, from the file the path named when it was handed out.
  std::shared_ptr<const http::FileBody> file;

  [[nodiscard]] std::uint64_t size() const { return bytes ? bytes->size() : file ? file->size : 0; }
};

class WebAppFileCache {
 public:
  // Up to this a file is held in memory and goes out with its head in one
  // write; past it, sendfile's saved copy outweighs its extra system call.
  static constexpr std::uint64_t kLargestInMemory = 64 * 1024;
  // Files above this are opened for each request, never kept.
  static constexpr std::uint64_t kLargestKept = 4 * 1024 * 1024;
  // Past this total of bytes held in memory the cache starts over.
  static constexpr std::uint64_t kKeptTotal = 64 * 1024 * 1024;
  // Past this many open files kept the cache starts over: a web app has
  // tens of assets, and the program's descriptors are limited.
  static constexpr std::size_t kKeptFiles = 256;

  // The file at `path`, checked as module_refresh::open_web_app_artifact
  // checks it (its refusals unchanged, and read_opened_artifact's for a
  // file held in memory).
  [[nodiscard]] std::expected<WebAppFile, std::string> open(const std::filesystem::path& path, std::uint64_t limit);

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
    WebAppFile file;
  };
  // Nothing for what the checked open would not serve as it stands.
  [[nodiscard]] static std::expected<Identity, int> identity_of(const struct stat& st);
  [[nodiscard]] static std::expected<Identity, int> identity_of(const std::filesystem::path& path);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t kept_bytes_ = 0;
  std::size_t kept_files_ = 0;
};

}  // namespace kavro::serve
