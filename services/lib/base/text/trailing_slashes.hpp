#pragma once
// Paths and addresses compared or joined without the slashes they may end
// in: a folder named "a/" is "a", an origin "https://h/" is "https://h".

#include <string_view>

namespace kavro::text {

// The text without its trailing slashes (all of them).
[[nodiscard]] std::string_view without_trailing_slashes(std::string_view text);

}  // namespace kavro::text
