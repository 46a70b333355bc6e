#include "repo/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "repo/adjacent_temp_file.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"
#include "text/utf8.hpp"

namespace kavro::repo {
namespace {

using Kind = RepoErrorCode::Kind;

// A reading stream over a second descriptor of the directory, so the
// handle's own position and flags are untouched; closed on every way out.
class DirStream {
 public:
  DirStream() = default;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() { close(); }

  [[nodiscard]] bool open(const fs::DirFd& dir) {
    int flags = ::fcntl(dir.get(), F_GETFL);
    if (flags < 0) return false;
    int copy = ::openat(dir.get(), ".", flags | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    stream_ = ::fdopendir(copy);
    if (stream_ == nullptr) {
      ::close(copy);
      return false;
    }
    return true;
  }

  // The next entry; nothing at the end; kUnavailable on a read error.
  [[nodiscard]] std::expected<const dirent*, RepoErrorCode> next() {
    errno = 0;
    const dirent* entry = ::readdir(stream_);
    if (entry == nullptr && errno != 0) return dir_refusal(Kind::kUnavailable);
    return entry;
  }

  void close() {
    if (stream_ != nullptr) ::closedir(stream_);
    stream_ = nullptr;
  }

 private:
  DIR* stream_ = nullptr;
};

struct QueuedDirectory {
  std::string path;
  std::uint32_t depth = 0;
};

// A name the inventory may hold, or the refusal; `child` is its full path.
std::expected<void, RepoErrorCode> check_entry_name(std::string_view name, std::string_view child) {
  if (!text::is_valid_utf8(name)) return dir_refusal(Kind::kIncompleteInventory);
  // Half-written files belong to another writer; acting on the folder now
  // would delete or move them under its feet.
  if (name.size() >= kAdjacentTempPrefix.size() && name.starts_with(kAdjacentTempPrefix)) {
    return dir_refusal(Kind::kIncompleteInventory);
  }
  if (has_control_character(name)) return dir_refusal(Kind::kIncompleteInventory);
  if (!checked_repo_file_path(child)) return dir_refusal(Kind::kIncompleteInventory);
  return {};
}

}  // namespace

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = text::next_code_point(text, pos);
    if (!cp) continue;
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

std::expected<fs::SharedDirFd, RepoErrorCode> open_repo_directory(const fs::SharedDirFd& base, std::string_view path) {
  auto segments = repo_dir_segments(path);
  if (!segments) return dir_refusal(Kind::kInvalidPath);
  std::vector<std::string> names(segments->begin(), segments->end());
  auto opened = open_repo_dir_nofollow(base, names);
  if (!opened) return std::unexpected(repo_error_from_commit_error(opened.error()));
  if (!opened->has_value()) return dir_refusal(Kind::kNotFound);
  return std::move(**opened);
}

std::expected<DirectoryInventory, RepoErrorCode> walk_repo_directory(const fs::SharedDirFd& root,
                                                                     std::string_view operand) {
  DirectoryInventory inventory;
  inventory.path = std::string(operand);
  std::deque<QueuedDirectory> queue;
  queue.push_back(QueuedDirectory{std::string(operand), 0});

  while (!queue.empty()) {
    QueuedDirectory current = std::move(queue.front());
    queue.pop_front();

    auto dir = open_repo_directory(root, current.path);
    if (!dir) return std::unexpected(dir.error());
    auto first = fs::directory_status(**dir);
    if (!first) return dir_refusal(Kind::kUnavailable);

    std::vector<QueuedDirectory> found;
    auto over_bound = [&] {
      return inventory.files.size() + inventory.directories.size() + queue.size() + found.size() > kWalkMaxEntries;
    };
    DirStream stream;
    if (!stream.open(**dir)) return dir_refusal(Kind::kUnavailable);
    while (true) {
      auto entry = stream.next();
      if (!entry) return std::unexpected(entry.error());
      if (*entry == nullptr) break;
      std::string_view name = (*entry)->d_name;
      if (name == "." || name == "..") continue;
      std::string child = current.path + "/" + std::string(name);
      if (auto named = check_entry_name(name, child); !named) return std::unexpected(named.error());

      // Listed but gone (or unreadable) by the time we look: the tree is
      // moving under us.
      auto st = fs::status_at(**dir, name);
      if (!st || !st->has_value()) return dir_refusal(Kind::kStaleRevision);
      const struct stat& status = **st;
      if (S_ISDIR(status.st_mode)) {
        if (current.depth > kWalkMaxParentDepth) return dir_refusal(Kind::kIncompleteInventory);
        found.push_back(QueuedDirectory{std::move(child), current.depth + 1});
      } else if (S_ISREG(status.st_mode)) {
        inventory.files.push_back(InventoryEntry{std::move(child), status});
      } else {
        return dir_refusal(Kind::kIncompleteInventory);
      }
      if (over_bound()) return dir_refusal(Kind::kIncompleteInventory);
    }
    stream.close();

    auto second = fs::directory_status(**dir);
    if (!second) return dir_refusal(Kind::kUnavailable);
    if (!stat_identity_equal(*first, *second)) return dir_refusal(Kind::kStaleRevision);
    inventory.directories.emplace(current.path, InventoryEntry{current.path, *first});

    std::sort(found.begin(), found.end(),
              [](const QueuedDirectory& a, const QueuedDirectory& b) { return a.path < b.path; });
    for (auto& sub : found) queue.push_back(std::move(sub));
  }

  std::sort(inventory.files.begin(), inventory.files.end(),
            [](const InventoryEntry& a, const InventoryEntry& b) { return a.path < b.path; });
  return inventory;
}

}  // namespace kavro::repo
