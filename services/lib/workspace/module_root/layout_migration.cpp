/*
 * Brings a module directory, and the child modules below it, to the layout where its entries live
 * under system/. settle_module_root_layout resolves the root and starts migrate_module_tree, which
 * archives a superseded manifest, extends .gitignore, moves the old entries and then recurses into
 * the children. Two kinds of trouble are kept apart: a LayoutError stops the run at once, while a
 * conflict adds a note and the run goes on. Nothing is rolled back, but a repeated run passes over
 * entries that have already moved. Notes left at the end turn the whole run into an error.
 */
#include "module_root/layout_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "crypto/random_bytes.hpp"
#include "fs/atomic_file_write.hpp"
#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"
#include "json/reader.hpp"
#include "module/manifest_lock.hpp"
#include "module/module_config_format.hpp"
#include "pack/packs_readme.hpp"
#include "text/join.hpp"
#include "text/utf8.hpp"

namespace kavro::module_root {
namespace {

namespace stdfs = std::filesystem;

// The old top-level entries, in the order they move; each belongs under
// system/ with the same name.
constexpr std::array<std::string_view, 7> kLegacyRootEntries = {
    "pack-lock.json", "module.config.json", "LICENSE", "NOTICE", "packs", "pack-frontends", "modules",
};

// Child modules nested deeper than this are not visited.
constexpr int kMaxDepth = 32;

constexpr std::string_view kPackLockBegin = "# pack-lock: installed packs are restored from pack-lock.json";
constexpr std::string_view kPackLockEnd = "# pack-lock end";
constexpr std::string_view kArchivePrefix = ".kavro-prior-manifest-";

// For plain system calls that leave their reason in errno; the overload below takes the error of
// the fs helpers. Both return std::unexpected, so a caller can return the result whatever its own
// value type is.
std::unexpected<LayoutError> io_failure(std::string_view step, const stdfs::path& path, int number) {
  return std::unexpected(LayoutError::io(step, path, fs::Error::from_errno(number)));
}

std::unexpected<LayoutError> io_failure(std::string_view step, const stdfs::path& path, const fs::Error& error) {
  return std::unexpected(LayoutError::io(step, path, error));
}

// The entry's own status; nothing when it does not exist.
std::expected<std::optional<struct stat>, LayoutError> inspect(const stdfs::path& path) {
  struct stat st {};
  // lstat reports a link itself, not its target, which the symlink checks of the callers depend
  // on. Only ENOENT means absent; any other failure, such as a denied search permission, is an
  // error, so an unreadable place is not mistaken for a free one.
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return io_failure("inspect", path, errno);
}

bool is_dir(const struct stat& st) { return S_ISDIR(st.st_mode); }
bool is_link(const struct stat& st) { return S_ISLNK(st.st_mode); }

std::expected<fs::DirFd, LayoutError> open_dir(const stdfs::path& path) {
  auto dir = fs::open_directory(path);
  if (!dir) return io_failure("open", path, dir.error());
  return std::move(*dir);
}

// The names in the directory, in byte order.
std::expected<std::vector<std::string>, LayoutError> sorted_names(const stdfs::path& path) {
  auto dir = open_dir(path);
  if (!dir) return std::unexpected(dir.error());
  auto names = fs::list_names(*dir);
  if (!names) return io_failure("read", path, names.error().error);
  // Directory order is arbitrary. Sorting gives the notes a stable order and lets trees_equal
  // compare two listings directly.
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

std::expected<std::string, LayoutError> read_whole(const stdfs::path& path) {
  auto parent = open_dir(path.parent_path());
  if (!parent) return std::unexpected(parent.error());
  auto file = fs::open_for_read_at(*parent, path.filename().string());
  if (!file) return io_failure("read", path, file.error());
  // The limit is the largest 64-bit value, so the file is read in full into memory whatever its
  // size.
  auto bytes = fs::read_up_to(*file, UINT64_MAX);
  if (!bytes) return io_failure("read", path, bytes.error());
  return std::move(*bytes);
}

// A rename that fails rather than replace whatever appeared at `to`.
std::expected<void, LayoutError> rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  auto from_dir = open_dir(from.parent_path());
  if (!from_dir) return std::unexpected(from_dir.error());
  auto to_dir = open_dir(to.parent_path());
  if (!to_dir) return std::unexpected(to_dir.error());
  auto moved =
      fs::rename_at(*from_dir, from.filename().string(), *to_dir, to.filename().string(), fs::RenameMode::kNoReplace);
  // The step text ends in "to" because LayoutError::io puts the path after it: the message reads
  // "rename /m/packs to /m/system/packs: ...".
  if (!moved) return io_failure(fmt::format("rename {} to", from.string()), to, moved.error());
  return {};
}

std::expected<void, LayoutError> create_parents(const stdfs::path& path) {
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return io_failure("create", path.parent_path(), ec.value());
  return {};
}

// Moves `from` into the free place `to`.
std::expected<void, LayoutError> move_into_free_place(const stdfs::path& from, const stdfs::path& to) {
  if (auto made = create_parents(to); !made) return made;
  return rename_no_replace(from, to);
}

std::expected<void, LayoutError> remove_whole(const stdfs::path& path) {
  auto parent = open_dir(path.parent_path());
  if (!parent) return std::unexpected(parent.error());
  if (auto removed = fs::remove_tree_at(*parent, path.filename().string()); !removed) {
    return io_failure("remove", path, removed.error());
  }
  return {};
}

std::expected<void, LayoutError> remove_file(const stdfs::path& path) {
  auto parent = open_dir(path.parent_path());
  if (!parent) return std::unexpected(parent.error());
  if (auto removed = fs::remove_file_at(*parent, path.filename().string()); !removed) {
    return io_failure("remove", path, removed.error());
  }
  return {};
}

// Meant for a directory that dir_is_empty has just found empty; both callers test that first and
// leave a directory with remaining entries alone.
std::expected<void, LayoutError> remove_empty_directory(const stdfs::path& path) {
  auto parent = open_dir(path.parent_path());
  if (!parent) return std::unexpected(parent.error());
  if (auto removed = fs::remove_directory_at(*parent, path.filename().string()); !removed) {
    return io_failure("remove", path, removed.error());
  }
  return {};
}

std::expected<bool, LayoutError> dir_is_empty(const stdfs::path& path) {
  auto dir = open_dir(path);
  if (!dir) return std::unexpected(dir.error());
  auto names = fs::list_names(*dir);
  // An entry that cannot be read still is an entry.
  if (!names) {
    if (names.error().stage == fs::ListNamesError::Stage::kRead) return false;
    return io_failure("read", path, names.error().error);
  }
  return names->empty();
}

// Whether the tree holds nothing but directories (a child left with only an
// empty `.kavro`). An entry that cannot be inspected counts as content.
std::expected<bool, LayoutError> only_directories(const stdfs::path& path) {
  auto dir = open_dir(path);
  if (!dir) return std::unexpected(dir.error());
  auto names = fs::list_names(*dir);
  if (!names) return io_failure("read", path, names.error().error);
  for (const auto& name : *names) {
    auto st = fs::status_at(*dir, name);
    // An entry that vanished after the listing counts as content too. The answer true leads to
    // deletion, so every doubtful case has to give false.
    if (!st || !st->has_value() || !is_dir(**st)) return false;
    auto inner = only_directories(path / name);
    if (!inner) return inner;
    if (!*inner) return false;
  }
  // An empty directory gets here without entering the loop and therefore counts as holding only
  // directories.
  return true;
}

// File names may hold bytes that are not UTF-8. The lossy form is used for the text of notes; the
// paths given to the file system keep the raw bytes.
std::string label_text(std::string_view raw) { return text::to_utf8_lossy(std::string(raw)); }

std::string child_label(std::string_view prefix, std::string_view name) {
  return label_text(fmt::format("{}{}", prefix, name));
}

// The children of one module directory met in D/modules and D/system/modules
// are merged name by name: identical copies go, differing ones stay whole.
std::expected<void, LayoutError> merge_child_modules(const stdfs::path& d, LayoutNotes& notes) {
  const auto source_root = d / "modules";
  const auto dest_root = d / "system" / "modules";
  auto names = sorted_names(source_root);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const auto s = source_root / name;
    const auto t = dest_root / name;
    const auto s_label = child_label("modules/", name);
    const auto t_label = child_label("system/modules/", name);
    auto s_st = inspect(s);
    if (!s_st) return std::unexpected(s_st.error());
    // The name was listed but is gone by now, so there is nothing left to merge.
    if (!*s_st) continue;
    if (is_link(**s_st)) {
      notes.push_back(fmt::format("{} is a symlink and was left whole", s_label));
      continue;
    }
    auto t_st = inspect(t);
    if (!t_st) return std::unexpected(t_st.error());
    // No counterpart under system/modules, so the child moves over as a whole. Should something
    // appear there in the meantime, the rename fails and the run ends with an error.
    if (!*t_st) {
      if (auto moved = move_into_free_place(s, t); !moved) return moved;
      continue;
    }
    if (is_link(**t_st)) {
      notes.push_back(fmt::format("{} is a symlink and {} was left whole", t_label, s_label));
      continue;
    }
    const bool s_dir = is_dir(**s_st);
    const bool t_dir = is_dir(**t_st);
    if (s_dir != t_dir) {
      notes.push_back(
          fmt::format("{0} and {1} are not the same kind of entry; the child was left whole at {1}", t_label, s_label));
      continue;
    }
    // Built once for three cases below: regular files with different bytes, entries that are
    // neither files nor directories, and directory trees that are not equal.
    const auto differ =
        fmt::format("{0} and {1} both exist and differ; the child was left whole at {1}", t_label, s_label);
    if (!s_dir) {
      if (!S_ISREG((*s_st)->st_mode) || !S_ISREG((*t_st)->st_mode)) {
        notes.push_back(differ);
        continue;
      }
      auto equal = files_equal(s, t);
      if (!equal) return std::unexpected(equal.error());
      if (!*equal) {
        notes.push_back(differ);
        continue;
      }
      if (auto removed = remove_file(s); !removed) return removed;
      continue;
    }
    auto entries = sorted_names(s);
    if (!entries) return std::unexpected(entries.error());
    // A child holding nothing but a `.kavro` tree without files carries no content. It is removed
    // without being compared, so modules/a with only an empty `.kavro` goes even though
    // system/modules/a is a full module. A `.kavro` that is a link or a file doesn't qualify and
    // falls through to the comparison.
    if (entries->size() == 1 && entries->front() == ".kavro") {
      auto kavro_st = inspect(s / ".kavro");
      if (!kavro_st) return std::unexpected(kavro_st.error());
      if (*kavro_st && is_dir(**kavro_st)) {
        auto empty = only_directories(s / ".kavro");
        if (!empty) return std::unexpected(empty.error());
        if (*empty) {
          if (auto removed = remove_whole(s); !removed) return removed;
          continue;
        }
      }
    }
    // The comparison is all or nothing: one differing file keeps the entire child where it is.
    // Merging file by file would mix two versions of a module into one directory.
    auto equal = trees_equal(s, t);
    if (!equal) return std::unexpected(equal.error());
    if (!*equal) {
      notes.push_back(differ);
      continue;
    }
    if (auto removed = remove_whole(s); !removed) return removed;
  }
  // Children left behind with a note keep modules/ in place; the directory goes only once each
  // child has been moved or removed.
  auto empty = dir_is_empty(source_root);
  if (!empty) return std::unexpected(empty.error());
  if (*empty) return remove_empty_directory(source_root);
  return {};
}

std::expected<void, LayoutError> move_legacy_entry(const stdfs::path& d, std::string_view name, LayoutNotes& notes) {
  const auto system_label = fmt::format("system/{}", name);
  // Only "modules" needs special care. For the other names the generic move may merge two
  // directories entry by entry.
  if (name != "modules") return move_without_overwrite(d / name, d / "system" / name, name, system_label, notes);
  auto source = inspect(d / "modules");
  if (!source) return std::unexpected(source.error());
  if (!*source) return {};
  if (is_dir(**source)) {
    struct stat st {};
    // Both places must be real directories for the child-wise merge. If lstat fails here, the code
    // goes on to move_without_overwrite, which inspects the destination again and either moves
    // into the free place or reports the error.
    if (::lstat((d / "system" / "modules").c_str(), &st) == 0 && is_dir(st)) return merge_child_modules(d, notes);
  }
  return move_without_overwrite(d / "modules", d / "system" / "modules", "modules", "system/modules", notes);
}

std::expected<void, LayoutError> merge_directory_into(const stdfs::path& source, const stdfs::path& destination,
                                                      std::string_view source_label, std::string_view destination_label,
                                                      LayoutNotes& notes) {
  // Works in mutual recursion with move_without_overwrite: that function calls this one when both
  // sides are directories, and this one hands each entry back to it. The labels grow along the
  // way, from "packs" to "packs/a", so a note names the exact entry in conflict.
  auto names = sorted_names(source);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    auto moved =
        move_without_overwrite(source / name, destination / name, label_text(fmt::format("{}/{}", source_label, name)),
                               label_text(fmt::format("{}/{}", destination_label, name)), notes);
    if (!moved) return moved;
  }
  auto empty = dir_is_empty(source);
  if (!empty) return std::unexpected(empty.error());
  // Entries that stayed because of a conflict keep their source directory too.
  if (*empty) return remove_empty_directory(source);
  return {};
}

// The module directories directly below D: entries of D/system/modules and
// D/modules that are plain directories, in path order.
std::expected<std::vector<stdfs::path>, LayoutError> child_modules(const stdfs::path& d) {
  std::vector<stdfs::path> children;
  // Both folders are searched because a conflict can leave a child whole in D/modules. Such a
  // child is still brought to the new layout itself, in the place where it stands.
  for (const auto& folder : {d / "system" / "modules", d / "modules"}) {
    struct stat st {};
    // A folder that is missing, a link or not a directory simply adds no children; the walk
    // doesn't follow a linked modules folder out of the module.
    if (::lstat(folder.c_str(), &st) != 0 || !is_dir(st)) continue;
    auto dir = open_dir(folder);
    if (!dir) return std::unexpected(dir.error());
    auto names = fs::list_names(*dir);
    if (!names) return io_failure("read", folder, names.error().error);
    for (const auto& name : *names) {
      auto entry = fs::status_at(*dir, name);
      if (!entry) return io_failure("inspect", folder / name, entry.error());
      if (entry->has_value() && is_dir(**entry)) children.push_back(folder / name);
    }
  }
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  return children;
}

// The text split the way the layout rewrite counts lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b": one carriage return is cut from each line, and a final newline
  // adds no empty last line. Empty text gives no lines. The views point into `text`, which must
  // outlive them and stay unmodified while they are used.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string with_child_module_entry(std::string_view text) {
  const auto lines = split_lines(text);
  // With the entry already there, the text is returned byte for byte. The rebuild below would
  // change CRLF line ends to LF, since split_lines has removed the carriage returns.
  if (std::ranges::find(lines, std::string_view("/system/modules/")) != lines.end()) return std::string(text);
  std::string out;
  bool inserted = false;
  for (auto line : lines) {
    out.append(line);
    out.push_back('\n');
    // Only the first "/modules/" line gets the new entry after it, which keeps the two related
    // rules together.
    if (!inserted && line == "/modules/") {
      out.append("/system/modules/\n");
      inserted = true;
    }
  }
  if (!inserted) {
    out.append("/system/modules/\n");
    // Restores the missing final newline: "a" becomes "a\n/system/modules/", while "a\n" becomes
    // "a\n/system/modules/\n". Empty text gives the entry alone, with no newline.
    if (text.empty() || !text.ends_with('\n')) out.pop_back();
  }
  return out;
}

std::string with_system_pack_entries(std::string text) {
  const auto begin = text.find(kPackLockBegin);
  if (begin == std::string::npos) return text;
  // The search starts after the opening marker, so an end marker further up is not taken. Without
  // a complete block the text is left as it is, and rules outside the block are not considered.
  const auto end = text.find(kPackLockEnd, begin + kPackLockBegin.size());
  if (end == std::string::npos) return text;
  const auto block_lines = split_lines(std::string_view(text).substr(begin, end - begin));
  std::vector<std::string> kept;
  for (auto line : block_lines) {
    if (!line.starts_with("/packs/")) continue;
    // "/packs/alpha/" yields "/system/packs/alpha/". It is skipped when the block already has that
    // line or when an earlier duplicate has produced it; the old rule stays as well.
    auto candidate = fmt::format("/system/packs/{}", line.substr(std::string_view("/packs/").size()));
    if (std::ranges::find(block_lines, std::string_view(candidate)) != block_lines.end()) continue;
    if (std::ranges::find(kept, candidate) != kept.end()) continue;
    kept.push_back(std::move(candidate));
  }
  if (kept.empty()) return text;
  std::string insert;
  // Keeps the first new rule on a line of its own when the end marker doesn't start a line. `end`
  // lies behind the opening marker, so the index before it is valid.
  if (end == 0 || text[end - 1] != '\n') insert.push_back('\n');
  for (const auto& line : kept) insert.append(line).push_back('\n');
  // The insertion may move the buffer of `text`, which invalidates the views in block_lines. It
  // comes after their last use; `kept` holds strings of its own.
  text.insert(end, insert);
  return text;
}

}  // namespace

LayoutError LayoutError::io(std::string_view step, const std::filesystem::path& path, const fs::Error& error) {
  return LayoutError{Kind::kIo, fmt::format("{} {}: {}", step, path.string(), error.text())};
}

// Text that already has all the entries comes back unchanged, which update_gitignore_layout uses
// to avoid a needless write.
std::string gitignore_for_layout(std::string_view text) {
  return with_system_pack_entries(with_child_module_entry(text));
}

// Compares contents alone, holding both files in memory; mode bits and times play no part.
std::expected<bool, LayoutError> files_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto left = read_whole(a);
  if (!left) return std::unexpected(left.error());
  auto right = read_whole(b);
  if (!right) return std::unexpected(right.error());
  return *left == *right;
}

// Callers delete one copy when the answer is true, so anything that can't be shown equal counts as
// different. Links and special files make the trees unequal even if both sides look alike, and a
// missing name on one side is found by comparing the sorted listings before any content is read.
std::expected<bool, LayoutError> trees_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto left = sorted_names(a);
  if (!left) return std::unexpected(left.error());
  auto right = sorted_names(b);
  if (!right) return std::unexpected(right.error());
  if (*left != *right) return false;
  for (const auto& name : *left) {
    auto l = inspect(a / name);
    if (!l) return std::unexpected(l.error());
    auto r = inspect(b / name);
    if (!r) return std::unexpected(r.error());
    if (!*l || !*r) return false;  // vanished meanwhile
    if (is_link(**l) || is_link(**r)) return false;
    if (is_dir(**l) && is_dir(**r)) {
      auto inner = trees_equal(a / name, b / name);
      if (!inner) return inner;
      if (!*inner) return false;
      continue;
    }
    if (!S_ISREG((*l)->st_mode) || !S_ISREG((*r)->st_mode)) return false;
    auto equal = files_equal(a / name, b / name);
    if (!equal) return equal;
    if (!*equal) return false;
  }
  return true;
}

std::expected<void, LayoutError> move_without_overwrite(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination,
                                                        std::string_view source_label,
                                                        std::string_view destination_label, LayoutNotes& notes) {
  auto s = inspect(source);
  if (!s) return std::unexpected(s.error());
  // An absent source is success, not an error. The loop over the old names relies on this for
  // entries a module never had, and so does a second run for entries that were moved before.
  if (!*s) return {};
  if (is_link(**s)) {
    notes.push_back(fmt::format("{} is a symlink and was left in place", source_label));
    return {};
  }
  auto t = inspect(destination);
  if (!t) return std::unexpected(t.error());
  // The destination was free a moment ago; the no-replace rename turns a late arrival there into
  // an error and not an overwrite.
  if (!*t) return move_into_free_place(source, destination);
  if (is_link(**t)) {
    notes.push_back(fmt::format("{} is a symlink and {} was left in place", destination_label, source_label));
    return {};
  }
  const bool s_dir = is_dir(**s);
  const bool t_dir = is_dir(**t);
  // Two directories are no conflict by themselves. They are merged one level down, where each pair
  // of entries goes through these same checks.
  if (s_dir && t_dir) return merge_directory_into(source, destination, source_label, destination_label, notes);
  if (s_dir != t_dir) {
    notes.push_back(
        fmt::format("{} and {} are not the same kind of entry; neither was changed", destination_label, source_label));
    return {};
  }
  // Pipes, sockets and devices are never read (a read could block): they
  // count as different.
  bool equal = false;
  if (S_ISREG((*s)->st_mode) && S_ISREG((*t)->st_mode)) {
    auto same = files_equal(source, destination);
    if (!same) return std::unexpected(same.error());
    equal = *same;
  }
  if (!equal) {
    notes.push_back(
        fmt::format("{} and {} both exist and differ; neither was changed", destination_label, source_label));
    return {};
  }
  // Both files have the same bytes, so dropping the old one completes the move without touching
  // the destination.
  return remove_file(source);
}

std::expected<void, LayoutError> update_gitignore_layout(const std::filesystem::path& module_dir) {
  const auto path = module_dir / ".gitignore";
  struct stat st {};
  // A missing .gitignore is not created, and a link is not followed, so neither is changed.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  // Invalid UTF-8 is an error and not a note. As this runs before the moves, the module's old
  // entries are all still in place when it stops.
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(
        LayoutError::plain(fmt::format("read {}: stream did not contain valid UTF-8", path.string())));
  auto updated = gitignore_for_layout(*bytes);
  if (updated == *bytes) return {};
  auto dir = open_dir(module_dir);
  if (!dir) return std::unexpected(dir.error());
  // Through a temporary sibling and a rename: a failure part way never
  // leaves a truncated ignore file behind.
  auto written = fs::write_file_atomic(*dir, ".refresh-", ".gitignore", updated, st.st_mode & 07777);
  if (!written) return io_failure("write", path, written.error().error);
  return {};
}

std::expected<void, LayoutError> archive_prior_manifest(const std::filesystem::path& module_dir,
                                                        const std::filesystem::path& archive_dir) {
  // Handles a root manifest that has a counterpart under system/. When both hold the same
  // "configure" value, the root one is copied out of the module and removed, so the later move
  // doesn't report the two as conflicting. If a condition isn't met, this returns success and
  // leaves both files for the ordinary move to judge.
  const auto root_file = module_dir / "module.config.json";
  const auto system_file = module_dir / "system" / "module.config.json";
  struct stat st {};
  if (::lstat(root_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::lstat(system_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};

  // The lock is taken before the manifests are read and its variable lives until the function
  // returns, so comparing, copying and removing all happen under it.
  auto lock = module::lock_module_manifest(module_dir);
  if (!lock) return io_failure("lock manifest of", module_dir, lock.error());

  auto root_bytes = read_whole(root_file);
  if (!root_bytes) return std::unexpected(root_bytes.error());
  auto system_bytes = read_whole(system_file);
  if (!system_bytes) return std::unexpected(system_bytes.error());
  auto root_config = json::read(*root_bytes);
  auto system_config = json::read(*system_bytes);
  // Text that doesn't parse is no error here; the pair just doesn't qualify for archiving. The
  // same goes for the key and identity checks that follow.
  if (!root_config || !system_config) return {};
  if (!module::config_keys_check(*root_config) || !module::config_keys_check(*system_config)) return {};
  if (!module::identity_from_config(*root_config)) return {};
  const auto* root_configure = root_config->find("configure");
  const auto* system_configure = system_config->find("configure");
  // The two values must both be present: two manifests without "configure" are not treated as
  // matching.
  if (root_configure == nullptr || system_configure == nullptr || !(*root_configure == *system_configure)) return {};

  auto archive = inspect(archive_dir);
  if (!archive) return std::unexpected(archive.error());
  if (!*archive) {
    // The archive directory is made only when a manifest qualifies, and with access for its owner
    // alone.
    if (::mkdir(archive_dir.c_str(), 0700) != 0) return io_failure("create", archive_dir, errno);
  } else if (!is_dir(**archive)) {
    return std::unexpected(LayoutError::plain("prior manifest archive is not a plain directory; manifest unchanged"));
  }
  auto archive_fd = open_dir(archive_dir);
  if (!archive_fd) return std::unexpected(archive_fd.error());

  // A fresh name each time: mkdir never reuses an entry someone else made.
  std::string name;
  for (;;) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    name = std::string(kArchivePrefix);
    // Six random bytes each pick one of 62 characters: byte 65 gives index 3, the letter "d". The
    // slight preference for the first letters does no harm, because a name that is taken leads to
    // another round.
    for (unsigned char c : crypto::random_bytes(6)) name.push_back(kAlphabet[c % kAlphabet.size()]);
    auto made = fs::create_directory_at(*archive_fd, name, 0700);
    if (made) break;
    // Only a name that already exists is worth a retry. Any other error would come back each time
    // and keep the loop running forever.
    if (made.error().os_error != EEXIST) return io_failure("create", archive_dir / name, made.error());
  }
  const auto sub_path = archive_dir / name;
  // Used for failures before the copy is known to be on disk. It removes the half-made entry,
  // ignores trouble in doing so and passes on the first error; the root manifest has not been
  // touched by then.
  auto discard = [&](LayoutError error) -> std::unexpected<LayoutError> {
    (void)fs::remove_tree_at(*archive_fd, name);
    return std::unexpected(std::move(error));
  };
  auto sub = fs::open_directory_at(*archive_fd, name);
  if (!sub) return discard(LayoutError::io("open", sub_path, sub.error()));
  {
    // The inner block ends the life of the writing handle before the copy is read back.
    auto copy = fs::create_exclusive_at(*sub, "module.config.json", 0600);
    if (!copy) return discard(LayoutError::io("create", sub_path / "module.config.json", copy.error()));
    if (auto w = fs::write_all(*copy, *root_bytes); !w) {
      return discard(LayoutError::io("write", sub_path / "module.config.json", w.error()));
    }
  }
  auto copied = read_whole(sub_path / "module.config.json");
  if (!copied) return discard(copied.error());
  // The copy is read back through its path and compared with the bytes taken under the lock. The
  // source may be deleted only if the two agree.
  if (*copied != *root_bytes) {
    return discard(LayoutError::plain("prior manifest changed during archival; source preserved"));
  }
  {
    auto copy = fs::open_for_read_at(*sub, "module.config.json");
    if (!copy) return discard(LayoutError::io("open", sub_path / "module.config.json", copy.error()));
    if (auto synced = fs::sync_file(*copy); !synced) {
      return discard(LayoutError::io("sync", sub_path / "module.config.json", synced.error()));
    }
  }
  // The copy is on disk: from here on the archive entry stays.
  if (auto synced = fs::sync_directory(*sub); !synced) return io_failure("sync", sub_path, synced.error());
  // The new entry's name is recorded in the archive directory, so that one is synced as well. If
  // this fails, the copy and the root manifest both remain.
  if (auto synced = fs::sync_directory(*archive_fd); !synced) return io_failure("sync", archive_dir, synced.error());
  // The last step by design of the order above: until here the root manifest exists, and from here
  // on the synced copy stands in for it.
  if (auto removed = remove_file(root_file); !removed) return removed;
  std::fputs(
      fmt::format("prior module manifest preserved at {} (source {})\n", sub_path.string(), root_file.string()).c_str(),
      stderr);
  return {};
}

std::expected<void, LayoutError> migrate_module_tree(const std::filesystem::path& module_dir, int depth,
                                                     const std::filesystem::path& archive_dir, LayoutNotes& notes) {
  // The root has depth 0, so children down to depth 32 are handled. Deeper ones are skipped
  // without an error or a note.
  if (depth > kMaxDepth) return {};
  struct stat followed {};
  if (::stat(module_dir.c_str(), &followed) != 0 || !is_dir(followed)) return {};

  bool legacy = false;
  for (auto name : kLegacyRootEntries) {
    struct stat st {};
    // One old entry of whatever kind is enough, even a dangling link, because lstat doesn't look
    // at the target.
    if (::lstat((module_dir / name).c_str(), &st) == 0) {
      legacy = true;
      break;
    }
  }
  if (legacy) {
    const auto system = module_dir / "system";
    auto st = inspect(system);
    if (!st) return std::unexpected(st.error());
    bool system_dir = false;
    if (!*st) {
      // The mode is narrowed by the process umask, as for an ordinary new directory.
      if (::mkdir(system.c_str(), 0777) != 0) return io_failure("create", system, errno);
      system_dir = true;
    } else if (is_link(**st)) {
      notes.emplace_back("system is a symlink and the module root was left in place");
    } else if (!is_dir(**st)) {
      notes.emplace_back("system is not a directory and the module root was left in place");
    } else {
      system_dir = true;
    }
    // If system is a link or a file, the steps in this block are left out and a note is kept. The
    // readme and the child modules are still dealt with.
    if (system_dir) {
      // Must precede the moves: otherwise a root manifest that differs from the one in system/
      // would end up as a conflict note.
      if (auto archived = archive_prior_manifest(module_dir, archive_dir); !archived) return archived;
      // The ignore rules for the new places are written before anything moves there, so a run that
      // stops halfway doesn't leave moved packs or child modules outside the rules.
      if (auto taught = update_gitignore_layout(module_dir); !taught) return taught;
      for (auto name : kLegacyRootEntries) {
        if (auto moved = move_legacy_entry(module_dir, name, notes); !moved) return moved;
      }
    }
  }

  // Runs for each visited module directory, whether or not it had old entries. A refusal becomes a
  // plain error with its own text, any other failure an I/O error.
  if (auto readme = pack::ensure_packs_readme(module_dir); !readme) {
    if (readme.error().kind == pack::PacksReadmeError::Kind::kRefused) {
      return std::unexpected(LayoutError::plain(readme.error().text));
    }
    return std::unexpected(LayoutError{LayoutError::Kind::kIo, readme.error().caller_text()});
  }

  // Listed after the moves, so the paths are those the children have now. A list made earlier
  // would name places that modules/ no longer has.
  auto children = child_modules(module_dir);
  if (!children) return std::unexpected(children.error());
  for (const auto& child : *children) {
    // All children share the archive directory and the list of notes. The first error ends the
    // walk and leaves later siblings unvisited.
    if (auto migrated = migrate_module_tree(child, depth + 1, archive_dir, notes); !migrated) return migrated;
  }
  return {};
}

std::expected<void, LayoutError> settle_module_root_layout(const std::filesystem::path& module_root) {
  std::error_code ec;
  // Resolving links and "." first gives the directory its real name and parent, from which the
  // archive path is made.
  auto root = stdfs::canonical(module_root, ec);
  if (ec) return io_failure("canonicalize", module_root, ec.value());
  const auto name = root.filename();
  // The file system root "/" has an empty file name and so can't give the archive a name.
  if (name.empty()) return std::unexpected(LayoutError::plain("module root has no name for manifest custody"));
  // For /srv/blog this is /srv/blog.prior-manifests, a sibling outside the module tree.
  const auto archive = root.parent_path() / (name.string() + ".prior-manifests");
  LayoutNotes notes;
  if (auto migrated = migrate_module_tree(root, 0, archive, notes); !migrated) return migrated;
  // Success therefore means that nothing was left behind by a conflict. With notes the result is
  // an error that lists them all, although the entries without conflict have been moved.
  if (!notes.empty()) return std::unexpected(LayoutError::plain(text::join(notes, "; ")));
  return {};
}

}  // namespace kavro::module_root
