#pragma once
// Bounds an operator may set in the environment: a positive whole number,
// else the built-in default.

#include <cstdint>

namespace kavro::config {

// The variable `name` when it holds a positive whole number (decimal digits
// only), else `fallback`.
[[nodiscard]] std::uint64_t positive_setting(const char* name, std::uint64_t fallback);

}  // namespace kavro::config
