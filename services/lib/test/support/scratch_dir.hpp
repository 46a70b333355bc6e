#pragma once
// A private directory per test on a chosen kind of file system (tmpfs or the
// machine's disk), removed with everything in it afterwards. File-layer tests
// run on both, since rename, fsync and O_TMPFILE-free creation behave per
// file system.

#include <stdlib.h>
#include <sys/statfs.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <linux/magic.h>

namespace kavro::test {

enum class FsKind { kTmpfs, kDisk };

inline const char* fs_kind_name(FsKind kind) { return kind == FsKind::kTmpfs ? "tmpfs" : "disk"; }

// A base directory of that kind, or nothing when the machine has none.
inline std::optional<std::filesystem::path> scratch_base(FsKind kind) {
  auto is_tmpfs = [](const char* path) {
    struct statfs st {};
    return ::statfs(path, &st) == 0 && st.f_type == TMPFS_MAGIC;
  };
  if (kind == FsKind::kTmpfs) {
    if (is_tmpfs("/dev/shm")) return std::filesystem::path("/dev/shm");
    return std::nullopt;
  }
  for (const char* base : {"/var/tmp", "/tmp"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(base, ec) && !is_tmpfs(base)) return std::filesystem::path(base);
  }
  return std::nullopt;
}

class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& base) {
    std::string templ = (base / "kavro-fs-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(templ);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kavro::test
