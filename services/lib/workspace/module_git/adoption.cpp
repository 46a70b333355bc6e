/*
 * Makes a module directory hold the same adoptable files as a git checkout, and turns an acquired
 * status into a configure request. adopt_checkout opens both tree tops, lists each side with the
 * same walk, unlinks module files the checkout lacks, then copies over those that differ. Both
 * listings finish before the first change, so an entry the walk refuses stops the run with the
 * module untouched. The file work goes through directory descriptors and single-segment opens that
 * refuse symlinks, so a swapped path component cannot lead it out of the tree.
 */
#include "module_git/adoption.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fs/file_fd.hpp"
#include "module_git/configure.hpp"
#include "module_git/ignore_check.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

// Buffer size for copying and comparing; unchanged keeps two of these on the stack, 64 KiB
// together.
constexpr std::size_t kCompareChunk = 32768;

std::string errno_text(int number) { return fs::Error::from_errno(number).text(); }

git_run::ModuleGitError not_ordinary(std::string_view path) {
  return git_run::ModuleGitError::of(fmt::format(
      "module_git: pull refused: `{}` is not an ordinary file or directory; canonical module files were not changed",
      path));
}

// The pattern is known only at run time, so fmt cannot check it while compiling: it must have two
// placeholders, path first and error text second. Taking the error by value lets callers pass
// errno before formatting can alter it.
git_run::ModuleGitError with_path(std::string_view pattern, std::string_view path, int error) {
  return git_run::ModuleGitError::of(fmt::format(fmt::runtime(pattern), path, errno_text(error)));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Cuts at the last slash: "a/b/c.txt" gives "a/b" and "c.txt", while "c.txt" gives an empty
// parent, which open_relative_dir resolves to the top itself.
std::pair<std::string, std::string> split_parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// A match carries the pattern that decided it. One starting with "!" re-includes the path, so
// "!keep.txt" counts as not ignored; an empty pattern still counts as ignored.
bool is_ignore_match(const IgnoreMatches& matches, std::string_view candidate) {
  auto it = matches.find(candidate);
  return it != matches.end() && (it->second.empty() || !it->second.starts_with("!"));
}

// Turns a module-relative path into one relative to the work tree: with directory "mods/a",
// "x.txt" becomes "mods/a/x.txt". Questions and lookups must both use this form, or the match is
// not found.
std::string work_tree_candidate(const GitSettings& settings, std::string_view path) {
  return settings.directory ? *settings.directory + "/" + std::string(path) : std::string(path);
}

// One opened directory entry; path is relative to the tree top. The entry owns fd until it is
// closed or handed on, and -1 marks it as no longer owned.
struct WalkEntry {
  std::string path;
  bool is_dir = false;
  int fd = -1;
};

// Works one directory at a time: open and type-check every entry, ask the ignore rules about them
// in one batch, then keep files and descend into directories. Descriptors stay open in between, so
// the object descended into is the one that was checked. Results are appended to out in walk
// order, unsorted.
std::expected<void, git_run::ModuleGitError> walk_adoption_tree(const fs::DirFd& dir, const std::string& rel,
                                                                const std::filesystem::path& root,
                                                                const git_run::ModuleGitPaths& paths,
                                                                const GitSettings& settings, const KnownPaths& known,
                                                                AdoptionSide side, std::vector<std::string>& out) {
  auto names = fs::list_names(dir);
  if (!names) {
    if (names.error().stage == fs::ListNamesError::Stage::kOpen) {
      return std::unexpected(
          git_run::ModuleGitError::of("module_git: cannot enumerate adoption: " + names.error().error.text()));
    }
    return std::unexpected(
        git_run::ModuleGitError::of("module_git: cannot read adoption entry: " + names.error().error.text()));
  }
  std::vector<WalkEntry> entries;
  // Needed on each early return because the entries hold raw descriptors; resetting to -1 keeps a
  // descriptor from being closed twice.
  auto close_all = [&entries] {
    for (auto& e : entries) {
      if (e.fd >= 0) ::close(e.fd);
      e.fd = -1;
    }
  };
  for (const auto& name : *names) {
    // A name that is not valid UTF-8 is refused rather than skipped, and the error names the
    // containing directory instead of the name.
    if (!text::is_valid_utf8(name)) {
      close_all();
      return std::unexpected(not_ordinary(rel));
    }
    std::string path = rel.empty() ? name : rel + "/" + name;
    // Skipped before opening, so a link or device at such a path causes no refusal. The config
    // test uses the module root on both sides, so these paths appear in neither list and are
    // neither overwritten nor removed.
    if (is_unlisted_worktree_path(path) || is_present_module_config(root, path)) continue;
    // O_NONBLOCK keeps a FIFO from hanging the open until its type can be checked below;
    // O_NOFOLLOW makes a symlink fail here and be refused.
    const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      close_all();
      return std::unexpected(not_ordinary(path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      close_all();
      return std::unexpected(with_path("module_git: cannot inspect `{}`: {}", path, err));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      ::close(fd);
      close_all();
      return std::unexpected(not_ordinary(path));
    }
    entries.push_back(WalkEntry{std::move(path), S_ISDIR(st.st_mode), fd});
  }
  std::vector<std::string> tree_question;
  std::vector<std::string> root_question;
  for (const auto& e : entries) {
    // The trailing slash tells git the path is a directory, so a pattern such as "build/" applies
    // even if the path is absent from the tree being asked.
    tree_question.push_back(work_tree_candidate(settings, e.path) + (e.is_dir ? "/" : ""));
    // Module files may also be ignored by rules seen from the module root, where paths carry no
    // directory prefix.
    if (side == AdoptionSide::kModule) root_question.push_back(e.path + (e.is_dir ? "/" : ""));
  }
  IgnoreMatches root_matches;
  if (side == AdoptionSide::kModule) {
    auto asked = check_ignore_paths(paths.git_dir, root, root_question);
    if (!asked) {
      close_all();
      return std::unexpected(asked.error());
    }
    root_matches = std::move(*asked);
  }
  auto tree_matches = check_ignore_paths(paths.git_dir, paths.work_tree, tree_question);
  if (!tree_matches) {
    close_all();
    return std::unexpected(tree_matches.error());
  }
  for (auto& e : entries) {
    const std::string candidate = work_tree_candidate(settings, e.path);
    if (!e.is_dir) {
      bool left_out = false;
      // A known path is listed even when an ignore rule matches it; the rules only leave out files
      // that are not known.
      if (!known.contains(e.path)) {
        left_out = is_ignore_match(*tree_matches, candidate) ||
                   (side == AdoptionSide::kModule && is_ignore_match(root_matches, e.path));
      }
      if (!left_out) out.push_back(e.path);
    } else {
      bool pruned = false;
      // Pruning drops the whole subtree, so a directory with a known path below it is walked
      // regardless of the rules, and its other files are judged one by one.
      if (!has_known_path_under(known, e.path)) {
        pruned = is_literal_ignore_match(*tree_matches, candidate + "/") ||
                 (side == AdoptionSide::kModule && is_literal_ignore_match(root_matches, e.path + "/"));
      }
      if (!pruned) {
        // Ownership passes to sub, so the entry is reset before recursing; otherwise close_all
        // would close the same descriptor again after a failure.
        fs::DirFd sub(e.fd);
        e.fd = -1;
        auto walked = walk_adoption_tree(sub, e.path, root, paths, settings, known, side, out);
        if (!walked) {
          close_all();
          return walked;
        }
      }
    }
    // Closes files and pruned directories; a walked directory already shows -1.
    if (e.fd >= 0) ::close(e.fd);
    e.fd = -1;
  }
  return {};
}

// Copies from the current offset of the source to its end. A write may take fewer bytes than
// asked, so the inner loop resumes at done; a write of zero bytes is reported as EIO instead of
// looping forever.
std::expected<void, git_run::ModuleGitError> copy_fd(int from, int to, std::string_view path) {
  std::array<char, kCompareChunk> buffer;
  while (true) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(with_path("module_git: cannot write `{}`: {}", path, errno));
    if (n == 0) return {};
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(with_path("module_git: cannot write `{}`: {}", path, w < 0 ? errno : EIO));
      done += static_cast<std::size_t>(w);
    }
  }
}

// Whether the module file equals the checkout file (see the header's rule).
std::expected<bool, git_run::ModuleGitError> unchanged(int checkout_fd, int module_fd, std::string_view path) {
  struct stat c {
  }, m{};
  if (::fstat(checkout_fd, &c) != 0 || ::fstat(module_fd, &m) != 0) {
    return std::unexpected(with_path("module_git: cannot compare `{}`: {}", path, errno));
  }
  if (!S_ISREG(m.st_mode)) return std::unexpected(not_ordinary(path));
  // Cheap checks before reading contents. A module file with a second hard link counts as changed,
  // so it is replaced by a file of its own. The module mode keeps its special bits in the
  // comparison: 04755 differs from a checkout mode of 0755.
  if (c.st_size != m.st_size || m.st_nlink != 1 || (m.st_mode & 07777) != (c.st_mode & 0777) || c.st_uid != m.st_uid ||
      c.st_gid != m.st_gid) {
    return false;
  }
  std::array<char, kCompareChunk> a, b;
  off_t offset = 0;
  while (true) {
    // Positioned reads leave both descriptors' offsets alone. Equal counts of zero mean both files
    // ended together.
    const ssize_t na = ::pread(checkout_fd, a.data(), a.size(), offset);
    const ssize_t nb = ::pread(module_fd, b.data(), b.size(), offset);
    if (na < 0 || nb < 0) return std::unexpected(with_path("module_git: cannot compare `{}`: {}", path, errno));
    if (na != nb || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(na)) != 0) return false;
    if (na == 0) break;
    offset += na;
  }
  // A second look catches a file written to during the comparison; differing sizes or times give
  // false, so the caller copies instead of trusting the bytes read.
  struct stat c2 {
  }, m2{};
  if (::fstat(checkout_fd, &c2) != 0 || ::fstat(module_fd, &m2) != 0) {
    return std::unexpected(with_path("module_git: cannot compare `{}`: {}", path, errno));
  }
  auto same_times = [](const struct stat& x, const struct stat& y) {
    return x.st_size == y.st_size && x.st_mtim.tv_sec == y.st_mtim.tv_sec && x.st_mtim.tv_nsec == y.st_mtim.tv_nsec &&
           x.st_ctim.tv_sec == y.st_ctim.tv_sec && x.st_ctim.tv_nsec == y.st_ctim.tv_nsec;
  };
  return same_times(c, c2) && same_times(m, m2);
}

// Brings one listed file over, creating missing parent directories on the module side. A file that
// unchanged accepts is left alone, keeping its inode and times.
std::expected<void, git_run::ModuleGitError> adopt_file(const fs::DirFd& checkout_top, const fs::DirFd& root_dir,
                                                        const std::string& path) {
  auto [parent, name] = split_parent(path);
  auto from_dir = open_relative_dir(checkout_top, parent, false);
  if (!from_dir) return std::unexpected(from_dir.error());
  auto to_dir = open_relative_dir(root_dir, parent, true);
  if (!to_dir) return std::unexpected(to_dir.error());
  if (has_nul(name)) return std::unexpected(not_ordinary(path));
  const int src = ::openat(from_dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0) return std::unexpected(not_ordinary(path));
  fs::FileFd source(src);
  struct stat st {};
  if (::fstat(src, &st) != 0) return std::unexpected(with_path("module_git: cannot inspect `{}`: {}", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_ordinary(path));
  const int existing = ::openat(to_dir->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  // ENOENT means there is nothing to compare, and EACCES means the file cannot be read but may
  // still be replaced, since unlinking depends on the directory's permissions. Other errors, such
  // as a symlink, are refused.
  if (existing < 0 && errno != ENOENT && errno != EACCES) return std::unexpected(not_ordinary(path));
  if (existing >= 0) {
    fs::FileFd module_file(existing);
    auto same = unchanged(src, existing, path);
    if (!same) return std::unexpected(same.error());
    if (*same) return {};
  }
  // copy_fd reads from the current offset, so it must be at the start.
  if (::lseek(src, 0, SEEK_SET) != 0)
    return std::unexpected(with_path("module_git: cannot rewind `{}`: {}", path, errno));
  // Replacing the name instead of truncating the file leaves other hard links with their old
  // contents. It also clears the way for O_EXCL below, which accepts only a newly created file.
  if (::unlinkat(to_dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(with_path("module_git: cannot replace `{}`: {}", path, errno));
  }
  const int dst = ::openat(to_dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (dst < 0) return std::unexpected(not_ordinary(path));
  fs::FileFd target(dst);
  // The mode given to openat is reduced by the umask, so the checkout's permission bits are set
  // explicitly; a source mode of 0100755 gives 0755.
  if (::fchmod(dst, st.st_mode & 0777) != 0) {
    return std::unexpected(with_path("module_git: cannot set mode for `{}`: {}", path, errno));
  }
  return copy_fd(src, dst, path);
}

}  // namespace

// Has three outcomes: an open directory, an empty optional when the path does not exist, and an
// error for anything else, such as a file or a symlink as last component. Callers must test both
// layers.
std::expected<std::optional<fs::DirFd>, git_run::ModuleGitError> open_tree_root(const std::filesystem::path& dir) {
  // c_str would end at the NUL and open a different, shorter path.
  if (has_nul(dir.native())) {
    return std::unexpected(git_run::ModuleGitError::of(
        "module_git: pull refused: selected source directory is not an ordinary directory; canonical module files "
        "were not changed"));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return std::optional<fs::DirFd>(fs::DirFd(fd));
  if (errno == ENOENT) return std::optional<fs::DirFd>();
  return std::unexpected(git_run::ModuleGitError::of(
      "module_git: pull refused: selected source directory is not an ordinary directory; canonical module files were "
      "not changed"));
}

// Walks path one segment at a time from top: "a/b" opens "a", then "b" inside it. An empty path
// returns a fresh descriptor for top, which the caller owns separately.
std::expected<fs::DirFd, git_run::ModuleGitError> open_relative_dir(const fs::DirFd& top, std::string_view path,
                                                                    bool create) {
  const int dup = ::openat(top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0)
    return std::unexpected(
        git_run::ModuleGitError::of("module_git: cannot retain adoption directory: " + errno_text(errno)));
  fs::DirFd current(dup);
  std::size_t start = 0;
  while (start < path.size()) {
    const auto slash = path.find('/', start);
    const std::string segment(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // An existing name is accepted here whatever its type; the open below then refuses it unless
    // it is a real directory.
    if (create && ::mkdirat(current.get(), segment.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(with_path("module_git: cannot write `{}`: {}", segment, errno));
    }
    const int next = ::openat(current.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(not_ordinary(segment));
    current = fs::DirFd(next);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return current;
}

std::expected<std::vector<std::string>, git_run::ModuleGitError> list_adoption_files(
    const fs::DirFd& top, const std::filesystem::path& root, const git_run::ModuleGitPaths& paths,
    const GitSettings& settings, const KnownPaths& known, AdoptionSide side) {
  std::vector<std::string> files;
  auto walked = walk_adoption_tree(top, "", root, paths, settings, known, side, files);
  if (!walked) return std::unexpected(walked.error());
  // adopt_checkout searches this list with binary_search, which needs it sorted.
  std::ranges::sort(files);
  return files;
}

std::expected<void, git_run::ModuleGitError> adopt_checkout(const std::filesystem::path& root,
                                                            const git_run::ModuleGitPaths& paths,
                                                            const GitSettings& settings) {
  const auto checkout_top = settings.directory ? paths.work_tree / *settings.directory : paths.work_tree;
  auto checkout = open_tree_root(checkout_top);
  if (!checkout) return std::unexpected(checkout.error());
  if (!*checkout) {
    return std::unexpected(git_run::ModuleGitError::of(
        "module_git: pull refused: selected source directory is missing; canonical module files were not changed"));
  }
  auto module = open_tree_root(root);
  if (!module) return std::unexpected(module.error());
  if (!*module) {
    return std::unexpected(git_run::ModuleGitError::of(
        "module_git: pull refused: module directory is missing; canonical module files were not changed"));
  }
  // One known set serves both listings, so a known path is exempt from the ignore rules on either
  // side.
  auto known = tracked_module_paths(paths, settings);
  if (!known) return std::unexpected(known.error());
  auto checkout_files = list_adoption_files(**checkout, root, paths, settings, *known, AdoptionSide::kCheckout);
  if (!checkout_files) return std::unexpected(checkout_files.error());
  auto module_files = list_adoption_files(**module, root, paths, settings, *known, AdoptionSide::kModule);
  if (!module_files) return std::unexpected(module_files.error());

  // Removal comes before copying so that a module file "a" is gone when the checkout needs a
  // directory "a" for "a/b".
  for (const auto& path : *module_files) {
    if (std::ranges::binary_search(*checkout_files, path)) continue;
    auto [parent, name] = split_parent(path);
    auto dir = open_relative_dir(**module, parent, false);
    if (!dir) return std::unexpected(dir.error());
    // A file already gone is the wanted result. With a NUL in the name no system call runs, so the
    // error is given as EINVAL rather than a stale errno.
    if (has_nul(name) || (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)) {
      return std::unexpected(with_path("module_git: cannot remove `{}`: {}", path, has_nul(name) ? EINVAL : errno));
    }
  }
  for (const auto& path : *checkout_files) {
    if (auto adopted = adopt_file(**checkout, **module, path); !adopted) return adopted;
  }
  return {};
}

// Changes no files itself: it maps the status onto a request and returns what configure returns. A
// missing or blank repository is an error, while a missing or blank branch becomes "main".
std::expected<ModuleGitStatus, git_run::ModuleGitError> adopt_acquired_source(const std::filesystem::path& root,
                                                                              const ModuleGitStatus& acquired) {
  if (!acquired.repository || text::trim_unicode(*acquired.repository).empty()) {
    return std::unexpected(git_run::ModuleGitError::of("module_git: acquired source has no repository"));
  }
  ConfigureRequest request;
  request.repository = *acquired.repository;
  request.branch = acquired.branch && !text::trim_unicode(*acquired.branch).empty() ? *acquired.branch : "main";
  request.upstream_branch = acquired.upstream_branch;
  request.upstream_connection = acquired.upstream_connection;
  request.repository_connection = acquired.repository_connection;
  request.connections = acquired.connections;
  request.directory = acquired.directory;
  request.upstream = acquired.upstream;
  return configure(root, std::move(request));
}

}  // namespace kavro::module_git
