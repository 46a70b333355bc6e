/*
 * Checks a pack id as a path component and builds its record path; callers run the check first.
 */
#include "pack/pack_paths.hpp"

namespace kavro::pack {

std::expected<void, std::string> validate_pack_id_segment(std::string_view id) {
  // The explicit length 3 keeps the NUL byte in the searched set.
  if (id.empty() || id == "." || id == ".." ||
      id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(std::string("a pack id is empty"));
  }
  return {};
}

std::filesystem::path pack_book_path(const std::filesystem::path& module_root, std::string_view id) {
  return module_root / ".kavro" / "packs" / (std::string(id) + ".json");
}

}  // namespace kavro::pack
