#pragma once
// Relative paths written as text: split at every '/', each part must be a
// plain name (not empty, "." or ".."). Pure text, no file system.

#include <string_view>

namespace kavro::text {

[[nodiscard]] bool has_plain_segments(std::string_view path);

}  // namespace kavro::text
