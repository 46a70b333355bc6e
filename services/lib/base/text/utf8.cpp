/*
 * Steps through UTF-8 text one code point at a time to repair, count, cut or filter it. The loops
 * share one contract: next_code_point must move pos forward even when it yields nothing, or they
 * would not end. The functions that return views point into the caller's bytes.
 */
#include "text/utf8.hpp"

// The primitives (decoding, validity, white space, trimming) live in
// text/unicode.cpp of the lexer library, which the lexer shares.
#include "text/unicode.hpp"

namespace kavro::text {
std::string to_utf8_lossy(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    // Between start and pos lies one character or one ill-formed sequence; the latter becomes a
    // single U+FFFD.
    if (next_code_point(bytes, pos)) {
      out.append(bytes, start, pos - start);
    } else {
      out.append(kReplacement);
    }
  }
  return out;
}

bool contains_unicode_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = next_code_point(text, pos);
    if (cp && is_unicode_whitespace(*cp)) return true;
  }
  return false;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    (void)next_code_point(text, pos);
    ++n;
  }
  return n;
}

std::string_view first_code_points(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) (void)next_code_point(text, pos);
  return text.substr(0, pos);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // With a limit of 2, "aé" (three bytes) is cut to "a", as byte 2 lies inside the "é".
  return text.substr(0, char_start_at_or_before(text, max_bytes));
}

std::string drop_control_characters(std::string bytes) {
  // Decoded first, so a stray byte 0x85 shows as U+FFFD, while an encoded U+0085 is dropped.
  const std::string text = to_utf8_lossy(std::move(bytes));
  std::string kept;
  kept.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const auto cp = next_code_point(text, pos);
    const bool control = cp && ((*cp < 32 && *cp != 9 && *cp != 10) || (*cp >= 127 && *cp <= 159));
    if (!control) kept.append(text, begin, pos - begin);
  }
  return kept;
}

}  // namespace kavro::text
