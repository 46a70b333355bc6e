#include "schema_guard/surql_lexer.hpp"

#include <algorithm>

#include "schema_guard/detail/text.hpp"
#include "text/unicode.hpp"

namespace kavro::schema_guard {
namespace {

using detail::char_len;
using detail::code_point_at;

constexpr char32_t kAngleOpen = 0x27E8;
constexpr char32_t kAngleClose = 0x27E9;

bool is_line_terminator(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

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

// What the last significant code character makes of a following '/'. The
// database opens a regex where it expects a value and divides after one; the
// lexer knows only the characters, so after a bare word (RETURN or a field
// name) or a '}' it cannot tell.
enum class Before {
  kOperator,  // start, ( [ { , ; and operators: a value comes, '/' opens a regex
  kValue,     // a literal, ')' ']', a number, $param, .field: '/' divides
  kWord,      // a bare word or '}': either reading
};

bool is_operator(char c) {
  switch (c) {
    case '(':
    case '[':
    case '{':
    case ',':
    case ';':
    case '=':
    case '<':
    case '>':
    case '!':
    case '+':
    case '-':
    case '*':
    case '/':
    case '%':
    case '|':
    case '&':
    case '?':
    case ':':
    case '^':
    case '~':
      return true;
    default:
      return false;
  }
}

// End of a regex whose opening '/' is at `pos`: just past the unescaped
// closing '/', or none when the text ends first. A backslash takes the next
// character with it, as in quotes.
std::optional<std::size_t> regex_end(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      ++i;
      if (i >= text.size()) return std::nullopt;
      i += char_len(text, i);
      continue;
    }
    if (text[i] == '/') return i + 1;
    i += char_len(text, i);
  }
  return std::nullopt;
}

// Whether reading the '/' at `pos` as a regex instead of a division would
// change what is code: a quote, comment, statement end or bracket inside, or
// a closer that a division reading takes for the start of a comment. Without
// a closer only the division reading parses, so nothing is unclear.
bool regex_reading_differs(std::string_view text, std::size_t pos) {
  const auto end = regex_end(text, pos);
  if (!end) return false;
  if (*end < text.size() && (text[*end] == '/' || text[*end] == '*')) return true;
  for (std::size_t i = pos + 1; i + 1 < *end; i += char_len(text, i)) {
    switch (text[i]) {
      case '\'':
      case '"':
      case '`':
      case '#':
      case ';':
      case '{':
      case '}':
      case '(':
      case ')':
      case '[':
      case ']':
        return true;
      case '-':
        if (text[i + 1] == '-') return true;
        break;
      default:
        if (code_point_at(text, i) == kAngleOpen) return true;
    }
  }
  return false;
}

// One pass over the text; `unclear` (when given) receives the offset of every
// '/' whose reading depends on grammar.
std::vector<SurqlSpan> lex(std::string_view text, std::vector<std::size_t>* unclear) {
  std::vector<SurqlSpan> spans;
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t code_start = std::string_view::npos;
  Before before = Before::kOperator;
  auto flush_code = [&] {
    if (code_start != std::string_view::npos) spans.push_back({code_start, pos, SpanKind::kCode, false});
    code_start = std::string_view::npos;
  };
  while (pos < n) {
    const char c = text[pos];
    const char next = pos + 1 < n ? text[pos + 1] : '\0';
    if ((c == '-' && next == '-') || (c == '/' && next == '/') || c == '#') {
      flush_code();
      const std::size_t end = line_comment_end(text, pos);
      spans.push_back({pos, end, SpanKind::kComment, false});
      pos = end;
      continue;
    }
    if (c == '/' && next == '*') {
      flush_code();
      const std::size_t close = text.find("*/", pos + 2);
      const std::size_t end = close == std::string_view::npos ? n : close + 2;
      spans.push_back({pos, end, SpanKind::kComment, false});
      pos = end;
      continue;
    }
    // Every opening quote is ASCII but the angle quote, which starts with 0xE2.
    const bool may_quote = c == '"' || c == '\'' || c == '`' || static_cast<unsigned char>(c) == 0xE2;
    if (auto closer = may_quote ? quote_closer(code_point_at(text, pos)) : std::nullopt) {
      flush_code();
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
      before = Before::kValue;
      continue;
    }
    if (c == '/' && before == Before::kOperator) {
      flush_code();
      const auto end = regex_end(text, pos);
      spans.push_back({pos, end.value_or(n), SpanKind::kRegex, end.has_value()});
      pos = end.value_or(n);
      before = Before::kValue;
      continue;
    }
    if (c == '/' && before == Before::kWord && unclear != nullptr && regex_reading_differs(text, pos)) {
      unclear->push_back(pos);
    }
    if (code_start == std::string_view::npos) code_start = pos;
    if (detail::is_word_char(c)) {
      // A word keeps the class its first character gave it.
      if (pos == 0 || !detail::is_word_char(text[pos - 1])) {
        const bool value = detail::is_ascii_digit(c) || (pos > 0 && (text[pos - 1] == '$' || text[pos - 1] == '.'));
        before = value ? Before::kValue : Before::kWord;
      }
    } else if (c == ')' || c == ']') {
      before = Before::kValue;
    } else if (is_operator(c)) {
      before = Before::kOperator;
    } else if (detail::space_len_at(text, pos) == 0) {
      before = Before::kWord;
    }
    pos += char_len(text, pos);
  }
  flush_code();
  return spans;
}

std::string strip_comments(std::string_view text, bool spaced) {
  std::string out;
  out.reserve(text.size());
  for (const auto& s : surql_spans(text)) {
    if (s.kind != SpanKind::kComment) {
      out.append(text.substr(s.start, s.end - s.start));
    } else if (spaced && text.substr(s.start, 2) == "/*") {
      out.push_back(' ');
    }
  }
  return std::string(detail::trim(out));
}

std::optional<char32_t> hex_value(std::string_view digits) {
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  char32_t v = 0;
  for (char d : digits) {
    v <<= 4;
    if (detail::is_ascii_digit(d)) {
      v |= static_cast<char32_t>(d - '0');
    } else if (d >= 'a' && d <= 'f') {
      v |= static_cast<char32_t>(d - 'a' + 10);
    } else if (d >= 'A' && d <= 'F') {
      v |= static_cast<char32_t>(d - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> surql_unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '\\') {
      out.push_back(body[i]);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '0':
        out.push_back('\0');
        break;
      case '\\':
      case '\'':
      case '"':
      case '`':
        out.push_back(e);
        break;
      case 'u': {
        std::optional<char32_t> c;
        if (body.substr(i, 1) == "{") {
          const std::size_t close = body.find('}', i);
          if (close == std::string_view::npos) return std::nullopt;
          c = hex_value(body.substr(i + 1, close - i - 1));
          i = close + 1;
        } else {
          if (body.size() - i < 4) return std::nullopt;
          c = hex_value(body.substr(i, 4));
          i += 4;
        }
        if (!c) return std::nullopt;
        text::append_utf8(out, *c);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<char32_t> quote_closer(char32_t c) {
  if (c == U'"' || c == U'\'' || c == U'`') return c;
  if (c == kAngleOpen) return kAngleClose;
  return std::nullopt;
}

std::vector<SurqlSpan> surql_spans(std::string_view text) { return lex(text, nullptr); }

bool is_surql_space(char32_t c) { return detail::is_space(c); }

std::size_t surql_space_length(std::string_view text, std::size_t pos) { return detail::space_len_at(text, pos); }

std::optional<std::size_t> first_unclear_slash(std::string_view text) {
  std::vector<std::size_t> unclear;
  (void)lex(text, &unclear);
  if (unclear.empty()) return std::nullopt;
  return unclear.front();
}

std::string blank_strings_and_comments(std::string_view text) {
  return blank_strings_and_comments(text, surql_spans(text));
}

std::string blank_strings_and_comments(std::string_view text, const std::vector<SurqlSpan>& spans) {
  std::string out;
  out.reserve(text.size());
  for (const auto& s : spans) {
    switch (s.kind) {
      case SpanKind::kCode:
        out.append(text.substr(s.start, s.end - s.start));
        break;
      case SpanKind::kComment:
        blank_range(text, s.start, s.end, out);
        break;
      case SpanKind::kQuoted:
      case SpanKind::kRegex: {
        const std::size_t open_len = char_len(text, s.start);
        out.append(text.substr(s.start, open_len));
        if (s.closed) {
          // The closer is the last character of the span; find where it starts.
          const std::size_t closer_start = text::char_start_at_or_before(text, s.end - 1, s.start + open_len);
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

std::string strip_surql_comments(std::string_view text) { return strip_comments(text, false); }

std::string strip_surql_comments_spaced(std::string_view text) { return strip_comments(text, true); }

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

std::vector<std::string> surql_words(std::string_view text) { return surql_words(text, surql_spans(text)); }

std::vector<std::string> surql_words(std::string_view text, const std::vector<SurqlSpan>& spans) {
  std::vector<std::string> words;
  for (const auto& s : spans) {
    if (s.kind == SpanKind::kComment || s.kind == SpanKind::kRegex) continue;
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

namespace {

// Readings looked at before the text is judged by all its letters instead,
// and the bytes all of them may take together: a reading is a pass over the
// whole text, so a long text gets fewer.
constexpr std::size_t kMaxReadings = 64;
constexpr std::size_t kReadingBytes = std::size_t{64} << 20;

// The code word that ends right before `pos`, white space and comments
// between them passed over; empty when anything else stands there.
std::string_view word_before(std::string_view text, const std::vector<SurqlSpan>& spans, std::size_t pos) {
  auto it = std::upper_bound(spans.begin(), spans.end(), pos,
                             [](std::size_t p, const SurqlSpan& span) { return p < span.start; });
  std::size_t at = pos;
  while (it != spans.begin()) {
    --it;
    if (it->kind == SpanKind::kComment) {
      at = it->start;
      continue;
    }
    if (it->kind != SpanKind::kCode) return {};
    std::size_t end = std::min(at, it->end);
    while (end > it->start) {
      const std::size_t start = text::char_start_at_or_before(text, end - 1, it->start);
      if (detail::space_len_at(text, start) != end - start) break;
      end = start;
    }
    if (end == it->start) {
      at = it->start;
      continue;
    }
    std::size_t word = end;
    while (word > it->start && detail::is_word_char(text[word - 1])) --word;
    return text.substr(word, end - word);
  }
  return {};
}

// Whether reading the unclear '/' at `pos` (its regex ending at `end`) as a
// regex can give the text a word or a statement start its division reading
// lacks. It cannot when the division reading takes what the regex would hide
// for plain code (no quote, comment or escape in it: brackets, statement
// ends and blocks, which made it unclear, only end or open statements the
// regex reading lacks) and divides by its closing '/' too, when the text
// after it reads alike both ways (no '/' comes next past white space and
// line comments, which one reading divides by and the other opens a regex
// with, and no '*' or '/' right after, which the division reading takes for
// a comment), and when no KILL stands before it (whose id the value would
// be).
bool regex_reading_can_differ(std::string_view text, const std::vector<SurqlSpan>& spans, std::size_t pos,
                              std::size_t end) {
  for (std::size_t i = pos + 1; i + 1 < end; i += char_len(text, i)) {
    switch (text[i]) {
      case '\'':
      case '"':
      case '`':
      case '#':
      case '\\':
        return true;
      case '-':
        if (text[i + 1] == '-') return true;
        break;
      default:
        if (code_point_at(text, i) == kAngleOpen) return true;
    }
  }
  // The division reading must take the closing '/' for a division too: after
  // an operator (or right after the opening one) it opens a regex there.
  std::size_t last = end - 1;
  while (last > pos + 1) {
    const std::size_t start = text::char_start_at_or_before(text, last - 1, pos + 1);
    if (detail::space_len_at(text, start) != last - start) break;
    last = start;
  }
  if (last == pos + 1 || is_operator(text[last - 1])) return true;
  if (end < text.size() && (text[end] == '/' || text[end] == '*')) return true;
  // White space and line comments passed over ('/' begins the others).
  std::size_t after = end;
  for (;;) {
    while (const std::size_t n = detail::space_len_at(text, after)) after += n;
    if (after >= text.size()) return detail::iequals(word_before(text, spans, pos), "KILL");
    if (text[after] != '#' && text.substr(after, 2) != "--") break;
    after = line_comment_end(text, after);
  }
  if (text[after] == '/') return true;
  return detail::iequals(word_before(text, spans, pos), "KILL");
}

// A regex literal written as a plain value of its length: blanks with a 0
// between them, so the value joins no word on either side, and the line
// feeds where they were, so the lines stay put.
std::string regex_as_value(std::string_view regex) {
  std::string value(regex.size(), ' ');
  std::size_t digit = value.size() - 1;
  for (std::size_t i = 0; i < regex.size(); ++i) {
    if (regex[i] == '\n') {
      value[i] = '\n';
    } else if (i > 0 && i + 1 < regex.size() && digit == value.size() - 1) {
      digit = i;
    }
  }
  value[digit] = '0';
  return value;
}

struct ReadingWalk {
  const std::function<void(const SurqlReading&)>& visit;
  std::size_t left;  // readings that may still be visited
};

// Visits `text`, then the readings that take an unclear '/' at or after
// `from` for a regex: the regex becomes a plain value of the same length, so
// the offsets of the rest stay put. False when the readings ran out.
bool walk_readings(std::string_view text, std::size_t from, ReadingWalk& walk) {
  if (walk.left == 0) return false;
  --walk.left;
  std::vector<std::size_t> unclear;
  const auto spans = lex(text, &unclear);
  walk.visit(SurqlReading{text, spans});
  for (const auto pos : unclear) {
    if (pos < from) continue;
    const auto end = regex_end(text, pos);
    if (!end || !regex_reading_can_differ(text, spans, pos, *end)) continue;
    std::string regex_read(text);
    regex_read.replace(pos, *end - pos, regex_as_value(text.substr(pos, *end - pos)));
    if (!walk_readings(regex_read, *end, walk)) return false;
  }
  return true;
}

}  // namespace

bool for_each_surql_reading(std::string_view text, const std::function<void(const SurqlReading&)>& visit) {
  const std::size_t by_size = kReadingBytes / std::max<std::size_t>(text.size(), 1);
  ReadingWalk walk{visit, std::clamp<std::size_t>(by_size, 1, kMaxReadings)};
  return walk_readings(text, 0, walk);
}

std::vector<std::string> surql_letter_words(std::string_view text) {
  std::vector<std::string> words{"QUOTED"};
  std::size_t i = 0;
  while (i < text.size()) {
    if (!detail::is_ascii_alpha(text[i]) && text[i] != '_') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && detail::is_word_char(text[j])) ++j;
    words.push_back(detail::ascii_upper(text.substr(i, j - i)));
    i = j;
  }
  return words;
}

std::vector<std::string> surql_words_of_every_reading(std::string_view text) {
  std::vector<std::string> words;
  const bool whole = for_each_surql_reading(text, [&](const SurqlReading& reading) {
    for (auto& word : surql_words(reading.text, reading.spans)) words.push_back(std::move(word));
  });
  if (!whole) return surql_letter_words(text);
  return words;
}

}  // namespace kavro::schema_guard
