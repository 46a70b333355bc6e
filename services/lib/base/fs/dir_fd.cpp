/*
 * Works on directory entries through open descriptors, so an operation stays in the directory its
 * handle holds even if that directory is renamed meanwhile. A name is checked with
 * single_component, copied into a NUL-terminated string and passed to an *at call; a failed call
 * becomes an Error built from errno, read before another call can change it. Path walks chain
 * open_directory_at from the origin that start_walk returns, while tree walks list a directory
 * first and then recurse through child handles. Multi-step operations have no rollback: what was
 * done before a failure stays.
 */
#include "fs/dir_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fs/detail/descriptor_calls.hpp"
#include "fs/detail/path_walk.hpp"
#include "fs/fault_injection.hpp"
#include "fs/path_components.hpp"

namespace kavro::fs {
using detail::bad_name;
using detail::errno_error;
using detail::retry_eintr;
using detail::single_component;

namespace {

// Calls `on_entry(const dirent&)` for every entry of `dir` but "." and "..",
// read through a fresh descriptor so the caller's handle (and its offset) is
// untouched. `on_entry` answers 0 to go on or an errno to stop with.
template <typename F>
std::expected<void, ListNamesError> for_each_entry(const DirFd& dir, F on_entry) {
  using Stage = ListNamesError::Stage;
  // Opening "." again gives a new open file description with its own offset; a dup would share the
  // caller's offset.
  int copy = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(ListNamesError{Stage::kOpen, Error::from_errno(errno)});
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno. A failed fdopendir has not taken the
    // descriptor, so it is still ours to close.
    int e = errno;
    ::close(copy);
    return std::unexpected(ListNamesError{Stage::kOpen, Error::from_errno(e)});
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be 0 before each call.
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      // An errno from the callback is reported as kRead too, even when it comes from the
      // callback's own system call.
      if (int e = on_entry(*entry); e != 0) {
        ::closedir(d);
        return std::unexpected(ListNamesError{Stage::kRead, Error::from_errno(e)});
      }
    }
    // The callback may have left a value in errno, which would turn a normal end of the directory
    // into an error.
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return std::unexpected(ListNamesError{Stage::kRead, Error::from_errno(e)});
  return {};
}

}  // namespace

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DirFd, Error> open_directory(const std::filesystem::path& path) {
  // The hook gets the whole path here; open_directory_at passes it a single component.
  if (int e = detail::injected_fault(Op::kOpenDirectory, path.native())) return errno_error(e);
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return errno_error(errno);
  return DirFd(fd);
}

std::expected<DirFd, Error> open_directory_at(const DirFd& dir, std::string_view name) {
  if (!single_component(name)) return bad_name();
  if (int e = detail::injected_fault(Op::kOpenDirectory, name)) return errno_error(e);
  // A string_view need not end in a NUL, hence the copy. As single_component refused any inner
  // NUL, c_str() names the whole view.
  std::string n(name);
  int fd = retry_eintr([&] { return ::openat(dir.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return errno_error(errno);
  return DirFd(fd);
}

std::expected<std::optional<struct stat>, Error> status_at(const DirFd& dir, std::string_view name) {
  if (!single_component(name)) return bad_name();
  std::string n(name);
  struct stat st {};
  if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  // Absence is a successful result holding an empty optional, so callers test two layers: the
  // expected for an error, then the optional for existence.
  if (errno == ENOENT) return std::optional<struct stat>();
  return errno_error(errno);
}

// Passes three fault steps in turn: kMakeDirectory, kOpenDirectory (inside open_directory_at) and
// kChangeMode. A failure after mkdirat leaves the directory in place, possibly with the narrower
// mode.
std::expected<DirFd, Error> make_directory_at(const DirFd& dir, std::string_view name, mode_t mode, bool exist_ok) {
  if (!single_component(name)) return bad_name();
  std::string n(name);
  if (int e = detail::injected_fault(Op::kMakeDirectory, name)) return errno_error(e);
  // EEXIST also stands for a file or a link of that name; the open below refuses those. With umask
  // 022 and mode 0775, mkdirat makes 0755 and the later fchmod brings it to 0775.
  if (::mkdirat(dir.get(), n.c_str(), mode) != 0 && !(exist_ok && errno == EEXIST)) return errno_error(errno);
  auto opened = open_directory_at(dir, name);
  if (!opened) return opened;
  if (int e = detail::injected_fault(Op::kChangeMode, name)) return errno_error(e);
  // fchmod on the opened descriptor: the mode lands on the directory we made,
  // never on something swapped in under its name.
  if (retry_eintr([&] { return ::fchmod(opened->get(), mode); }) != 0) return errno_error(errno);
  return opened;
}

// Once the file is created, a failure leaves it under its name, perhaps partly written, and a
// repeat call then gets EEXIST. Only the file is synced here; making its name durable takes a
// sync_directory on `dir`.
std::expected<void, Error> write_new_file_at(const DirFd& dir, std::string_view name, std::string_view bytes,
                                             mode_t mode) {
  if (!single_component(name)) return bad_name();
  std::string n(name);
  if (int e = detail::injected_fault(Op::kCreateFile, name)) return errno_error(e);
  int fd = retry_eintr(
      [&] { return ::openat(dir.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) return errno_error(errno);
  // Closes the descriptor on every return below, including the early error returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::size_t done = 0;
  // A write may take fewer bytes than offered: of 10 bytes, a first write of 4 sets done to 4 and
  // the next offers the remaining 6. Empty `bytes` skips the loop, and the empty file is still
  // synced.
  while (done < bytes.size()) {
    if (int e = detail::injected_fault(Op::kWrite, name)) return errno_error(e);
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // No progress and no errno: going round again could loop forever.
    if (w == 0) return std::unexpected(Error::custom("failed to write whole buffer"));
    done += static_cast<std::size_t>(w);
  }
  if (int e = detail::injected_fault(Op::kSyncFile, name)) return errno_error(e);
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return errno_error(errno);
  return {};
}

std::expected<void, Error> sync_directory(const DirFd& dir) {
  // Only a handle is known at this point, so the hook gets an empty name.
  if (int e = detail::injected_fault(Op::kSyncDirectory, {})) return errno_error(e);
  if (retry_eintr([&] { return ::fsync(dir.get()); }) != 0) return errno_error(errno);
  return {};
}

namespace {

// The names of the entries of `dir` with their types (DT_UNKNOWN resolved
// with fstatat, links not followed).
std::expected<std::vector<std::pair<std::string, bool>>, Error> list_entries(const DirFd& dir) {
  std::vector<std::pair<std::string, bool>> out;
  auto listed = for_each_entry(dir, [&](const dirent& entry) {
    bool is_dir = entry.d_type == DT_DIR;
    if (entry.d_type == DT_UNKNOWN) {
      struct stat st {};
      // An entry deleted since readdir returned it gives ENOENT here and fails the whole listing.
      if (::fstatat(dir.get(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      is_dir = S_ISDIR(st.st_mode);
    }
    out.emplace_back(std::string(entry.d_name), is_dir);
    return 0;
  });
  // The stage is dropped, as callers of this helper return a plain Error.
  if (!listed) return std::unexpected(std::move(listed.error().error));
  return out;
}

}  // namespace

// Recurses depth first, keeping one child handle open for each level. For a/b/c started at a, the
// order of the syncs is c, b, a. The first error ends the walk with the remaining directories
// unsynced.
std::expected<void, Error> sync_tree(const DirFd& dir) {
  auto entries = list_entries(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [name, is_dir] : *entries) {
    if (!is_dir) continue;
    auto child = open_directory_at(dir, name);
    if (!child) return std::unexpected(child.error());
    auto synced = sync_tree(*child);
    if (!synced) return synced;
  }
  return sync_directory(dir);
}

std::expected<void, Error> rename_no_replace_at(const DirFd& from_dir, std::string_view from_name, const DirFd& to_dir,
                                                std::string_view to_name) {
  if (!single_component(from_name) || !single_component(to_name)) return bad_name();
  // The hook sees the target name, not the source.
  if (int e = detail::injected_fault(Op::kRename, to_name)) return errno_error(e);
  std::string from(from_name);
  std::string to(to_name);
  // The kernel checks for the target and renames in one step; a status_at before a plain rename
  // would leave a gap in which the target could appear.
  if (::renameat2(from_dir.get(), from.c_str(), to_dir.get(), to.c_str(), RENAME_NOREPLACE) != 0) {
    return errno_error(errno);
  }
  return {};
}

std::expected<void, Error> remove_tree_at(const DirFd& dir, std::string_view name) {
  if (!single_component(name)) return bad_name();
  std::string n(name);
  auto st = status_at(dir, name);
  if (!st) return std::unexpected(st.error());
  if (!st->has_value()) return {};
  // The status is that of the entry itself, so a link to a directory counts as a non-directory and
  // only the link is unlinked.
  if (S_ISDIR((*st)->st_mode)) {
    auto child = open_directory_at(dir, name);
    if (!child) return std::unexpected(child.error());
    auto entries = list_entries(*child);
    if (!entries) return std::unexpected(entries.error());
    // The contents go first because AT_REMOVEDIR takes only an empty directory. is_dir is not
    // used: the recursive call asks for the status of each entry afresh.
    for (const auto& [entry, is_dir] : *entries) {
      auto removed = remove_tree_at(*child, entry);
      if (!removed) return removed;
    }
    // ENOENT means someone else removed it first, which is the wanted end state. An entry added
    // after the listing makes this fail with ENOTEMPTY.
    if (::unlinkat(dir.get(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno_error(errno);
    return {};
  }
  if (::unlinkat(dir.get(), n.c_str(), 0) != 0 && errno != ENOENT) return errno_error(errno);
  return {};
}

}  // namespace kavro::fs

namespace kavro::fs {

std::expected<void, Error> rename_at(const DirFd& from_dir, std::string_view from_name, const DirFd& to_dir,
                                     std::string_view to_name, RenameMode mode) {
  if (!single_component(from_name) || !single_component(to_name)) return bad_name();
  if (int e = detail::injected_fault(Op::kRename, to_name)) return errno_error(e);
  std::string from(from_name);
  std::string to(to_name);
  // Flags of 0 give plain rename behaviour, where an existing target is replaced.
  unsigned flags = mode == RenameMode::kNoReplace ? RENAME_NOREPLACE : 0;
  if (::renameat2(from_dir.get(), from.c_str(), to_dir.get(), to.c_str(), flags) != 0) return errno_error(errno);
  return {};
}

std::expected<void, Error> remove_file_at(const DirFd& dir, std::string_view name) {
  if (!single_component(name)) return bad_name();
  if (int e = detail::injected_fault(Op::kRemove, name)) return errno_error(e);
  std::string n(name);
  // Without AT_REMOVEDIR the kernel refuses to unlink a directory.
  if (::unlinkat(dir.get(), n.c_str(), 0) != 0) return errno_error(errno);
  return {};
}

namespace detail {

// The returned components point into `text`, so the caller must keep that string alive and
// unchanged until the walk ends.
std::expected<WalkStart, PathOpenError> start_walk(const std::string& text) {
  using Stage = PathOpenError::Stage;
  // As a C string the path would end at the NUL: "a\0b" would open "a".
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(PathOpenError{Stage::kComponent, Error::from_errno(EINVAL)});
  }
  // Refused before the walk, so a path that climbs out opens (or creates) nothing.
  auto components = path_components(text);
  if (!components) {
    return std::unexpected(PathOpenError{Stage::kParentTraversal, Error::custom("parent traversal")});
  }
  auto origin = open_directory(path_origin(text));
  if (!origin) return std::unexpected(PathOpenError{Stage::kOrigin, std::move(origin.error())});
  return WalkStart{std::move(*origin), std::move(*components)};
}

}  // namespace detail

std::expected<DirFd, PathOpenError> open_path_nofollow(const std::filesystem::path& path) {
  auto walk = detail::start_walk(path.native());
  if (!walk) return std::unexpected(std::move(walk.error()));
  DirFd current = std::move(walk->origin);
  // For "/a//b" the origin is "/", then "a" is opened relative to it and "b" relative to "a". With
  // no components the origin itself is returned.
  for (std::string_view component : walk->components) {
    auto next = open_directory_at(current, component);
    if (!next) return std::unexpected(PathOpenError{PathOpenError::Stage::kComponent, next.error()});
    // The move assignment closes the previous directory, so a walk holds at most two descriptors
    // however deep the path is.
    current = std::move(*next);
  }
  return current;
}

std::expected<std::vector<std::string>, ListNamesError> list_names(const DirFd& dir) {
  std::vector<std::string> out;
  auto listed = for_each_entry(dir, [&](const dirent& entry) {
    // Copied into a string, since the next readdir may overwrite the entry. Names keep the order
    // readdir gives; nothing sorts them.
    out.emplace_back(entry.d_name);
    return 0;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return out;
}

}  // namespace kavro::fs

namespace kavro::fs {

std::expected<void, Error> create_directory_at(const DirFd& dir, std::string_view name, mode_t mode) {
  if (!single_component(name)) return bad_name();
  if (int e = detail::injected_fault(Op::kMakeDirectory, name)) return errno_error(e);
  std::string n(name);
  if (::mkdirat(dir.get(), n.c_str(), mode) != 0) return errno_error(errno);
  return {};
}

}  // namespace kavro::fs

namespace kavro::fs {

std::expected<void, Error> remove_directory_at(const DirFd& dir, std::string_view name) {
  if (!single_component(name)) return bad_name();
  if (int e = detail::injected_fault(Op::kRemove, name)) return errno_error(e);
  std::string n(name);
  if (::unlinkat(dir.get(), n.c_str(), AT_REMOVEDIR) != 0) return errno_error(errno);
  return {};
}

std::expected<struct stat, Error> directory_status(const DirFd& dir) {
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return errno_error(errno);
  return st;
}

std::expected<void, Error> set_directory_mode(const DirFd& dir, mode_t mode) {
  if (int e = detail::injected_fault(Op::kChangeMode, {})) return errno_error(e);
  // fchmod ignores the umask, so the bits are set as given.
  if (retry_eintr([&] { return ::fchmod(dir.get(), mode); }) != 0) return errno_error(errno);
  return {};
}

}  // namespace kavro::fs
