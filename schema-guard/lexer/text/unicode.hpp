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
[[nodiscard]] inline std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

namespace detail {

// The length of the well-formed character at `pos` (1 to 4), or 0 with
// `stop` at the first byte that cannot belong to it, where the next
// character starts. The bounds of the second byte follow the Unicode
// well-formedness table, so overlong forms, surrogates and values above
// U+10FFFF are refused.
[[nodiscard]] inline std::size_t utf8_scan(std::string_view s, std::size_t pos, std::size_t& stop) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const std::size_t len = utf8_sequence_length(b0);
  if (len <= 1) {
    stop = pos + 1;
    return len;
  }
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  for (std::size_t k = 1; k < len; ++k) {
    const std::size_t i = pos + k;
    const bool ok =
        i < s.size() && (k == 1 ? static_cast<unsigned char>(s[i]) >= lo && static_cast<unsigned char>(s[i]) <= hi
                                : (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
    if (!ok) {
      stop = i;
      return 0;
    }
  }
  return len;
}

}  // namespace detail

// The length of the well-formed character at `pos` (1 to 4), or 0 when the
// bytes there do not start one: for readers that keep the bytes as they are.
[[nodiscard]] inline std::size_t utf8_char_length(std::string_view bytes, std::size_t pos) {
  std::size_t stop = 0;
  return detail::utf8_scan(bytes, pos, stop);
}

// Decodes the code point at `pos` and advances `pos` past it; nothing (and
// `pos` past one maximal ill-formed subpart) for an invalid sequence. In the
// header, as the length above, so the readers that step through every
// character (the JSON reader, the lexer) pay no call for it.
[[nodiscard]] inline std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos) {
  std::size_t stop = 0;
  const std::size_t len = detail::utf8_scan(bytes, pos, stop);
  if (len == 0) {
    pos = stop;
    return std::nullopt;
  }
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  char32_t cp = lead & (len == 1 ? 0x7F : len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[pos + k]) & 0x3F);
  pos += len;
  return cp;
}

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
