#pragma once
// An engine source repository made with the real git: the root and core
// module packages under repo/modules/, an https origin, and commits the
// tests move between. Also the way a test sees that nothing was written.

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "scratch_git_run.hpp"
#include "temp_dir.hpp"

namespace kavro::test {

inline constexpr std::string_view kEngineOrigin = "https://git.example.org/kavro/engine.git";

class EngineRepo {
 public:
  explicit EngineRepo(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    scratch_git(dir_, {"init", "-q", "-b", "main"});
    scratch_git(dir_, {"remote", "add", "origin", std::string(kEngineOrigin)});
    for (const char* package : {"root", "core"}) {
      put(package, "system/declaration.json", "{}");
      put(package, "system/database/kernel-contract.json", "{\"kernel\":1}");
    }
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // A file of the "root" or "core" package.
  void put(std::string_view package, std::string_view path, std::string_view bytes) {
    write_file(dir_ / "repo/modules" / package / path, bytes);
  }
  void drop(std::string_view package, std::string_view path) {
    std::filesystem::remove(dir_ / "repo/modules" / package / path);
  }
  std::string commit(const std::string& message = "c") {
    scratch_git(dir_, {"add", "-A"});
    scratch_git(dir_, {"commit", "-q", "--allow-empty", "-m", message});
    return scratch_git(dir_, {"rev-parse", "HEAD"});
  }

 private:
  std::filesystem::path dir_;
};

// Sets every entry below each root (the roots included) to an old time, so
// that anything written afterwards stands out.
inline void age_tree(const std::vector<std::filesystem::path>& roots) {
  const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& root : roots) {
    if (!std::filesystem::exists(std::filesystem::symlink_status(root))) continue;
    ::lutimes(root.c_str(), old);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) ::lutimes(entry.path().c_str(), old);
  }
}

// Entries below the roots whose modification time moved past the aged time.
inline std::vector<std::string> written_since_aged(const std::vector<std::filesystem::path>& roots) {
  std::vector<std::string> out;
  auto newer = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && st.st_mtime > 1000000000) out.push_back(p.string());
  };
  for (const auto& root : roots) {
    if (!std::filesystem::exists(std::filesystem::symlink_status(root))) continue;
    newer(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) newer(entry.path());
  }
  return out;
}

}  // namespace kavro::test
