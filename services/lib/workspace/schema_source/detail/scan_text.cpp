/*
 * Steps through text by whole UTF-8 characters and by the lexer's idea of white space, so a walk
 * that starts on a character boundary stays on one.
 */
#include "schema_source/detail/scan_text.hpp"

#include "schema_guard/surql_lexer.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_source::detail {

std::size_t char_len(std::string_view text, std::size_t pos) {
  const std::size_t n = text::utf8_char_length(text, pos);
  return n == 0 ? 1 : n;
}

char32_t code_point_at(std::string_view text, std::size_t pos) {
  std::size_t p = pos;
  auto c = text::next_code_point(text, p);
  // The cast prevents sign extension, so a stray byte 0xFF gives 255. pos must be below the text's
  // size, as text[pos] is read here.
  return c ? *c : static_cast<unsigned char>(text[pos]);
}

std::size_t space_len_at(std::string_view text, std::size_t pos) { return schema_guard::surql_space_length(text, pos); }

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (const auto n = space_len_at(text, pos)) pos += n;
  return pos;
}

std::string_view trim(std::string_view text) { return text::trim_unicode(text); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Stepping over the replacement ends the loop even when to contains from: replacing a with aa
    // turns aba into aabaa.
    at += to.size();
  }
  return text;
}

}  // namespace kavro::schema_source::detail
