/*
 * Joins by testing the built text: "", "a", "" with "," gives "a,".
 */
#include "text/join.hpp"

namespace kavro::text {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace kavro::text
