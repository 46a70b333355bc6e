/*
 * Folds byte by byte on a copy, so length and multi-byte UTF-8 sequences survive.
 */
#include "text/ascii.hpp"

namespace kavro::text {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kavro::text
