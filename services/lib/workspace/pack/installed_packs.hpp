#pragma once
// Which packs are installed in a module, from the three places that tell it:
// the pack books, the pack rows (a pack's id and audience overrides) and the
// folders under `system/packs` that no book stands for. Also the short form
// the tool catalogue reads: each pack's id, name and audience overrides.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/install_record.hpp"
#include "pack/pack_audience.hpp"

namespace kavro::pack {

// Every installed pack's record, sorted by id (stable: books in file-name
// order, then folder records in folder order; a folder whose manifest cannot
// be read has an empty id and comes first). A folder is listed when a pack
// row names it, when a unit install row names it and its manifest id is
// unambiguous, or when its manifest cannot be read; a folder a book claims
// (by name or bound prefix) and a linked folder never are. Fails with the
// text of the books, the rows or the `system/packs` listing. With
// `strip_file_hashes`, legacy books are rewritten (see read_pack_books).
[[nodiscard]] std::expected<std::vector<InstallRecord>, std::string> list_installed_packs(
    const std::filesystem::path& module_root, bool strip_file_hashes);

// The folder name of "system/packs/<name>" (a lowercase word, nothing
// deeper); nothing for any other path.
[[nodiscard]] std::optional<std::string> pack_name_from_path(std::string_view path);

// The first listed record with that name and a non-empty id. Errors: the
// listing's, or "no pack with that name is installed". The read-only form
// never rewrites a book.
[[nodiscard]] std::expected<InstallRecord, std::string> find_install_record(const std::filesystem::path& module_root,
                                                                            std::string_view name);
[[nodiscard]] std::expected<InstallRecord, std::string> find_install_record_readonly(
    const std::filesystem::path& module_root, std::string_view name);

struct InstalledPack {
  std::string id;
  std::string name;
  std::vector<AudienceOverride> audience_override;
};

struct InstalledPacks {
  // False when the list could not be read: readers then see no packs.
  bool available = false;
  std::vector<InstalledPack> packs;
};

// The listing in the catalogue's short form; unavailable (and empty) when
// the listing fails. Never rewrites a book.
[[nodiscard]] InstalledPacks installed_packs(const std::filesystem::path& module_root);

// The effective audience of a pack's tool: the first override of kind "tool"
// naming it, else `declared`.
[[nodiscard]] std::string effective_tool_audience(const InstalledPack& pack, const std::string& tool,
                                                  std::string declared);

}  // namespace kavro::pack
