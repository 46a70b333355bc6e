#pragma once
// Character stepping for the clause scanners: whole UTF-8 characters, Unicode
// white space, ASCII word characters and case folding that keeps offsets,
// and plain text substitution.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::schema_apply::detail {

// Length of the character at `pos` (1 for a stray byte, so walks always advance).
[[nodiscard]] std::size_t char_len(std::string_view text, std::size_t pos);
// The code point at `pos` (the byte itself when the sequence is invalid).
[[nodiscard]] char32_t code_point_at(std::string_view text, std::size_t pos);
// Length of the white-space character at `pos`, 0 when there is none.
[[nodiscard]] std::size_t space_len_at(std::string_view text, std::size_t pos);
[[nodiscard]] std::size_t skip_space(std::string_view text, std::size_t pos);
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] inline bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Whether `pos` starts a character (is not a continuation byte).
[[nodiscard]] inline bool on_char_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}
// The text with Unicode white space removed from both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left
// to right; a replacement is not searched again.
[[nodiscard]] std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace kavro::schema_apply::detail
