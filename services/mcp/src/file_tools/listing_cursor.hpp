#pragma once
// The paging cursor of directory listings. A page ends at the last entry the
// walk reached, which may be one the caller is not allowed to see; the cursor
// therefore carries that position sealed (XChaCha20-Poly1305 under a key
// made when the process starts), so it names no entry and only this process
// can open it. A cursor also opens only for the listing that issued it.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::file_tools {

[[nodiscard]] std::string seal_listing_cursor(std::string_view listed_path, std::string_view last_walked_path);

// The walked path, or nothing for a cursor this process did not issue for
// `listed_path` (another listing, another process run, or altered text).
[[nodiscard]] std::optional<std::string> open_listing_cursor(std::string_view listed_path, std::string_view cursor);

}  // namespace kavro::file_tools
