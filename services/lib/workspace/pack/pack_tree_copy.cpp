/*
 * Copies directory trees with checks ahead of each file written, and empties or replaces a folder
 * while its top `.git` stays. copy_pack_tree starts a recursive walk that hands regular files to
 * copy_regular_file and passes one counter down, so the limits apply to the tree as a whole.
 * replace_pack_tree clears the destination and then uses the same copy. Nothing here undoes a
 * step: a failure midway leaves a partial tree, so a caller that needs the old one must hold a
 * backup.
 */
#include "pack/pack_tree_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "fs/dir_fd.hpp"
#include "fs/fault_injection.hpp"
#include "fs/fs_error.hpp"
#include "pack/detail/pack_git_files.hpp"
#include "pack/unit_path.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace {

// The copy of one regular file: read without following a link, written
// without following one either, with the source's permission bits.
std::expected<void, std::string> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The entry may have changed since the walk looked at it: O_NOFOLLOW makes the open fail on a
  // link, and O_NONBLOCK keeps it from hanging on a FIFO, which the fstat test then refuses.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return std::unexpected(detail::errno_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    return std::unexpected(detail::errno_text(e));
  }
  // A nonzero value is taken as an errno and reported as if creating the file had failed.
  if (const int injected = fs::detail::injected_fault(fs::Op::kCreateFile, to.filename().native()); injected != 0) {
    ::close(in);
    return std::unexpected(detail::errno_text(injected));
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return std::unexpected(detail::errno_text(e));
  }
  int failure = 0;
  char buffer[65536];
  while (failure == 0) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    // A write may take less than asked: with n = 65536 and a first write of 4096, the next one
    // sends the remaining 61440 bytes. A result of 0 becomes EIO, as the loop would otherwise
    // never end.
    for (ssize_t done = 0; done < n && failure == 0;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) failure = w < 0 ? errno : EIO;
      if (w > 0) done += w;
    }
  }
  // The umask cuts the mode given to open, and an existing file keeps its old mode. A source of
  // 0775 under umask 022 would arrive as 0755 without this call.
  if (failure == 0 && ::fchmod(out, st.st_mode & 07777) != 0) failure = errno;
  ::close(in);
  // Closing can report a delayed write error, so it counts too, unless an earlier failure is
  // already held.
  if (::close(out) != 0 && failure == 0) failure = errno;
  if (failure != 0) return std::unexpected(detail::errno_text(failure));
  return {};
}

// Judges the text of the path alone: `a/../b` is refused though it would stay inside, while
// `..data` passes. An empty path means that no relative form was found.
bool escapes_root(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return true;
  return std::ranges::any_of(relative, [](const std::filesystem::path& part) { return part == ".."; });
}

}  // namespace

std::string pack_path_escaped_error() { return std::string(kPackPathEscaped); }
std::string pack_schema_path_escaped_error() { return std::string(kPackSchemaPathEscaped); }
std::string pack_scope_missing_error() { return std::string(kPackScopeMissing); }
std::string resolved_pack_no_commit_error() { return std::string(kResolvedPackNoCommit); }

void collect_walked_path(std::vector<std::string>& paths, std::string_view path) {
  std::string text(path);
  std::ranges::replace(text, '\\', '/');
  paths.push_back(std::move(text));
}

std::expected<void, std::string> copy_pack_tree(const std::filesystem::path& source,
                                                const std::filesystem::path& destination) {
  // Made before the walk, so a missing source still leaves an empty destination folder.
  if (auto made = detail::make_directories(destination); !made) return made;
  ArchiveCounter counter;
  return copy_pack_tree_walk(source, destination, source, counter);
}

// `root` stays the top of the source at each level, and targets are built from the path relative
// to it: root `/a`, entry `/a/sub/x` and destination `/b` give `/b/sub/x`.
std::expected<void, std::string> copy_pack_tree_walk(const std::filesystem::path& directory,
                                                     const std::filesystem::path& destination,
                                                     const std::filesystem::path& root, ArchiveCounter& counter) {
  std::error_code ec;
  if (!std::filesystem::exists(directory, ec) || ec) return {};
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(detail::errno_text(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path entry = it->path();
    const std::filesystem::path relative = entry.lexically_relative(root);
    if (entry.filename() == ".git") {
      // The relative path tells the top `.git`, which is skipped, from one such as `sub/.git`,
      // which ends the copy.
      if (relative == ".git") continue;
      return std::unexpected(std::string(kPackContainsGit));
    }
    struct stat st {};
    // lstat reports a link as a link. With stat, a link to a directory would be walked into.
    if (::lstat(entry.c_str(), &st) != 0) return std::unexpected(detail::errno_text(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kPackFileSymlink));
    if (escapes_root(relative)) return std::unexpected(pack_path_escaped_error());
    const std::filesystem::path target = destination / relative;
    if (S_ISDIR(st.st_mode)) {
      if (auto made = detail::make_directories(target); !made) return made;
      if (auto walked = copy_pack_tree_walk(entry, destination, root, counter); !walked) return walked;
      continue;
    }
    // Counted before the copy, so the file that breaks a limit is not written. Directories are not
    // counted.
    if (auto counted = count_archive_entry(counter, effective_archive_limits(), static_cast<std::uint64_t>(st.st_size));
        !counted) {
      return counted;
    }
    if (auto made = detail::make_directories(target.parent_path()); !made) return made;
    if (auto copied = copy_regular_file(entry, target); !copied) return copied;
  }
  // A failed increment turns the iterator into the end iterator, so `ec` alone tells a read error
  // from a finished listing.
  if (ec) return std::unexpected(detail::errno_text(ec.value()));
  return {};
}

std::expected<void, std::string> remove_pack_entry(const std::filesystem::path& directory, std::string_view name) {
  // A bare name such as `pack` has an empty parent path, so `.` stands in as the base of the
  // check.
  const auto parent = directory.parent_path().empty() ? std::filesystem::path(".") : directory.parent_path();
  if (auto checked = check_unit_path(parent, directory, kPackFolderSymlink); !checked) return checked;
  auto dir = fs::open_directory(directory);
  if (!dir) return std::unexpected(dir.error().text());
  if (auto removed = fs::remove_tree_at(*dir, name); !removed) return std::unexpected(removed.error().text());
  return {};
}

std::expected<void, std::string> clear_worktree_except_git(const std::filesystem::path& directory) {
  struct stat st {};
  // lstat also finds a dangling link, which then reaches the link check below instead of passing
  // for a missing directory.
  if (::lstat(directory.c_str(), &st) != 0) return {};
  const auto parent = directory.parent_path().empty() ? std::filesystem::path(".") : directory.parent_path();
  if (auto checked = check_unit_path(parent, directory, kPackFolderSymlink); !checked) return checked;
  // One open handle for the listing and every removal: the entries removed
  // are those of this very directory, whatever is renamed meanwhile.
  auto dir = fs::open_directory(directory);
  if (!dir) return std::unexpected(dir.error().text());
  auto names = fs::list_names(*dir);
  if (!names) return std::unexpected(names.error().error.text());
  for (const auto& name : *names) {
    if (name == ".git") continue;
    if (auto removed = fs::remove_tree_at(*dir, name); !removed) return std::unexpected(removed.error().text());
  }
  return {};
}

std::expected<void, std::string> replace_pack_tree(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination) {
  if (auto made = detail::make_directories(destination); !made) return made;
  // Clearing first keeps files that `source` no longer has from surviving. `source` must not lie
  // inside `destination`, or it would be emptied before it is read.
  if (auto cleared = clear_worktree_except_git(destination); !cleared) return cleared;
  return copy_pack_tree(source, destination);
}

std::expected<std::string, std::string> pack_path_argument(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // Just the first character of the whole path counts: `-x/pack` is refused, `./-x` passes.
  if (text.empty() || text.front() == '-' || !text::is_valid_utf8(text)) {
    return std::unexpected(std::string(kPackPathUnusable));
  }
  return text;
}

}  // namespace kavro::pack
