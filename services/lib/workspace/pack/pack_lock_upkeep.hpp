#pragma once
// Keeping the module's pack lock in step with its installed packs: reading
// and validating the pins, adding, replacing and dropping one pin, the
// rebuild from the installed packs, the put-back of a rolled-back change,
// and the `.gitignore` block and git index entries that keep pinned packs
// out of the module's own history.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/install_record.hpp"
#include "pack/lock_file.hpp"

namespace kavro::pack {

inline constexpr std::string_view kPackLockUnreadable =
    "the pack lock is not the repository, commit, and bound prefix of each pack";
inline constexpr std::string_view kPinNameInvalid =
    "a pack name and prefix are a lowercase word starting with a letter";
inline constexpr std::string_view kGitignoreBlockIncomplete = "the pack lock section in .gitignore is incomplete";
inline constexpr std::string_view kGitignoreBlockOpen = "# pack-lock: installed packs are restored from pack-lock.json";
inline constexpr std::string_view kGitignoreBlockEnd = "# pack-lock end";

// The commit in lower case when it is exactly 40 hexadecimal characters,
// else "a pack commit must be a 40-character sha".
[[nodiscard]] std::expected<std::string, std::string> check_pin_commit(std::string_view commit);

// A pin whose every part is safe to use as a path segment, a `.gitignore`
// line and a git argument: name and prefix lowercase words (kPinNameInvalid),
// the repository through the address rules (their text), the commit through
// check_pin_commit.
[[nodiscard]] std::expected<PackPin, std::string> new_pack_pin(std::string_view name, std::string_view repository,
                                                               std::string_view commit, std::string_view bound_prefix);
[[nodiscard]] std::expected<PackPin, std::string> pin_from_install_record(const InstallRecord& record);

// Nothing when the module has no lock file. A lock that does not parse is
// kPackLockUnreadable; a pin that fails new_pack_pin is refused with its text
// before any caller acts on it (a pulled lock is outside input). Errors of
// pack_lock_path pass through.
[[nodiscard]] std::expected<std::optional<LockFile>, std::string> read_pack_lock(
    const std::filesystem::path& module_root);

// Writes the lock holding exactly `pins` (replaced through a synced temporary
// file, never through a link), rewrites the `.gitignore` block and, in a git
// module, drops the pinned folders from the index. Errors stop at their step:
// the lock path's, the file system's, kGitignoreBlockIncomplete, "git is
// unavailable: {}", "the pack files stayed in the module git index: {}".
[[nodiscard]] std::expected<void, std::string> write_pack_lock(const std::filesystem::path& module_root,
                                                               const std::vector<PackPin>& pins);

// The byte range of the block in `text` (its closing line feed included);
// nothing when neither marker is there; kGitignoreBlockIncomplete otherwise.
struct GitignoreBlockRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};
[[nodiscard]] std::expected<std::optional<GitignoreBlockRange>, std::string> find_pack_lock_block(
    std::string_view text);

// The block for `pins`, marker lines included.
[[nodiscard]] std::string render_gitignore_pack_block(const std::vector<PackPin>& pins);

// Puts the block for `pins` into `.gitignore` (wanted) or takes it out.
[[nodiscard]] std::expected<void, std::string> update_gitignore_pack_block(const std::filesystem::path& module_root,
                                                                           const std::vector<PackPin>& pins,
                                                                           bool wanted);

// The record's pin replaces any of its name (a record without a repository
// only drops it); the lock is written even when unchanged.
[[nodiscard]] std::expected<void, std::string> record_pack_in_lock(const std::filesystem::path& module_root,
                                                                   const InstallRecord& record);

// Drops the pins of `name`; writes nothing when there were none.
[[nodiscard]] std::expected<void, std::string> remove_pack_from_lock(const std::filesystem::path& module_root,
                                                                     std::string_view name);

struct RebuiltPackLock {
  std::vector<PackPin> pins;            // sorted by name
  std::vector<std::string> not_pinned;  // installed packs without a repository, sorted
};
// The lock rewritten from the installed packs (the migrate action).
[[nodiscard]] std::expected<RebuiltPackLock, std::string> rebuild_pack_lock(const std::filesystem::path& module_root);
[[nodiscard]] std::expected<RebuiltPackLock, std::string> migrate_packs_to_lock(
    const std::filesystem::path& module_root);

// Puts the lock back as it was before a change: the saved text written back
// unchanged (after it parses and every pin validates), or, with nothing
// saved, the lock file the change created deleted (a regular file only; a
// link or anything else there is left) and the `.gitignore` block removed.
// The git index is left alone.
[[nodiscard]] std::expected<void, std::string> put_back_pack_lock(const std::filesystem::path& module_root,
                                                                  const std::optional<std::string>& saved);
[[nodiscard]] std::expected<void, std::string> restore_pack_lock(const std::filesystem::path& module_root,
                                                                 const std::optional<std::string>& saved);

}  // namespace kavro::pack
