/*
 * Walks text one UTF-8 character at a time and builds trimming, splitting and control replacement
 * on that step. The header's inline functions answer ASCII themselves and come here for bytes from
 * 0x80 up. A malformed byte counts as a character of length one, so every walk moves on. Trimming
 * and splitting return views into the caller's text, which must outlive them.
 */
#include "schema_guard/detail/text.hpp"

#include "text/unicode.hpp"

namespace kavro::schema_guard::detail {

std::size_t multibyte_char_len(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  // A successful decode moves next past the character, so the difference is its length: 3 for e2
  // 82 ac, 1 for a lone 82.
  return text::next_code_point(text, next) ? next - pos : 1;
}

char32_t multibyte_code_point_at(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  // value_or evaluates its argument even on success, so pos must be below text.size(). The cast
  // keeps a byte such as 0xFF from being sign-extended where char is signed.
  return text::next_code_point(text, next).value_or(static_cast<unsigned char>(text[pos]));
}

bool is_multibyte_space(char32_t c) {
  switch (c) {
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t multibyte_space_len_at(std::string_view text, std::size_t pos) {
  return is_space(code_point_at(text, pos)) ? char_len(text, pos) : 0;
}

std::string_view trim_end(std::string_view text) {
  // Walk forward so a multi-byte space is recognised from its first byte.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_len(text, i);
    // end moves only past characters that are not space, so text of nothing but space gives an
    // empty view.
    if (space_len_at(text, i) == 0) end = i + n;
    i += n;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (const std::size_t n = space_len_at(text, start)) start += n;
  return trim_end(text.substr(start));
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no word is open; otherwise this is the offset where the current word began.
  std::size_t word = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t s = space_len_at(text, i);
    if (s > 0) {
      if (word != std::string_view::npos) out.push_back(text.substr(word, i - word));
      word = std::string_view::npos;
      i += s;
    } else {
      if (word == std::string_view::npos) word = i;
      i += char_len(text, i);
    }
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (word != std::string_view::npos) out.push_back(text.substr(word));
  return out;
}

std::string normalize_ws(std::string_view text) {
  std::string out;
  for (auto piece : split_ws(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string sanitize_controls(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t count = 0;
  // count is in characters, not bytes, so the cut never falls inside one.
  for (std::size_t i = 0; i < text.size() && count < max_chars; ++count) {
    const std::size_t n = char_len(text, i);
    const char32_t c = code_point_at(text, i);
    // A control from U+0080 up takes two bytes but becomes a single ?, so the result can be
    // shorter than the input and offsets do not carry over.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      out.push_back('?');
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace kavro::schema_guard::detail
