/*
 * Reads, writes, removes and lists files below one module root, named by paths relative to it. An
 * open tree holds a descriptor of the root; an operation splits its path, opens the folders one
 * after another from that descriptor and then works on the last name relative to the folder above
 * it, while the full path serves for messages. A link found among the folders is refused, not
 * followed. The caller of the walk chooses what a missing folder means: writes create it, the
 * other operations stop there and give it their own result. No folder or status is remembered
 * between calls.
 */
#include "module_refresh/working_tree.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "fs/path_components.hpp"
#include "fs/regular_file_read.hpp"
#include "module_refresh/detail/atomic_publish.hpp"

namespace kavro::module_refresh {
namespace {

// The folders opened on the way to an entry: level i is the folder named by
// the first i components (level 0 is the root, held by the tree).
class FolderChain {
 public:
  explicit FolderChain(const fs::DirFd& root) : root_(&root) {}
  // Level 0 is the borrowed root, so level 2 is `opened_[1]`; `i` must not exceed the number of
  // folders pushed.
  [[nodiscard]] const fs::DirFd& level(std::size_t i) const { return i == 0 ? *root_ : opened_[i - 1]; }
  [[nodiscard]] const fs::DirFd& last() const { return level(opened_.size()); }
  // May move the stored folders, so a reference obtained earlier from level() or last() must not
  // be used after it; the walk fetches its current folder anew on each turn.
  void push(fs::DirFd dir) { opened_.push_back(std::move(dir)); }

 private:
  // Not owned: the tree's descriptor must outlive the chain. A pointer and not a reference,
  // because a walk's result is assigned into an EntryWalk, which a reference member would rule
  // out.
  const fs::DirFd* root_;
  std::vector<fs::DirFd> opened_;
};

enum class MissingFolder { kAbsent, kCreate };

// Fixed for a whole walk, whichever folder fails: writing `a/b/c.txt` reports a failure at `a` as
// "create" on `<root>/a/b`. Link refusals don't use it and name the folder that is the link.
struct ChainFailure {
  std::string_view step;           // "inspect", "read", "create"
  std::filesystem::path reported;  // the path the step names
};

struct ChainResult {
  FolderChain chain;
  bool created_last = false;  // the last folder of the walk was made by it
};

// With parts `a`, `b`, `c` and a count of 2 this gives `<root>/a/b`; `count` must not exceed the
// number of parts.
std::filesystem::path joined_prefix(const std::filesystem::path& root, std::span<const std::string_view> parts,
                                    std::size_t count) {
  std::filesystem::path out = root;
  for (std::size_t i = 0; i < count; ++i) out /= std::string(parts[i]);
  return out;
}

// Walks `folders` from the root without following a link. Nothing when a
// folder is missing and `missing` is kAbsent; with kCreate it is made.
std::expected<std::optional<ChainResult>, RefreshError> walk_folders(const std::filesystem::path& root,
                                                                     const fs::DirFd& root_dir,
                                                                     std::span<const std::string_view> folders,
                                                                     MissingFolder missing,
                                                                     const ChainFailure& failure) {
  ChainResult result{FolderChain(root_dir)};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const fs::DirFd& current = result.chain.last();
    // A lambda, so that the path is put together only when a link is refused.
    auto here = [&] { return joined_prefix(root, folders, i + 1); };
    auto st = fs::status_at(current, folders[i]);
    if (!st) return std::unexpected(RefreshError::at(failure.step, failure.reported, st.error()));
    bool created = false;
    if (!st->has_value()) {
      if (missing == MissingFolder::kAbsent) return std::nullopt;
      auto made = fs::create_directory_at(current, folders[i], 0777);
      // EEXIST means that something else made the entry after the status was taken. The walk goes
      // on to open it, but `created` stays false, so a folder made by others is not taken for one
      // of its own.
      if (!made && made.error().os_error != EEXIST) {
        return std::unexpected(RefreshError::at(failure.step, failure.reported, made.error()));
      }
      created = made.has_value();
    } else if (S_ISLNK((*st)->st_mode)) {
      return std::unexpected(RefreshError::symbolic_link(here()));
    } else if (!S_ISDIR((*st)->st_mode)) {
      return std::unexpected(RefreshError::at(failure.step, failure.reported, fs::Error::from_errno(ENOTDIR)));
    }
    auto next = fs::open_directory_at(current, folders[i]);
    if (!next) {
      // Swapped for a link since it was examined: refused all the same.
      if (next.error().os_error == ELOOP) return std::unexpected(RefreshError::symbolic_link(here()));
      return std::unexpected(RefreshError::at(failure.step, failure.reported, next.error()));
    }
    result.chain.push(std::move(*next));
    // Overwritten on each turn, so only the innermost folder counts. With no folders to walk it
    // stays false: the root is never reported as created.
    result.created_last = created;
  }
  return result;
}

// The components of a tree path; a ".." or an empty path is refused here
// although callers only pass plain paths.
std::expected<std::vector<std::string_view>, RefreshError> tree_components(std::string_view tree_path,
                                                                           std::string_view step,
                                                                           const std::filesystem::path& full) {
  auto parts = fs::path_components(tree_path);
  if (!parts || parts->empty()) {
    return std::unexpected(RefreshError::at(step, full, fs::Error::custom("not a path below the module root")));
  }
  return std::move(*parts);
}

// The folders above one entry, walked from the root; `chain` is nothing when
// one of them is missing and the walk was asked not to create it.
struct EntryWalk {
  std::vector<std::string_view> parts;  // views into the tree path; the last is the entry
  std::optional<ChainResult> chain;
  // Valid only when `chain` is set. A successful walk with kCreate ensures that; after one with
  // kAbsent the caller has to test it first.
  [[nodiscard]] const fs::DirFd& parent() const { return chain->chain.last(); }
  [[nodiscard]] std::string_view name() const { return parts.back(); }
};

// Stops above the entry, which is not examined here: `a/b/c.txt` walks `a` and `b` and leaves
// `c.txt` to name(), while for `c.txt` alone parent() is the root. The text behind `tree_path`
// must outlive the result, whose parts point into it.
std::expected<EntryWalk, RefreshError> walk_to_entry(const std::filesystem::path& root, const fs::DirFd& root_dir,
                                                     std::string_view tree_path, MissingFolder missing,
                                                     const ChainFailure& failure) {
  auto parts = tree_components(tree_path, failure.step, root / std::string(tree_path));
  if (!parts) return std::unexpected(parts.error());
  EntryWalk out{std::move(*parts), std::nullopt};
  std::span<const std::string_view> folders(out.parts.data(), out.parts.size() - 1);
  auto walked = walk_folders(root, root_dir, folders, missing, failure);
  if (!walked) return std::unexpected(walked.error());
  out.chain = std::move(*walked);
  return out;
}

// Gives a failed read the wording of the checks made before it, so an entry that stops being a
// regular file between the status and the read is reported with the same text.
RefreshError from_regular_read(const fs::RegularReadError& e, const std::filesystem::path& full) {
  using Code = fs::RegularReadError::Code;
  switch (e.code) {
    case Code::kNotRegular:
      return RefreshError::plain(fmt::format("{} is not a regular file", full.string()));
    case Code::kSizeChanged:
      return RefreshError::at("read", full, fs::Error::custom("file changed while it was read"));
    case Code::kTooLarge:
      return RefreshError::at("read", full, fs::Error::custom("file too large"));
    case Code::kStatusFailed:
      return RefreshError::at("inspect", full, e.error);
    case Code::kReadFailed:
      break;
  }
  return RefreshError::at("read", full, e.error);
}

}  // namespace

std::expected<WorkingTree, RefreshError> WorkingTree::open(const std::filesystem::path& root) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(root, ec);
  // `ec` can be set for a root that merely does not exist; that case goes on to the creation
  // below, while other failures end here.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(RefreshError::at("inspect", root, fs::Error::from_errno(ec.value())));
  }
  if (std::filesystem::is_symlink(st)) return std::unexpected(RefreshError::symbolic_link(root));
  if (!std::filesystem::exists(st)) {
    std::filesystem::create_directories(root, ec);
    if (ec) return std::unexpected(RefreshError::at("create", root, fs::Error::from_errno(ec.value())));
  }
  auto dir = fs::open_directory(root);
  if (!dir) {
    if (dir.error().os_error == ELOOP) return std::unexpected(RefreshError::symbolic_link(root));
    return std::unexpected(RefreshError::at("inspect", root, dir.error()));
  }
  // Later operations start from this descriptor and not from the path, so they stay with the
  // opened folder even if the root is renamed meanwhile; messages go on naming the path given
  // here.
  return WorkingTree(root, std::move(*dir));
}

std::filesystem::path WorkingTree::full_path(std::string_view tree_path) const {
  // Appending an empty component would leave a trailing separator on the root's path.
  if (tree_path.empty()) return root_;
  return root_ / std::string(tree_path);
}

// Nothing means that the file, or a folder above it, is absent. A link, a folder or another
// special entry in its place is an error, so callers can tell a free place from an occupied one.
std::expected<std::optional<std::string>, RefreshError> WorkingTree::read_tree_file(std::string_view tree_path) const {
  const auto full = full_path(tree_path);
  auto walked = walk_to_entry(root_, dir_, tree_path, MissingFolder::kAbsent, {"inspect", full});
  if (!walked) return std::unexpected(walked.error());
  if (!walked->chain) return std::nullopt;
  const fs::DirFd& dir = walked->parent();
  const std::string_view name = walked->name();
  auto st = fs::status_at(dir, name);
  if (!st) return std::unexpected(RefreshError::at("inspect", full, st.error()));
  if (!st->has_value()) return std::nullopt;
  if (S_ISLNK((*st)->st_mode)) return std::unexpected(RefreshError::symbolic_link(full));
  if (!S_ISREG((*st)->st_mode)) {
    return std::unexpected(RefreshError::plain(fmt::format("{} is not a regular file", full.string())));
  }
  // No size bound: the refresh compares whole files, and the engine's
  // package reader bounds what comes from upstream.
  auto bytes = fs::read_whole_regular_file_at(dir, name, std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return std::unexpected(from_regular_read(bytes.error(), full));
  return std::move(*bytes);
}

// Absence is an error here, since there is no mode to give. The empty path stands for the root,
// which has no entry name to walk to and is therefore asked through its own descriptor. Folders
// are accepted as well as files, and only the permission bits come back: 0100644 gives 0644.
std::expected<mode_t, RefreshError> WorkingTree::tree_file_mode(std::string_view tree_path) const {
  const auto full = full_path(tree_path);
  if (tree_path.empty()) {
    auto st = fs::directory_status(dir_);
    if (!st) return std::unexpected(RefreshError::at("inspect", full, st.error()));
    return st->st_mode & 0777;
  }
  auto walked = walk_to_entry(root_, dir_, tree_path, MissingFolder::kAbsent, {"inspect", full});
  if (!walked) return std::unexpected(walked.error());
  if (!walked->chain) return std::unexpected(RefreshError::at("inspect", full, fs::Error::from_errno(ENOENT)));
  auto st = fs::status_at(walked->parent(), walked->name());
  if (!st) return std::unexpected(RefreshError::at("inspect", full, st.error()));
  if (!st->has_value()) return std::unexpected(RefreshError::at("inspect", full, fs::Error::from_errno(ENOENT)));
  if (S_ISLNK((*st)->st_mode)) return std::unexpected(RefreshError::symbolic_link(full));
  return (*st)->st_mode & 0777;
}

// Folds every failure into false: a link, a missing folder, a status that cannot be had. False
// therefore does not tell that the path is free. The path handed to the walk for its messages is
// dropped with the error.
bool WorkingTree::is_regular_file(std::string_view tree_path) const {
  auto walked = walk_to_entry(root_, dir_, tree_path, MissingFolder::kAbsent, {"inspect", root_});
  if (!walked || !walked->chain) return false;
  auto st = fs::status_at(walked->parent(), walked->name());
  return st && st->has_value() && S_ISREG((*st)->st_mode);
}

std::expected<void, RefreshError> WorkingTree::write_tree_file(std::string_view tree_path,
                                                               std::string_view bytes) const {
  return write_entry(tree_path, bytes, std::nullopt, false, 0);
}

std::expected<void, RefreshError> WorkingTree::write_tree_file_with_mode(std::string_view tree_path,
                                                                         std::string_view bytes, mode_t mode,
                                                                         bool set_directory_mode,
                                                                         mode_t directory_mode) const {
  return write_entry(tree_path, bytes, mode, set_directory_mode, directory_mode);
}

// Both public writes end here; no `mode` means that the caller leaves the permissions to what is
// on disk. Missing folders are made first, because the entry can only be examined and published
// relative to its parent, and they stay when a later step fails.
std::expected<void, RefreshError> WorkingTree::write_entry(std::string_view tree_path, std::string_view bytes,
                                                           std::optional<mode_t> mode, bool set_directory_mode,
                                                           mode_t directory_mode) const {
  const auto full = full_path(tree_path);
  auto walked = walk_to_entry(root_, dir_, tree_path, MissingFolder::kCreate, {"create", full.parent_path()});
  if (!walked) return std::unexpected(walked.error());
  const fs::DirFd& dir = walked->parent();
  // Concerns the innermost folder, and only if this walk made it: when `a` and `b` are both new
  // for `a/b/c.txt`, `b` gets the mode and `a` does not. A folder that was there keeps its own.
  if (walked->chain->created_last && set_directory_mode) {
    if (auto set = fs::set_directory_mode(dir, directory_mode); !set) {
      return std::unexpected(RefreshError::at("keep directory mode on", full.parent_path(), set.error()));
    }
  }
  // Without a given mode an existing file keeps its bits; with one, the
  // existing bits narrow it so a write never widens them.
  mode_t file_mode = mode ? (*mode & 0777) : 0644;
  // Taken before publishing, because the new file is renamed over the old one, whose permissions
  // would otherwise be lost.
  auto st = fs::status_at(dir, walked->name());
  if (!st) return std::unexpected(RefreshError::at("inspect", full, st.error()));
  if (st->has_value()) {
    // Renaming over a link would not write through it, but a link where the
    // refresh writes is a tree it must not touch.
    if (S_ISLNK((*st)->st_mode)) return std::unexpected(RefreshError::symbolic_link(full));
    // A given 0755 over an existing 0644 gives 0644, and 0600 over 0644 gives 0600. Without a
    // given mode an existing 0755 stays 0755.
    file_mode = mode ? (file_mode & (*st)->st_mode & 0777) : ((*st)->st_mode & 0777);
  }
  return detail::publish_atomically(dir, walked->name(), bytes, file_mode, full);
}

std::expected<void, RefreshError> WorkingTree::remove_and_prune(std::string_view tree_path) const {
  return remove_file(tree_path, true);
}

std::expected<void, RefreshError> WorkingTree::remove_tree_file(std::string_view tree_path) const {
  return remove_file(tree_path, false);
}

std::expected<void, RefreshError> WorkingTree::remove_file(std::string_view tree_path, bool prune) const {
  const auto full = full_path(tree_path);
  auto walked = walk_to_entry(root_, dir_, tree_path, MissingFolder::kAbsent, {"remove", full});
  if (!walked) return std::unexpected(walked.error());
  // A missing folder above the file is reported as an error; the removal does not count it as
  // already done.
  if (!walked->chain) return std::unexpected(RefreshError::at("remove", full, fs::Error::from_errno(ENOENT)));
  const FolderChain& chain = walked->chain->chain;
  // Goes first, since a folder that still holds the file cannot be pruned. A failure here leaves
  // the folders untouched.
  if (auto removed = fs::remove_file_at(chain.last(), walked->name()); !removed) {
    return std::unexpected(RefreshError::at("remove", full, removed.error()));
  }
  if (!prune) return {};
  // Level i + 1 is folders[i]; it is removed from its parent at level i. The
  // root (level 0) is never removed.
  for (std::size_t i = walked->parts.size() - 1; i-- > 0;) {
    if (!fs::remove_directory_at(chain.level(i), walked->parts[i])) break;
  }
  return {};
}

namespace {

// `full` and `prefix` both name the folder open as `dir`, the one for messages and the other for
// the paths collected. Calls itself for each subfolder and keeps one descriptor open per level of
// depth. The first error ends the whole collection, and paths appended before it remain in `out`.
std::expected<void, RefreshError> collect_below(const std::filesystem::path& full, const fs::DirFd& dir,
                                                const std::string& prefix, std::vector<std::string>& out) {
  auto names = fs::list_names(dir);
  if (!names) return std::unexpected(RefreshError::at("read", full, names.error().error));
  for (const auto& name : *names) {
    const auto entry = full / name;
    auto st = fs::status_at(dir, name);
    if (!st) return std::unexpected(RefreshError::at("inspect", entry, st.error()));
    if (!st->has_value()) continue;  // gone since the listing
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    // The status describes a link itself and not its target, so links match neither branch: they
    // are neither entered nor listed, and raise no error. Sockets, FIFOs and devices are passed
    // over likewise.
    if (S_ISDIR((*st)->st_mode)) {
      auto child = fs::open_directory_at(dir, name);
      if (!child) return std::unexpected(RefreshError::at("read", entry, child.error()));
      if (auto below = collect_below(entry, *child, relative, out); !below) return below;
    } else if (S_ISREG((*st)->st_mode)) {
      out.push_back(relative);
    }
  }
  return {};
}

}  // namespace

// Appends to `out` and leaves what it already holds. The paths are relative to the module root,
// not to `tree_directory`, so they can be handed back to the other operations as they are. A
// folder that does not exist adds nothing and is a success.
std::expected<void, RefreshError> WorkingTree::collect_regular_files(std::string_view tree_directory,
                                                                     std::vector<std::string>& out) const {
  const auto full = full_path(tree_directory);
  std::vector<std::string_view> parts;
  if (!tree_directory.empty()) {
    auto split = fs::path_components(tree_directory);
    if (!split)
      return std::unexpected(RefreshError::at("read", full, fs::Error::custom("not a path below the module root")));
    parts = std::move(*split);
  }
  // All components are walked here, since the path names a folder and not an entry in one. An
  // empty path walks none, which makes the root the last folder and lists the whole tree.
  auto walked = walk_folders(root_, dir_, parts, MissingFolder::kAbsent, {"read", full});
  if (!walked) return std::unexpected(walked.error());
  if (!walked->has_value()) return {};
  std::string prefix;
  // Joins the components with single slashes: `a` and `b` give `a/b`, under which a file `c` is
  // collected as `a/b/c`. For the root the prefix stays empty and names are collected without a
  // leading slash.
  for (auto part : parts) {
    if (!prefix.empty()) prefix += '/';
    prefix += part;
  }
  return collect_below(full, (*walked)->chain.last(), prefix, out);
}

}  // namespace kavro::module_refresh
