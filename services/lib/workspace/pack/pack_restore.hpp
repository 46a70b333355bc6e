#pragma once
// Rebuilding a module's installed packs from its pack lock: every pinned
// pack fetched at its commit and the whole set checked before anything in
// the module changes, then installed one by one in dependency order.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pack/content_checks.hpp"
#include "pack/install_record.hpp"

namespace kavro::pack {

inline constexpr std::string_view kNoPackLock = "this module has no pack lock";
inline constexpr std::string_view kLockedNameMismatch = "the locked pack name does not match the repository";
inline constexpr std::string_view kRestoreSymlink = "restore does not follow a symlink";
inline constexpr std::string_view kRestoreChangedLock = "restore changed the pack lock";

// The install records written, in restore order. Refused before anything
// changes: a lock that is missing, does not parse or holds a pin that fails
// new_pack_pin; a fetch, manifest or name mismatch; separate screen
// repositories; two packs of one id; a dependency cycle; and installed packs
// with unsaved work ("restore would discard unsaved work in packs {}; save or
// detach them first"). A failure while installing leaves the packs restored
// before it in place. "restore changed the pack lock" when the lock's bytes
// changed meanwhile.
[[nodiscard]] std::expected<std::vector<InstallRecord>, std::string> restore_packs_from_lock(
    const std::filesystem::path& module_root);

// Leaves no extension folder for `bound_prefix`, or an empty one: a folder
// holding exactly `files` is removed; any other content is refused with "the
// extension folder {} already has files this pack does not own".
[[nodiscard]] std::expected<void, std::string> release_extension_folder(const std::filesystem::path& module_root,
                                                                        std::string_view bound_prefix,
                                                                        const std::vector<PackSchemaFile>& files);

// Every regular file below `folder` into `texts` by its path relative to
// `base`; false when the folder holds anything but UTF-8 text files and
// folders (or an empty folder below `base`).
[[nodiscard]] std::expected<bool, std::string> collect_folder_texts(const std::filesystem::path& base,
                                                                    const std::filesystem::path& folder,
                                                                    std::map<std::string, std::string>& texts);

// copy_pack_tree of `source` into `pack_folder`, then activate_pack.
[[nodiscard]] std::expected<void, std::string> place_restored_pack(const std::filesystem::path& module_root,
                                                                   const std::filesystem::path& source,
                                                                   const std::filesystem::path& pack_folder,
                                                                   const CheckedPack& pack);

}  // namespace kavro::pack
