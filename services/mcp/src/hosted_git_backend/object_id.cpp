/*
 * Checks an object id digit by digit and returns it in lower case, so that ids from different
 * sources can be compared as plain strings.
 */
#include "hosted_git_backend/object_id.hpp"

namespace kavro::hosted_git_backend {

std::optional<std::string> parse_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return std::nullopt;
  std::string id;
  id.reserve(text.size());
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      id.push_back(c);
    } else if (c >= 'a' && c <= 'f') {
      id.push_back(c);
    } else if (c >= 'A' && c <= 'F') {
      id.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      // One bad character refuses the whole text.
      return std::nullopt;
    }
  }
  return id;
}

}  // namespace kavro::hosted_git_backend
