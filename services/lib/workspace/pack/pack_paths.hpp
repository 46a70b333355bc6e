#pragma once
// Where a pack's records live under a module root, and the check that lets a
// pack id serve as one component of those paths.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::pack {

// Refuses an id that could not name exactly one file beside the others: the
// empty id, "." and "..", and any id holding "/", "\" or a NUL byte. Every
// refusal is the one text "a pack id is empty".
[[nodiscard]] std::expected<void, std::string> validate_pack_id_segment(std::string_view id);

// <module root>/.kavro/packs/<id>.json; the id is not checked.
[[nodiscard]] std::filesystem::path pack_book_path(const std::filesystem::path& module_root, std::string_view id);

}  // namespace kavro::pack
