#pragma once
// Git object ids as clients and git itself write them: a SHA-1 (40) or
// SHA-256 (64) id in hexadecimal of either case, kept in lower case.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::hosted_git_backend {

// The id in lower case when `text` is exactly 40 or 64 ASCII hexadecimal
// digits; nothing otherwise (no blanks are trimmed).
[[nodiscard]] std::optional<std::string> parse_object_id(std::string_view text);

}  // namespace kavro::hosted_git_backend
