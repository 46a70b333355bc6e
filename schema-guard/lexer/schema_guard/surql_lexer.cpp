#include "schema_guard/surql_lexer.hpp"

#include "schema_guard/detail/text.hpp"

namespace kavro::schema_guard {
namespace {

using detail::char_len;
using detail::code_point_at;

constexpr char32_t kAngleOpen = 0x27E8;
constexpr char32_t kAngleClose = 0x27E9;

bool starts_with_at(std::string_view text, std::size_t pos, std::string_view what) {
  return text.substr(pos, what.size()) == what;
}

bool is_line_terminator(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool opens_comment(std::string_view text, std::size_t pos) {
  return starts_with_at(text, pos, "--") || starts_with_at(text, pos, "//") || text[pos] == '#' ||
         starts_with_at(text, pos, "/*");
}

bool opens_quote(std::string_view text, std::size_t pos) {
  return quote_closer(code_point_at(text, pos)).has_value();
}

std::size_t line_comment_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !is_line_terminator(code_point_at(text, pos))) pos += char_len(text, pos);
  return pos;
}

// Appends `n` spaces, or the line feed itself, for each character of the range.
void blank_range(std::string_view text, std::size_t from, std::size_t to, std::string& out) {
  while (from < to) {
    const std::size_t n = char_len(text, from);
    if (text[from] == '\n') {
      out.push_back('\n');
    } else {
      out.append(n, ' ');
    }
    from += n;
  }
}

}  // namespace

std::optional<char32_t> quote_closer(char32_t c) {
  if (c == U'"' || c == U'\'' || c == U'`') return c;
  if (c == kAngleOpen) return kAngleClose;
  return std::nullopt;
}

std::vector<SurqlSpan> surql_spans(std::string_view text) {
  std::vector<SurqlSpan> spans;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    if (starts_with_at(text, pos, "--") || starts_with_at(text, pos, "//") || text[pos] == '#') {
      const std::size_t end = line_comment_end(text, pos);
      // A comment right before a terminator is at least its own opener.
      spans.push_back({pos, end, SpanKind::kComment, false});
      pos = end;
      continue;
    }
    if (starts_with_at(text, pos, "/*")) {
      const std::size_t close = text.find("*/", pos + 2);
      const std::size_t end = close == std::string_view::npos ? n : close + 2;
      spans.push_back({pos, end, SpanKind::kComment, false});
      pos = end;
      continue;
    }
    if (auto closer = quote_closer(code_point_at(text, pos))) {
      std::size_t i = pos + char_len(text, pos);
      bool closed = false;
      while (i < n) {
        if (text[i] == '\\') {
          ++i;
          if (i >= n) break;
          i += char_len(text, i);
          continue;
        }
        const std::size_t len = char_len(text, i);
        if (code_point_at(text, i) == *closer) {
          i += len;
          closed = true;
          break;
        }
        i += len;
      }
      spans.push_back({pos, closed ? i : n, SpanKind::kQuoted, closed});
      pos = closed ? i : n;
      continue;
    }
    std::size_t i = pos + char_len(text, pos);
    while (i < n && !opens_comment(text, i) && !opens_quote(text, i)) i += char_len(text, i);
    spans.push_back({pos, i, SpanKind::kCode, false});
    pos = i;
  }
  return spans;
}

std::string blank_strings_and_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& s : surql_spans(text)) {
    switch (s.kind) {
      case SpanKind::kCode:
        out.append(text.substr(s.start, s.end - s.start));
        break;
      case SpanKind::kComment:
        blank_range(text, s.start, s.end, out);
        break;
      case SpanKind::kQuoted: {
        const std::size_t open_len = char_len(text, s.start);
        out.append(text.substr(s.start, open_len));
        if (s.closed) {
          // The closer is the last character of the span; find where it starts.
          std::size_t closer_start = s.end - 1;
          while (closer_start > s.start + open_len &&
                 (static_cast<unsigned char>(text[closer_start]) & 0xC0) == 0x80) {
            --closer_start;
          }
          blank_range(text, s.start + open_len, closer_start, out);
          out.append(text.substr(closer_start, s.end - closer_start));
        } else {
          blank_range(text, s.start + open_len, s.end, out);
        }
        break;
      }
    }
  }
  return out;
}

std::string strip_surql_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& s : surql_spans(text)) {
    if (s.kind != SpanKind::kComment) out.append(text.substr(s.start, s.end - s.start));
  }
  return std::string(detail::trim(out));
}

std::vector<std::string> split_surql_statements(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t piece_start = 0;
  for (const auto& s : surql_spans(text)) {
    if (s.kind != SpanKind::kCode) continue;
    for (std::size_t i = s.start; i < s.end; ++i) {
      if (text[i] == ';') {
        pieces.emplace_back(text.substr(piece_start, i - piece_start));
        piece_start = i + 1;
      }
    }
  }
  pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

std::vector<std::string> surql_words(std::string_view text) {
  std::vector<std::string> words;
  for (const auto& s : surql_spans(text)) {
    if (s.kind == SpanKind::kComment) continue;
    if (s.kind == SpanKind::kQuoted) {
      const char32_t opener = code_point_at(text, s.start);
      if (opener == U'`' || opener == kAngleOpen) words.emplace_back("QUOTED");
      continue;
    }
    std::size_t i = s.start;
    while (i < s.end) {
      const char c = text[i];
      if (detail::is_ascii_alpha(c) || c == '_') {
        std::size_t j = i;
        while (j < s.end && detail::is_word_char(text[j])) ++j;
        words.push_back(detail::ascii_upper(text.substr(i, j - i)));
        i = j;
      } else {
        ++i;
      }
    }
  }
  return words;
}

}  // namespace kavro::schema_guard
