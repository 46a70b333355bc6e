#pragma once
// Byte- and character-level text helpers shared by the guard's scanners:
// UTF-8 stepping that never cuts a character, SurrealQL white space,
// trimming and ASCII case folding that keeps every byte offset. Decoding
// comes from text/unicode.hpp, the one copy the shared library uses too.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/unicode.hpp"

namespace kavro::schema_guard::detail {

// The scanners step through every character of every schema file several
// times per apply: ASCII, nearly all of a schema, is answered inline.

// Length in bytes of the character starting at `pos` (1 for a stray byte, so
// a walk over invalid UTF-8 still advances and never reads past the end).
[[nodiscard]] std::size_t multibyte_char_len(std::string_view text, std::size_t pos);
[[nodiscard]] inline std::size_t char_len(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : multibyte_char_len(text, pos);
}

// The code point at `pos` (the byte itself for invalid sequences).
[[nodiscard]] char32_t multibyte_code_point_at(std::string_view text, std::size_t pos);
[[nodiscard]] inline char32_t code_point_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  return byte < 0x80 ? byte : multibyte_code_point_at(text, pos);
}

// White space as the database reads it between tokens (is_surql_space):
// tab, line feed, vertical tab, form feed, carriage return and space, then
// the Unicode White_Space characters but U+0085, U+2028 and U+2029, which
// the database refuses there (in a line comment they end the line).
[[nodiscard]] bool is_multibyte_space(char32_t c);
[[nodiscard]] inline bool is_space(char32_t c) {
  return c < 0x80 ? c == ' ' || (c >= 0x09 && c <= 0x0D) : is_multibyte_space(c);
}

// Length of the white-space character at `pos`, or 0 when there is none.
[[nodiscard]] std::size_t multibyte_space_len_at(std::string_view text, std::size_t pos);
[[nodiscard]] inline std::size_t space_len_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return byte == ' ' || (byte >= 0x09 && byte <= 0x0D) ? 1 : 0;
  return multibyte_space_len_at(text, pos);
}

// Without the white space (is_space) at the ends.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);

// Splits at runs of white space; no empty pieces.
[[nodiscard]] std::vector<std::string_view> split_ws(std::string_view text);

// Runs of white space become one blank; ends trimmed.
[[nodiscard]] std::string normalize_ws(std::string_view text);

[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] std::string ascii_upper(std::string_view text);
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

[[nodiscard]] inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] inline bool is_word_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }

[[nodiscard]] inline bool is_valid_utf8(std::string_view text) { return text::is_valid_utf8(text); }

// Every control character (U+0000..U+001F, U+007F..U+009F) replaced by '?',
// cut after `max_chars` characters.
[[nodiscard]] std::string sanitize_controls(std::string_view text, std::size_t max_chars);

}  // namespace kavro::schema_guard::detail
