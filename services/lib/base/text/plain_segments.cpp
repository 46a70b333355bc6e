/*
 * Walks the path from slash to slash and stops at the first bad part, so "", "/a" and "a/" all
 * fail.
 */
#include "text/plain_segments.hpp"

namespace kavro::text {

bool has_plain_segments(std::string_view path) {
  std::size_t from = 0;
  for (;;) {
    const auto at = path.find('/', from);
    const auto part = path.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (at == std::string_view::npos) return true;
    from = at + 1;
  }
}

}  // namespace kavro::text
