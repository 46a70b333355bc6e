#include "git_snapshot/store_upkeep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "error/try.hpp"
#include "fs/atomic_file_write.hpp"
#include "fs/regular_file_read.hpp"
#include "git_snapshot/captured_tree.hpp"

namespace kavro::git_snapshot {
namespace {

using repo::RepoCommitError;

constexpr std::string_view kSweep = "sweep private Git store";
// The store's size after its last prune, in decimal, beside `objects`.
constexpr std::string_view kPrunedSizeName = "pruned-bytes";
// The reference that holds the kept tree for the prune: in the command
// root's own throwaway directory, never in the store.
constexpr std::string_view kKeepRef = "refs/kavro/acknowledged";

bool leftover(std::string_view name) { return name.starts_with("tmp_") || name.starts_with(".tmp-"); }

// The captures under way in this process, by store (its device and inode).
struct CapturesUnderWay {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> count;
};

CapturesUnderWay& captures_under_way() {
  static CapturesUnderWay captures;
  return captures;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<void, RepoCommitError> sweep_import_leftovers(const GitCommandRoot& root) {
  auto pack = fs::open_directory_at(root.objects(), "pack");
  if (!pack) {
    if (pack.error().os_error == ENOENT) return {};
    return std::unexpected(RepoCommitError::io(kSweep, pack.error()));
  }
  auto names = fs::list_names(*pack);
  if (!names) return std::unexpected(RepoCommitError::io(kSweep, names.error().error));
  for (const auto& name : *names) {
    if (!leftover(name)) continue;
    if (::unlinkat(pack->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(RepoCommitError::io(kSweep, fs::Error::from_errno(errno)));
    }
  }
  return {};
}

StoreCapture::StoreCapture(StoreCapture&& other) noexcept
    : device_(other.device_), inode_(other.inode_), held_(std::exchange(other.held_, false)) {}

StoreCapture::~StoreCapture() {
  if (!held_) return;
  auto& captures = captures_under_way();
  std::lock_guard hold(captures.mutex);
  const auto it = captures.count.find({device_, inode_});
  if (it != captures.count.end() && --it->second == 0) captures.count.erase(it);
}

std::expected<StoreCapture, RepoCommitError> begin_store_capture(const GitCommandRoot& root) {
  struct stat status {};
  if (::fstat(root.objects().get(), &status) != 0) {
    return std::unexpected(RepoCommitError::io(kSweep, fs::Error::from_errno(errno)));
  }
  const auto device = static_cast<std::uint64_t>(status.st_dev);
  const auto inode = static_cast<std::uint64_t>(status.st_ino);
  auto& captures = captures_under_way();
  // Swept while the count is held, so no capture of the store starts its
  // import until the sweep is over.
  std::lock_guard hold(captures.mutex);
  auto& count = captures.count[{device, inode}];
  if (count == 0) {
    auto swept = sweep_import_leftovers(root);
    if (!swept) {
      captures.count.erase({device, inode});
      return std::unexpected(std::move(swept.error()));
    }
  }
  ++count;
  return StoreCapture(device, inode);
}

std::expected<std::uint64_t, RepoCommitError> store_bytes(const GitCommandRoot& root) {
  KAVRO_TRY(const auto counted, run_private_git(root, {"count-objects", "-v"}));
  // "size", "size-pack" and "size-garbage" lines, in KiB.
  std::uint64_t kib = 0;
  std::string_view rest(counted);
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const auto line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    if (key != "size" && key != "size-pack" && key != "size-garbage") continue;
    const auto value = decimal(line.substr(colon + 2));
    if (!value) return std::unexpected(repo::repo_message_error("invalid Git object count"));
    kib += *value;
  }
  return kib << 10;
}

std::expected<std::uint64_t, RepoCommitError> prune_store_to_tree(const GitCommandRoot& root, const std::string& tree) {
  KAVRO_TRY(auto id, parse_git_object_id(tree));
  KAVRO_TRY_VOID(sweep_import_leftovers(root));
  KAVRO_TRY(const auto kept, run_private_git(root, {"update-ref", std::string(kKeepRef), id}));
  static_cast<void>(kept);
  // One pack of what the tree reaches; the packs and loose copies of
  // everything else go (no -k, no -A: unreachable objects are dropped, not
  // loosened).
  KAVRO_TRY(const auto packed, run_private_git(root, {"repack", "-a", "-d", "-q", "--no-write-bitmap-index"}));
  static_cast<void>(packed);
  KAVRO_TRY(const auto pruned, run_private_git(root, {"prune", "--expire=now"}));
  static_cast<void>(pruned);
  return store_bytes(root);
}

std::expected<bool, RepoCommitError> keep_store_to_tree(const fs::DirFd& module_root, const std::string& tree,
                                                        std::uint64_t floor) {
  KAVRO_TRY(auto root, create_git_command_root(module_root));
  KAVRO_TRY(const auto held, store_bytes(root));
  // A size that cannot be read (none yet, or damaged) counts as none.
  std::uint64_t after_last = 0;
  if (auto text = fs::read_whole_regular_file_at(root.objects(), kPrunedSizeName, 64)) {
    after_last = decimal(*text).value_or(0);
  }
  if (held <= after_last + std::max(floor, after_last / 2)) return false;
  KAVRO_TRY(const auto after, prune_store_to_tree(root, tree));
  auto noted = fs::write_file_atomic(root.objects(), ".tmp-pruned-bytes", kPrunedSizeName, std::to_string(after));
  if (!noted) return std::unexpected(RepoCommitError::io("note the pruned private Git store", noted.error().error));
  return true;
}

}  // namespace kavro::git_snapshot
