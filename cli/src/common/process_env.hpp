#pragma once
// Small pieces the commands share: this process's whole environment for a
// child that inherits it, and the first word of a program's output.

#include <string_view>

#include "proc/command.hpp"

namespace kavro::common {

[[nodiscard]] proc::Environment inherited_environment();

// The first run of characters without white space; empty when none.
[[nodiscard]] std::string_view first_word(std::string_view text);

}  // namespace kavro::common
