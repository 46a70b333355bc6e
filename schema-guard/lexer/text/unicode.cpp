/*
 * Moves between UTF-8 bytes and code points: finds character starts, checks and encodes text, and
 * trims Unicode white space. Decoding goes through next_code_point, which moves the position on
 * past the character it reads.
 */
#include "text/unicode.hpp"

namespace kavro::text {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t char_start_at_or_after(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

// Steps back over continuation bytes but never below `floor`; a position at or past the end comes
// back unchanged.
std::size_t char_start_at_or_before(std::string_view s, std::size_t pos, std::size_t floor) {
  while (pos > floor && pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) --pos;
  return pos;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Fast path for runs of ASCII.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!next_code_point(s, pos)) return false;
  }
  return true;
}

// Does not check `cp`: surrogates and values above 0x10FFFF must be refused earlier, as hex_value
// does for surql_unescape. U+27E8 takes the three-byte branch and becomes E2 9F A8.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Wider than is_surql_space, which leaves out U+0085, U+2028 and U+2029.
bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto cp = next_code_point(text, next);
    if (!cp || !is_unicode_whitespace(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = char_start_at_or_before(text, end - 1, begin);
    std::size_t next = start;
    auto cp = next_code_point(text, next);
    // The decoded character must end exactly at `end`: for a space followed by a stray 0x80, the
    // step back lands on the space, which decodes one byte short, so trimming stops and both bytes
    // stay.
    if (!cp || next != end || !is_unicode_whitespace(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kavro::text
