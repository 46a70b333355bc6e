#pragma once
// Comparison of secrets (tokens, digests, client secrets) whose running time
// does not depend on where the first differing byte lies, so a caller cannot
// learn a secret byte by byte from response times.

#include <string_view>

namespace kavro::crypto {

// True when both byte strings are equal. Only the lengths may show through
// timing; the contents never do.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kavro::crypto
