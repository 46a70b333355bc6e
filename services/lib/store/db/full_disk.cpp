#include "db/full_disk.hpp"

namespace kavro::db {

std::optional<std::string> full_disk_refusal(std::string_view error_text) {
  const auto at = error_text.find(kFullDiskText);
  if (at == std::string_view::npos) return std::nullopt;
  // The refusal runs to the end of its JSON string (or of the text), which
  // holds no quote or backslash of its own.
  auto rest = error_text.substr(at);
  return std::string(rest.substr(0, rest.find_first_of("\"\\")));
}

}  // namespace kavro::db
