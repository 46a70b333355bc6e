#pragma once
// Character stepping for the clause scanners: whole UTF-8 characters, white
// space as the SurrealQL lexer reads it, ASCII word characters and case
// folding that keeps offsets, and plain text substitution.

#include <cstddef>
#include <string>
#include <string_view>

#include "text/ascii.hpp"

namespace kavro::schema_source::detail {

// Length of the character at `pos` (1 for a stray byte, so walks always advance).
[[nodiscard]] std::size_t char_len(std::string_view text, std::size_t pos);
// The code point at `pos` (the byte itself when the sequence is invalid).
[[nodiscard]] char32_t code_point_at(std::string_view text, std::size_t pos);
// Length of the white-space character at `pos` (schema_guard::surql_space_length),
// 0 when there is none.
[[nodiscard]] std::size_t space_len_at(std::string_view text, std::size_t pos);
[[nodiscard]] std::size_t skip_space(std::string_view text, std::size_t pos);
// ASCII case folding is the text library's.
using text::ascii_lower;
[[nodiscard]] inline bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// The text with Unicode white space removed from both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left
// to right; a replacement is not searched again.
[[nodiscard]] std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace kavro::schema_source::detail
