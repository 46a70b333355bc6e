#pragma once
// Where a pack's folder lies in a module: `system/packs/<id>` (the usual
// place) or `packs/<id>` (the older one), and the test that a repository
// folder path is one of a pack's named folders (`system/packs/crm/tools/`).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::pack {

// True for "system/packs/<id>/<folder>/" and "packs/<id>/<folder>/" with
// <id> a lowercase word (no '/'); false otherwise. No effect, no failure.
[[nodiscard]] bool is_pack_folder_file(std::string_view path, std::string_view folder);

// The module-relative folder of pack `id`: "packs/<id>" when that is a real
// directory (no link) and "system/packs/<id>" is not, else
// "system/packs/<id>" whether it exists or not. Refusals: "the pack name is
// not a lowercase word"; "packs/<id> and system/packs/<id> both exist;
// neither was changed". Links anywhere on either path count as absence.
[[nodiscard]] std::expected<std::string, std::string> pack_directory(std::string_view module_root, std::string_view id);

// The module-relative folder of every pack, one per real-directory name
// under "packs" and "system/packs" (links, files and missing bases skipped),
// in byte order of the names, each resolved as pack_directory's lookup does
// (the name is not checked). Errors: a base that cannot be listed gives the
// system's text; a name present as a real directory under both bases gives
// the "both exist" refusal.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_pack_folders(std::string_view module_root);

// The pack lock of a module: "pack-lock.json" at the root when it is a file
// (links followed) and "system/pack-lock.json" is not or holds the same
// bytes, else "system/pack-lock.json" whether it exists or not. Refusals:
// "pack-lock.json and system/pack-lock.json both exist and differ; neither
// was changed"; a failed read is "module root: <system text>".
[[nodiscard]] std::expected<std::filesystem::path, std::string> pack_lock_path(
    const std::filesystem::path& module_root);

}  // namespace kavro::pack
