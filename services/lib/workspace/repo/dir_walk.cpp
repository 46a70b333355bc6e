#include "repo/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "repo/adjacent_temp_file.hpp"
#include "repo/leftover_temp.hpp"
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

// Passes on a directory read again after a sweep before the walk gives up
// (stale_revision): each pass sweeps at least one leftover, so only a
// folder where writers keep dying gets there.
constexpr unsigned kWalkSweepPasses = 16;

std::unexpected<RepoErrorCode> incomplete(std::string child) {
  return std::unexpected(RepoErrorCode::incomplete_inventory(std::move(child)));
}

// What becomes of an entry by its name.
enum class NameVerdict { kInventory, kSwept };

// Whether the inventory may hold the entry `name` of `dir`, or the refusal;
// `child` is its full path. A temporary file whose writer has gone is
// swept instead.
std::expected<NameVerdict, RepoErrorCode> check_entry_name(const fs::DirFd& dir, std::string_view name,
                                                           std::string_view child) {
  if (!text::is_valid_utf8(name)) return incomplete(std::string(child));
  if (name.size() >= kAdjacentTempPrefix.size() && name.starts_with(kAdjacentTempPrefix)) {
    // A half-written file of a writer that is still at work: acting on the
    // folder now would delete or move it under its feet.
    if (!is_adjacent_temp_name(name)) return incomplete(std::string(child));
    auto swept = sweep_leftover_temp(dir, name);
    if (!swept) return dir_refusal(Kind::kUnavailable);
    if (*swept == TempFileState::kSwept) return NameVerdict::kSwept;
    return incomplete(std::string(child));
  }
  if (has_control_character(name)) return incomplete(std::string(child));
  if (!checked_repo_file_path(child)) return incomplete(std::string(child));
  return NameVerdict::kInventory;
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
    const std::size_t files_before = inventory.files.size();
    std::vector<QueuedDirectory> found;
    std::optional<struct stat> first;
    for (unsigned pass = 0; !first; ++pass) {
      auto status = fs::directory_status(**dir);
      if (!status) return dir_refusal(Kind::kUnavailable);
      auto over_bound = [&] {
        return inventory.files.size() + inventory.directories.size() + queue.size() + found.size() > kWalkMaxEntries;
      };
      bool swept = false;
      DirStream stream;
      if (!stream.open(**dir)) return dir_refusal(Kind::kUnavailable);
      while (true) {
        auto entry = stream.next();
        if (!entry) return std::unexpected(entry.error());
        if (*entry == nullptr) break;
        std::string_view name = (*entry)->d_name;
        if (name == "." || name == "..") continue;
        std::string child = current.path + "/" + std::string(name);
        auto named = check_entry_name(**dir, name, child);
        if (!named) return std::unexpected(named.error());
        if (*named == NameVerdict::kSwept) {
          swept = true;
          continue;
        }

        // Listed but gone (or unreadable) by the time we look: the tree is
        // moving under us.
        auto st = fs::status_at(**dir, name);
        if (!st || !st->has_value()) return dir_refusal(Kind::kStaleRevision);
        const struct stat& entry_status = **st;
        if (S_ISDIR(entry_status.st_mode)) {
          if (current.depth > kWalkMaxParentDepth) return incomplete(std::move(child));
          found.push_back(QueuedDirectory{std::move(child), current.depth + 1});
        } else if (S_ISREG(entry_status.st_mode)) {
          inventory.files.push_back(InventoryEntry{std::move(child), entry_status});
        } else {
          return incomplete(std::move(child));
        }
        if (over_bound()) return incomplete(current.path + "/" + std::string(name));
      }
      stream.close();

      auto second = fs::directory_status(**dir);
      if (!second) return dir_refusal(Kind::kUnavailable);
      if (swept) {
        // The sweep changed the directory: it is read again as it is now.
        if (pass + 1 == kWalkSweepPasses) return dir_refusal(Kind::kStaleRevision);
        inventory.files.erase(inventory.files.begin() + static_cast<std::ptrdiff_t>(files_before),
                              inventory.files.end());
        found.clear();
        continue;
      }
      if (!stat_identity_equal(*status, *second)) return dir_refusal(Kind::kStaleRevision);
      first = *status;
    }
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
