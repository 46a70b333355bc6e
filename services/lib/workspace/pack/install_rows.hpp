#pragma once
// The row files beside the pack books: `.kavro/pack-install/<id>.json` (a
// pack's id, installed name and audience overrides) and
// `.kavro/unit-install/<id>.json` (a pack folder named by repository path).

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_audience.hpp"

namespace kavro::pack {

inline constexpr std::string_view kPackInstallRows = ".kavro/pack-install";
inline constexpr std::string_view kUnitInstallRows = ".kavro/unit-install";

// Row id (the file stem) to the row file's whole text, in byte order of id.
// Only regular files (no link) named "<1 to 80 ASCII letters or
// digits>.json" are rows. A missing directory, or one that is no real
// directory, gives no rows; a failed listing or read fails as a whole with
// the system's text.
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> read_install_rows(
    const std::filesystem::path& module_root, std::string_view row_directory);

struct PackRow {
  std::string id;
  std::string name;
  std::vector<AudienceOverride> audience_override;
};

// The row text as a pack row: one JSON object, `name` required and a
// lowercase word, `audience_override` optional (an array of overrides with
// exactly their three members), other members ignored, no member twice.
// Nothing when the row is unreadable.
[[nodiscard]] std::optional<PackRow> parse_pack_row(std::string id, std::string_view text);

// Writes the pack row of `id` (replacing an earlier one through a synced
// temporary file and a rename): `name`, then `audience_override`. Errors: "a
// pack install id and name are lowercase words starting with a letter"
// (nothing created), "a pack install id is not a file name", "a pack install
// directory cannot be a symlink", or the system's text.
[[nodiscard]] std::expected<void, std::string> write_pack_install_row(const std::filesystem::path& module_root,
                                                                      std::string_view id, std::string_view name,
                                                                      const std::vector<AudienceOverride>& overrides);

// Removes the row `<id>.json` of `row_directory` when it is there. Errors: "a
// pack id is empty" (an id no row file could have), "a pack install record
// cannot be a symlink" (a link, directory or device in its place, left as
// is), or the system's text.
[[nodiscard]] std::expected<void, std::string> remove_install_row(const std::filesystem::path& module_root,
                                                                  std::string_view row_directory, std::string_view id);

// remove_install_row of the pack rows.
[[nodiscard]] std::expected<void, std::string> remove_pack_install_row(const std::filesystem::path& module_root,
                                                                       std::string_view id);

}  // namespace kavro::pack
