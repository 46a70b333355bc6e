#pragma once
// Reading one process environment variable the way every setting is read:
// a value that is not valid UTF-8 counts as unset.

#include <optional>
#include <string_view>

namespace kavro::config {

// The value of `name` when it is set and valid UTF-8; the view points into
// the environment and lives until the variable is changed.
[[nodiscard]] std::optional<std::string_view> unicode_env(const char* name);

}  // namespace kavro::config
