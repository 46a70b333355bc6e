#pragma once
// The project's UTF-8 and Unicode white-space primitives, standard library
// only, so the SurrealQL lexer and the shared library (text/utf8.hpp, which
// includes these and adds lossy decoding, counting and cutting) use one copy.
// Pure functions over bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::text {

// The bytes a character starting with `lead` takes (1 to 4), or 0 for a
// byte no well-formed character starts with: a continuation byte, C0, C1
// and F5 to FF.
[[nodiscard]] std::size_t utf8_sequence_length(unsigned char lead);

// Decodes the code point at `pos` and advances `pos` past it; nothing (and
// `pos` past one maximal ill-formed subpart) for an invalid sequence.
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

// The first character start at or after `pos` (continuation bytes are
// skipped; the end of the text counts as a start).
[[nodiscard]] std::size_t char_start_at_or_after(std::string_view bytes, std::size_t pos);

// The last character start at or before `pos`, not before `floor`: where a
// cut at `pos` backs off to, or where the character holding `pos` begins.
[[nodiscard]] std::size_t char_start_at_or_before(std::string_view bytes, std::size_t pos, std::size_t floor = 0);

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t cp);

// Removes leading and trailing Unicode white space (invalid bytes are never
// white space).
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

}  // namespace kavro::text
