#pragma once
// A snapshot of everything one installed pack occupies in a module (its
// folder, extension schema folder, pack book, pack git directory and the
// module's pack lock), taken before an action changes the pack in place and
// put back when the action or the work after it fails. A rollback folder may
// also hold a pack's retired screen history (`frontend`, `frontend-git`):
// a hold carries it over, restore and discard leave it where it is.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "pack/install_record.hpp"

namespace kavro::pack {

inline constexpr std::string_view kRollbackMissing = "a pack rollback is missing";
inline constexpr std::string_view kRetiredHistoryHeld = "retired screen history is already held";
inline constexpr std::string_view kRollbackSymlink = "a pack rollback cannot be a symlink";

// <root>/.kavro/pack-rollback/<id>; the id is not checked.
[[nodiscard]] std::filesystem::path pack_rollback_dir(const std::filesystem::path& module_root, std::string_view id);

// Replaces any earlier rollback of the record's id. The pack folder and the
// extension folder are copied under the archive limits in force; the git
// directory is copied whole (links refused), since its history outgrows any
// limit meant for pack content. A failure leaves no usable rollback.
[[nodiscard]] std::expected<void, std::string> hold_pack_rollback(const std::filesystem::path& module_root,
                                                                  const InstallRecord& record);

// Puts the snapshot back and consumes it: folder, extension folder, book,
// git directory, then the lock at pack_lock_path (written back, or removed
// when the snapshot had none). kRollbackMissing without a completed hold.
[[nodiscard]] std::expected<void, std::string> restore_pack_rollback(const std::filesystem::path& module_root,
                                                                     std::string_view id);

// Drops the snapshot, keeping the retired screen history; none is no error.
[[nodiscard]] std::expected<void, std::string> discard_pack_rollback(const std::filesystem::path& module_root,
                                                                     std::string_view id);

}  // namespace kavro::pack
