#pragma once
// Putting a checked pack's schema into the module: the extension folder of
// its bound prefix is built whole in a private stage under `.kavro`, synced,
// and put in place with one rename or one atomic exchange, so readers of the
// schema tree see the old folder or the new one, never a mix. Also the file
// helpers the other pack lifecycle operations share.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack/content_checks.hpp"

namespace kavro::pack {

inline constexpr std::string_view kActivationSymlink = "activation does not follow a symlink";
inline constexpr std::string_view kExtensionNotOwned =
    "the extension folder for this prefix already has files this pack does not own";
inline constexpr std::string_view kSchemaStageNotDirectory = "a schema stage is not a directory";
inline constexpr std::string_view kSchemaPathEscaped = "a schema path escaped its folder";
inline constexpr std::string_view kSchemaPathNotBytes = "a schema path is not a single byte string";

// <root>/system/database/schema/900_extension/<prefix>
[[nodiscard]] std::filesystem::path pack_extension_folder(const std::filesystem::path& module_root,
                                                          std::string_view bound_prefix);

// Writes the pack's schema files as its extension folder (files 0644), or
// removes the folder when the pack has none. Refusals: kExtensionNotOwned (a
// non-empty folder no installed pack of this id and prefix owns),
// kActivationSymlink, kSchemaStageNotDirectory, kSchemaPathEscaped, the
// installed-pack listing's text, the system's text. A failure before the
// final exchange leaves the previous folder as it was.
[[nodiscard]] std::expected<void, std::string> activate_pack(const std::filesystem::path& module_root,
                                                             const CheckedPack& pack);

// `stage` takes the place of `target`: renamed when nothing is there, else
// exchanged atomically (renameat2 RENAME_EXCHANGE) and the old content then
// removed. A link at `target` is kActivationSymlink.
[[nodiscard]] std::expected<void, std::string> swap_into_place(const std::filesystem::path& target,
                                                               const std::filesystem::path& stage);

// Whether listing the folder yields an entry (an unreadable first entry
// counts); the system's text when it cannot be opened.
[[nodiscard]] std::expected<bool, std::string> folder_has_entries(const std::filesystem::path& folder);

// The names of the folder's entries in listing order ("." and ".." left
// out); the system's text when it cannot be opened or read.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_folder_names(
    const std::filesystem::path& folder);

// Removes `path` when it is a directory without any entry; never fails.
void remove_dir_if_empty(const std::filesystem::path& path);

// fsync of every regular file and directory below `directory`, children
// before their parent; links are skipped. The first system error's text.
[[nodiscard]] std::expected<void, std::string> fsync_tree(const std::filesystem::path& directory);

// fsync (retried while interrupted), then close whatever the outcome.
[[nodiscard]] std::expected<void, std::string> fsync_and_close(int fd);

// Removes `path` and everything below it after check_unit_path(root, path,
// refusal) found no link on the way; links inside are removed themselves,
// never followed. A missing path is success.
[[nodiscard]] std::expected<void, std::string> remove_unit_tree(const std::filesystem::path& root,
                                                                const std::filesystem::path& path,
                                                                std::string_view refusal);

// Takes out the folders packs keep their parts in (system/packs, the
// extension schema folder, the books, install rows, pack git directories
// and rollbacks)
// when nothing is left in them, so a module whose last pack went, or whose
// new pack was taken out again, holds no empty folders of packs. A folder
// with anything in it, or reached through a link, stays. Never reports.
void remove_empty_pack_folders(const std::filesystem::path& module_root);

}  // namespace kavro::pack
