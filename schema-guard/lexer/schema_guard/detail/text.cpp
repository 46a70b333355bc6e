#include "schema_guard/detail/text.hpp"

namespace kavro::schema_guard::detail {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t char_len(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t want = 1;
  if (b >= 0xC2 && b <= 0xDF) {
    want = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    want = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    want = 4;
  }
  if (pos + want > text.size()) return 1;
  for (std::size_t i = 1; i < want; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[pos + i]))) return 1;
  }
  return want;
}

char32_t code_point_at(std::string_view text, std::size_t pos) {
  const std::size_t n = char_len(text, pos);
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (n == 1) return b0;
  auto cont = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]) & 0x3F); };
  if (n == 2) return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  if (n == 3) return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t space_len_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  return is_unicode_space(code_point_at(text, pos)) ? char_len(text, pos) : 0;
}

std::string_view trim_end(std::string_view text) {
  // Walk forward so a multi-byte space is recognised from its first byte.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_len(text, i);
    if (!is_unicode_space(code_point_at(text, i))) end = i + n;
    i += n;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = space_len_at(text, start);
    if (n == 0) break;
    start += n;
  }
  return trim_end(text.substr(start));
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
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

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = char_len(text, i);
    if (n == 1 && b >= 0x80) return false;
    if (n >= 3) {
      const char32_t c = code_point_at(text, i);
      // Overlong forms, surrogates and code points past U+10FFFF.
      if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) {
        return false;
      }
    }
    i += n;
  }
  return true;
}

std::string sanitize_controls(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < max_chars; ++count) {
    const std::size_t n = char_len(text, i);
    const char32_t c = code_point_at(text, i);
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
