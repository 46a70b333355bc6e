/*
 * Shortens the view, not the text; "///" becomes empty.
 */
#include "text/trailing_slashes.hpp"

namespace kavro::text {

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace kavro::text
