#pragma once
// Unicode character classes the schema scanners need beyond white space:
// letters and digits of any script (identifier parts, ASSERT operands).

namespace kavro::schema_apply::detail {

// Alphabetic or numeric in Unicode (ASCII letters and digits included),
// as the C library's UTF-8 character tables class it.
[[nodiscard]] bool is_unicode_alnum(char32_t c);

}  // namespace kavro::schema_apply::detail
