#pragma once
// Splitting text at every occurrence of one separator, empty parts kept:
// "a//b" gives "a", "", "b"; "" gives one empty part.

#include <string_view>
#include <vector>

namespace kavro::text {

// The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_at(std::string_view text, char separator);

}  // namespace kavro::text
