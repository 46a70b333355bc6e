/*
 * Keeps three records of a module's pinned packs in step: the pack lock, the marked block in
 * `.gitignore` and the git index. Recording, removing and rebuilding work out the complete list of
 * pins in memory and pass it to write_pack_lock, which updates the three in that order. Pins taken
 * from a lock or an install record go through new_pack_pin first, so the paths, ignore lines and
 * git arguments built later rest on checked words. put_back_pack_lock is the way back after a
 * change and covers the lock and the block. Nothing is held between calls; the files under the
 * module root are the shared state.
 */
#include "pack/pack_lock_upkeep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "fs/atomic_file_write.hpp"
#include "fs/dir_fd.hpp"
#include "fs/relative_open.hpp"
#include "pack/detail/pack_git_files.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/installed_packs.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "pack/repository_address.hpp"
#include "pack/unit_path.hpp"

namespace kavro::pack {
namespace lock_upkeep_detail {

constexpr std::string_view kLockLinkRefusal = "the pack lock cannot be written through a symlink";

// Compares ranges directly because a plain char can be negative, and passing such a value to the
// library's isxdigit is undefined.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// lstat: a missing entry is nothing, a failure its text.
std::expected<std::optional<struct stat>, std::string> entry_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  // ENOTDIR means a parent on the way is no folder, so the entry cannot exist either and counts as
  // missing.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return std::unexpected(detail::errno_text(errno));
}

// Replaces `root`/`relative` through a synced temporary file beside it. The
// folders on the way are checked for links first, and the temporary file and
// rename go through handles opened without following one, so a link placed
// where the file is replaced as a name, never written through.
std::expected<void, std::string> replace_module_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& target, std::string_view temp_prefix,
                                                     std::string_view bytes) {
  // This check comes before make_directories, so that no folder is created through a link standing
  // in for a parent.
  auto checked = check_unit_path(root, target.parent_path(), kLockLinkRefusal);
  if (!checked) return std::unexpected(checked.error());
  auto made = detail::make_directories(target.parent_path());
  if (!made) return std::unexpected(made.error());
  // For a target directly in the root the relative path is ".", which is passed on as the empty
  // string: root /m and target /m/.gitignore give "", while /m/a/b.json gives "a".
  const auto relative = target.parent_path().lexically_relative(root);
  auto dir = fs::open_below_nofollow(root, relative == "." ? std::string() : relative.generic_string());
  if (!dir) return std::unexpected(dir.error().text());
  auto written = fs::write_file_atomic(*dir, temp_prefix, target.filename().string(), bytes, 0644);
  if (!written) return std::unexpected(written.error().error.text());
  return {};
}

// Deletes a regular file and treats every other case as nothing to do: a missing entry, a link or
// a folder leaves the call successful. ENOENT from unlink is accepted too, since the file may
// vanish between the status check and the deletion.
std::expected<void, std::string> unlink_regular(const std::filesystem::path& path) {
  auto st = entry_status(path);
  if (!st) return std::unexpected(st.error());
  if (!*st || !S_ISREG((*st)->st_mode)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(detail::errno_text(errno));
  return {};
}

// Cuts git's error output down to one line for a message: "fatal: x\r\nmore" becomes "fatal: x".
// Text without a line feed is kept whole, and empty text stays empty, which the caller tests for.
std::string first_line(std::string_view err) {
  std::string text(err);
  const auto end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Only the index changes: the working files of the pinned packs stay.
std::expected<void, std::string> drop_pins_from_index(const std::filesystem::path& root,
                                                      const std::vector<PackPin>& pins) {
  auto git = entry_status(root / ".git");
  if (!git) return std::unexpected(git.error());
  // A module without `.git` has no index to change. Empty pins must stop here as well, because git
  // rm without a path is an error even with --ignore-unmatch.
  if (!*git || pins.empty()) return {};
  // --cached is what keeps the working files on disk. --ignore-unmatch lets a pin whose folders
  // were never tracked pass without failing the others, and "--" ends the options so that what
  // follows is read as paths.
  std::vector<std::string> args = {"rm", "-r", "--cached", "--ignore-unmatch", "-q", "--"};
  for (const auto& pin : pins) {
    args.push_back("system/packs/" + pin.name);
    args.push_back("packs/" + pin.name);
    args.push_back("system/database/schema/900_extension/" + pin.bound_prefix);
  }
  // The module's own repository named outright: nothing around the module
  // root is ever discovered in its place.
  auto ran = run_pack_git(root / ".git", root, args);
  // Two failures are told apart: git could not be run at all, or it ran and returned a non-zero
  // status, in which case its first error line goes into the message.
  if (!ran) return std::unexpected(ran.error());
  if (ran->status != 0) {
    const std::string line = first_line(ran->err);
    if (line.empty())
      return std::unexpected(std::string("the pack files stayed in the module git index: git rm failed"));
    return std::unexpected(fmt::format("the pack files stayed in the module git index: {}", line));
  }
  return {};
}

// Builds the pins anew instead of passing the parsed entries on, so callers get commits in lower
// case. The first entry that fails refuses the whole lock.
std::expected<std::vector<PackPin>, std::string> validated_pins(const LockFile& lock) {
  std::vector<PackPin> pins;
  pins.reserve(lock.packs.size());
  for (const auto& entry : lock.packs) {
    auto pin = new_pack_pin(entry.name, entry.repository, entry.commit, entry.bound_prefix);
    if (!pin) return std::unexpected(pin.error());
    pins.push_back(std::move(*pin));
  }
  return pins;
}

}  // namespace lock_upkeep_detail

std::expected<std::string, std::string> check_pin_commit(std::string_view commit) {
  // The length is counted in bytes and must match exactly, so an abbreviated commit is refused
  // even when all its characters are hexadecimal.
  if (commit.size() != 40 || !std::ranges::all_of(commit, lock_upkeep_detail::is_hex)) {
    return std::unexpected(std::string(kPackCommitInvalid));
  }
  std::string lower(commit);
  for (char& c : lower) {
    // Digits and a to f stay as they are; 'C' becomes 'C' - 'A' + 'a', which is 'c'. Two spellings
    // of one commit thus compare equal as strings.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::expected<PackPin, std::string> new_pack_pin(std::string_view name, std::string_view repository,
                                                 std::string_view commit, std::string_view bound_prefix) {
  // The checks run in the order name and prefix, address, commit, and the first failure decides
  // the text returned. The words are tested first because they later become folder names under
  // system/packs and 900_extension.
  if (!is_lowercase_word(name) || !is_lowercase_word(bound_prefix)) {
    return std::unexpected(std::string(kPinNameInvalid));
  }
  auto address = validate_pack_repository_url(repository);
  if (!address) return std::unexpected(address.error());
  auto lower = check_pin_commit(commit);
  if (!lower) return std::unexpected(lower.error());
  // The repository is stored as it was passed in; the result of the address check serves as a
  // verdict here. The commit is the one part that may differ from the input.
  return PackPin{std::string(name), std::string(repository), std::move(*lower), std::string(bound_prefix)};
}

std::expected<PackPin, std::string> pin_from_install_record(const InstallRecord& record) {
  return new_pack_pin(record.name, record.repository, record.commit, record.bound_prefix);
}

std::expected<std::optional<LockFile>, std::string> read_pack_lock(const std::filesystem::path& module_root) {
  auto path = pack_lock_path(module_root);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // is_regular_file follows links, so a link to a regular file is read as the lock, though
  // replace_module_file later replaces the link itself. An entry of another kind counts as no
  // lock.
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  auto bytes = detail::read_whole_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  auto lock = parse_lock_file(*bytes);
  if (!lock) return std::unexpected(std::string(kPackLockUnreadable));
  auto pins = lock_upkeep_detail::validated_pins(*lock);
  if (!pins) return std::unexpected(pins.error());
  return LockFile{std::move(*pins)};
}

// Looks for the first occurrence of each marker. One marker alone, or the end before the opening,
// is an error and not an empty result, because the caller replaces or erases the range and a
// guessed boundary would take the user's own lines with it.
std::expected<std::optional<GitignoreBlockRange>, std::string> find_pack_lock_block(std::string_view text) {
  const auto open = text.find(kGitignoreBlockOpen);
  const auto end = text.find(kGitignoreBlockEnd);
  if (open == std::string_view::npos && end == std::string_view::npos) return std::nullopt;
  if (open == std::string_view::npos || end == std::string_view::npos || end < open) {
    return std::unexpected(std::string(kGitignoreBlockIncomplete));
  }
  std::size_t stop = end + kGitignoreBlockEnd.size();
  // The line feed after the end marker belongs to the range, since the rendered block ends with
  // one; leaving it out would add an empty line at each rewrite. A block that ends the file
  // without a line feed is accepted too.
  if (stop < text.size() && text[stop] == '\n') ++stop;
  return GitignoreBlockRange{open, stop};
}

std::string render_gitignore_pack_block(const std::vector<PackPin>& pins) {
  std::vector<std::string> lines;
  for (const auto& pin : pins) {
    lines.push_back(fmt::format("/system/packs/{}/", pin.name));
    lines.push_back(fmt::format("/system/database/schema/900_extension/{}/", pin.bound_prefix));
  }
  // Sorting makes the block independent of the order of the pins, and std::unique needs it because
  // it drops only neighbouring duplicates. Packs a and b sharing prefix x give three lines: the
  // schema folder of x once, then /system/packs/a/ and /system/packs/b/.
  std::ranges::sort(lines);
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::string block = std::string(kGitignoreBlockOpen) + "\n";
  for (const auto& line : lines) block += line + "\n";
  block += std::string(kGitignoreBlockEnd) + "\n";
  return block;
}

std::expected<void, std::string> update_gitignore_pack_block(const std::filesystem::path& module_root,
                                                             const std::vector<PackPin>& pins, bool wanted) {
  const auto path = module_root / ".gitignore";
  std::string old_text;
  // A link in its place is no `.gitignore` of this module: it is neither
  // read nor written through, and the rewrite replaces it.
  std::error_code ec;
  // symlink_status looks at the entry itself. With a link there old_text stays empty, so a wanted
  // block becomes the whole new file.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
    auto bytes = detail::read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    old_text = std::move(*bytes);
  } else if (!wanted) {
    return {};
  }
  auto range = find_pack_lock_block(old_text);
  if (!range) return std::unexpected(range.error());
  std::string text = old_text;
  if (!wanted) {
    if (*range) {
      text.erase((*range)->begin, (*range)->end - (*range)->begin);
      // The blank line that set a block at the end apart goes with it.
      if ((*range)->begin == text.size() && text.ends_with("\n\n")) text.pop_back();
      // Taking a block out of the middle can leave several blank lines together. One pass turns
      // three line feeds into two, so longer runs need more passes: four become three, then two.
      while (text.find("\n\n\n") != std::string::npos) {
        std::string collapsed;
        for (std::size_t i = 0; i < text.size();) {
          if (text.compare(i, 3, "\n\n\n") == 0) {
            collapsed += "\n\n";
            i += 3;
          } else {
            collapsed += text[i++];
          }
        }
        text = std::move(collapsed);
      }
    }
  } else {
    const std::string block = render_gitignore_pack_block(pins);
    if (*range) {
      text.replace((*range)->begin, (*range)->end - (*range)->begin, block);
    } else if (text.empty()) {
      text = block;
    } else {
      // Ends an unfinished last line first, then adds one blank line before the block: "a" becomes
      // "a\n\n" and "a\n" becomes "a\n\n" as well. Without the first step the marker could join
      // the user's last pattern.
      if (text.back() != '\n') text += '\n';
      if (!text.ends_with("\n\n")) text += '\n';
      text += block;
    }
  }
  if (text == old_text) return {};
  // Reached only when taking the block out, as a rendered block always has its marker lines. The
  // file held nothing else, so it is deleted rather than left empty.
  if (text.empty()) return lock_upkeep_detail::unlink_regular(path);
  return lock_upkeep_detail::replace_module_file(module_root, path, ".gitignore-", text);
}

std::expected<void, std::string> write_pack_lock(const std::filesystem::path& module_root,
                                                 const std::vector<PackPin>& pins) {
  LockFile lock{pins};
  auto path = pack_lock_path(module_root);
  if (!path) return std::unexpected(path.error());
  // The lock goes first, as the other two steps are derived from the same pins. An error ends the
  // call with the earlier steps already done.
  auto written = lock_upkeep_detail::replace_module_file(module_root, *path, ".pack-lock-", render_lock_file(lock));
  if (!written) return std::unexpected(written.error());
  auto ignored = update_gitignore_pack_block(module_root, pins, true);
  if (!ignored) return std::unexpected(ignored.error());
  return lock_upkeep_detail::drop_pins_from_index(module_root, pins);
}

std::expected<void, std::string> record_pack_in_lock(const std::filesystem::path& module_root,
                                                     const InstallRecord& record) {
  auto lock = read_pack_lock(module_root);
  if (!lock) return std::unexpected(lock.error());
  LockFile pins = lock->value_or(LockFile{});
  // The old pin is dropped before the repository is looked at, so a pack reinstalled without a
  // repository does not keep its former pin. An invalid record returns below before anything is
  // written.
  std::erase_if(pins.packs, [&](const PackPin& p) { return p.name == record.name; });
  if (!record.repository.empty()) {
    auto pin = pin_from_install_record(record);
    if (!pin) return std::unexpected(pin.error());
    record_pack_pin(pins, std::move(*pin));
  }
  return write_pack_lock(module_root, pins.packs);
}

std::expected<void, std::string> remove_pack_from_lock(const std::filesystem::path& module_root,
                                                       std::string_view name) {
  auto lock = read_pack_lock(module_root);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return {};
  auto pins = (*lock)->packs;
  if (std::erase_if(pins, [&](const PackPin& p) { return p.name == name; }) == 0) return {};
  // The last pin gone, the lock and its .gitignore block go too: the module
  // is left as it was before its first pack, not with an empty lock.
  if (pins.empty()) return put_back_pack_lock(module_root, std::nullopt);
  return write_pack_lock(module_root, pins);
}

// Install records are the source here and the old lock is not read, so a lock that no longer
// parses can be replaced this way. One record that fails its checks stops the rebuild before any
// write.
std::expected<RebuiltPackLock, std::string> rebuild_pack_lock(const std::filesystem::path& module_root) {
  auto installed = list_installed_packs(module_root, true);
  if (!installed) return std::unexpected(installed.error());
  RebuiltPackLock rebuilt;
  for (const auto& record : *installed) {
    if (record.repository.empty()) {
      rebuilt.not_pinned.push_back(record.name);
      continue;
    }
    auto pin = pin_from_install_record(record);
    if (!pin) return std::unexpected(pin.error());
    rebuilt.pins.push_back(std::move(*pin));
  }
  std::ranges::sort(rebuilt.not_pinned);
  std::ranges::stable_sort(rebuilt.pins, [](const PackPin& a, const PackPin& b) { return a.name < b.name; });
  if (rebuilt.pins.empty()) {
    auto path = pack_lock_path(module_root);
    if (!path) return std::unexpected(path.error());
    // With no pins and no lock there is nothing to write. An existing lock still has to be
    // rewritten, or it would go on listing packs that are no longer pinned.
    if (!detail::exists_following(*path)) return rebuilt;
  }
  auto written = write_pack_lock(module_root, rebuilt.pins);
  if (!written) return std::unexpected(written.error());
  return rebuilt;
}

std::expected<RebuiltPackLock, std::string> migrate_packs_to_lock(const std::filesystem::path& module_root) {
  return rebuild_pack_lock(module_root);
}

std::expected<void, std::string> put_back_pack_lock(const std::filesystem::path& module_root,
                                                    const std::optional<std::string>& saved) {
  auto path = pack_lock_path(module_root);
  if (!path) return std::unexpected(path.error());
  if (!saved) {
    auto removed = lock_upkeep_detail::unlink_regular(*path);
    if (!removed) return std::unexpected(removed.error());
    return update_gitignore_pack_block(module_root, {}, false);
  }
  // The text is parsed and its pins validated before the file is touched, so a bad saved text
  // leaves the current lock in place. The parsed pins then serve for the `.gitignore` block, while
  // the lock gets the saved bytes.
  auto lock = parse_lock_file(*saved);
  if (!lock) return std::unexpected(std::string(kPackLockUnreadable));
  auto pins = lock_upkeep_detail::validated_pins(*lock);
  if (!pins) return std::unexpected(pins.error());
  auto written = lock_upkeep_detail::replace_module_file(module_root, *path, ".pack-lock-", *saved);
  if (!written) return std::unexpected(written.error());
  return update_gitignore_pack_block(module_root, *pins, true);
}

std::expected<void, std::string> restore_pack_lock(const std::filesystem::path& module_root,
                                                   const std::optional<std::string>& saved) {
  return put_back_pack_lock(module_root, saved);
}

}  // namespace kavro::pack
