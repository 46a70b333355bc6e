/*
 * Walks a module's directories with an explicit stack of open streams and stores the content of
 * each regular file it accepts. Each name passes cheap checks first (text, link, projection,
 * segment, length), then its type is read, and only then is it opened and its status taken from
 * the descriptor. That status goes on to the file capture, which compares it with a later one to
 * notice writes made during the read. Limits on depth, entries and files end the walk with an
 * error, while names that cannot be projected are passed over.
 */
#include "git_snapshot/capture_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "conversion/capture_gate.hpp"
#include "fs/dir_stream.hpp"
#include "git_snapshot/capture_errors.hpp"
#include "log/logger.hpp"
#include "repo/directory_listing.hpp"
#include "repo/projection_class.hpp"
#include "repo/repo_path.hpp"
#include "text/utf8.hpp"

namespace kavro::git_snapshot {
namespace {

using repo::repo_message_error;
using repo::RepoCommitError;

// One directory being read. A stream stays open for each level on the stack, so the depth limit
// also bounds the open descriptors: from depth 0 with a maximum of 3 there are at most 4.
struct Frame {
  fs::DirStream stream;
  std::string path;
  std::uint64_t depth = 0;
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The entry's type without opening it: the directory stream's own answer, or
// its status when the file system does not give one. Nothing when it is gone.
std::expected<std::optional<unsigned char>, int> entry_type(DIR* stream, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(::dirfd(stream), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // The name was removed after readdir returned it, which counts as absence, not as a failed
    // walk.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  if (S_ISDIR(st.st_mode)) return static_cast<unsigned char>(DT_DIR);
  if (S_ISREG(st.st_mode)) return static_cast<unsigned char>(DT_REG);
  if (S_ISLNK(st.st_mode)) return static_cast<unsigned char>(DT_LNK);
  return static_cast<unsigned char>(DT_UNKNOWN);
}

}  // namespace

std::expected<CapturedFile, RepoCommitError> capture_repo_file(fs::FileFd file, const struct stat& before,
                                                               std::string_view path, BlobPack& pack,
                                                               std::string_view recheck_operation) {
  // The status each read is judged against: the one it started from.
  struct stat seen = before;
  // Returns nothing to accept the record, or the file's present size when the content must be read
  // again.
  const BlobSettled settled =
      [&](const CapturedFile& record) -> std::expected<std::optional<std::uint64_t>, RepoCommitError> {
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) return io_failure(recheck_operation, errno);
    const auto size = static_cast<std::uint64_t>(seen.st_size);
    // The bytes read and both sizes must agree: a file opened at 10 bytes and appended to 15 is
    // rejected. The modification time reveals a rewrite of equal length, and the change time one
    // whose modification time was set back.
    const bool unchanged = record.byte_size == size && static_cast<std::uint64_t>(after.st_size) == size &&
                           same_time(seen.st_mtim, after.st_mtim) && same_time(seen.st_ctim, after.st_ctim);
    if (unchanged) return std::nullopt;
    // The next read is judged against this newer status; kept at the first one, a single change
    // would make every later attempt fail too.
    seen = after;
    return static_cast<std::uint64_t>(after.st_size);
  };
  return capture_blob(pack, path, file, static_cast<std::uint64_t>(before.st_size), settled);
}

std::expected<void, RepoCommitError> walk_capture_subtree(const fs::DirFd& dir, std::string_view path,
                                                          std::uint64_t depth, std::vector<CapturedFile>& files,
                                                          std::vector<std::string>& links,
                                                          const conversion::CaptureLimits& limits,
                                                          std::uint64_t& entries_budget, BlobPack& pack) {
  if (path.size() > repo::kMaxRepoPathBytes) return std::unexpected(RepoCommitError::path_too_long());
  if (depth > limits.snapshot_depth_max) {
    return std::unexpected(repo_message_error(repo::depth_limit_message(depth, limits.snapshot_depth_max)));
  }
  auto first = fs::open_dir_stream(dir.get());
  if (!first) return io_failure("enumerate module repo", first.error());
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(*first), std::string(path), depth});

  while (!stack.empty()) {
    Frame& top = stack.back();
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    const dirent* entry = ::readdir(top.stream.get());
    if (entry == nullptr) {
      if (errno != 0) return io_failure("read module repo entry", errno);
      stack.pop_back();
      continue;
    }
    // Charged before any filter, so skipped names count as well: a budget of 4 covers ".", ".."
    // and two names, and a fifth entry fails the walk.
    if (entries_budget == 0) return entries_limit_failure(limits.snapshot_entries_max);
    --entries_budget;

    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !text::is_valid_utf8(name)) continue;
    std::string relative = top.path.empty() ? std::string(name) : fmt::format("{}/{}", top.path, name);
    // The database's file bucket would follow a link wherever it points, so
    // every link the walk meets is reported, whatever its name.
    if (entry->d_type == DT_LNK) {
      links.push_back(std::move(relative));
      continue;
    }
    // An excluded directory is dropped here and so never descended into.
    if (repo::projection_exclusion(relative) != repo::ProjectionClass::kCanonical) continue;
    if (auto refused = repo::check_path_segment(name)) {
      log::warn(kSnapshotLogTarget, "MODULE_REPO_ENTRY_SKIPPED",
                {{"path", relative}, {"error", RepoCommitError::invalid_name(std::string(*refused)).text()}});
      continue;
    }
    if (relative.size() > repo::kMaxRepoPathBytes) {
      log::warn(kSnapshotLogTarget, "MODULE_REPO_ENTRY_SKIPPED: path too long", {{"path", relative}});
      continue;
    }

    auto type = entry_type(top.stream.get(), *entry);
    if (!type) return io_failure("inspect module repo entry", type.error());
    if (*type && **type == DT_LNK) {
      links.push_back(std::move(relative));
      continue;
    }
    // Links, pipes, sockets and devices are never opened: opening a socket
    // fails and opening a device may act on it.
    if (!*type || (**type != DT_DIR && **type != DT_REG)) continue;

    // The entry may have been replaced since its type was read. O_NOFOLLOW turns a new link into
    // ELOOP, and O_NONBLOCK keeps a new pipe from blocking until a writer appears.
    const int fd = ::openat(::dirfd(top.stream.get()), entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOENT) continue;
      return io_failure("open module repo entry", errno);
    }
    fs::FileFd opened(fd);
    // From here the descriptor's own type decides, because the name may now lead to something
    // else.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_failure("inspect module repo entry", errno);

    if (S_ISDIR(st.st_mode)) {
      // Only directories add depth: with a maximum of 2, "a/b" and its files are captured, while a
      // directory "a/b/c" fails the walk.
      const std::uint64_t child_depth = top.depth + 1;
      if (child_depth > limits.snapshot_depth_max) {
        return std::unexpected(repo_message_error(repo::depth_limit_message(child_depth, limits.snapshot_depth_max)));
      }
      // The stream has a descriptor of its own, so `opened` may close its one.
      auto child = fs::open_dir_stream(fd);
      if (!child) return io_failure("open module repo entry", child.error());
      // `top` is invalid once the stack grows.
      stack.push_back(Frame{std::move(*child), std::move(relative), child_depth});
    } else if (S_ISREG(st.st_mode)) {
      if (files.size() >= limits.snapshot_files_max) {
        return files_limit_failure(limits.snapshot_files_max);
      }
      auto record = capture_repo_file(std::move(opened), st, relative, pack, "recheck module repo entry");
      if (!record) return std::unexpected(std::move(record.error()));
      files.push_back(std::move(*record));
    }
  }
  return {};
}

}  // namespace kavro::git_snapshot
