#pragma once
// ASCII-only case folding, for protocol words and error texts whose
// comparisons must not depend on the locale.

#include <string>
#include <string_view>

namespace kavro::text {

// A copy with A to Z turned to a to z; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace kavro::text
