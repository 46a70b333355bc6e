/*
 * Cuts the text by repeated search, pushing the last part before it returns, so n separators give
 * n + 1 parts.
 */
#include "text/split.hpp"

namespace kavro::text {

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace kavro::text
