/*
 * Splits a record id's text into table and key, and writes a pair back as text. read_record_id
 * works left to right: table, ':', key. The helpers that take `rest` by reference move it past
 * what they consumed, so whatever remains shows whether the text was used up. A key is tried as
 * quoted, then as a uuid, then as bare, and the first form that fits decides its kind. The writer
 * picks its quotes so that the reader undoes them.
 */
#include "db/record_id.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "text/unicode.hpp"

namespace kavro::db {
namespace {

constexpr std::string_view kOpenAngle = "\xE2\x9F\xA8";   // U+27E8
constexpr std::string_view kCloseAngle = "\xE2\x9F\xA9";  // U+27E9

// Plain ASCII ranges, independent of locale and false for each byte of a multi-byte UTF-8
// character, so a bare part stops before one.
bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool scalar_value(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Reads one escape after its backslash at `rest`, appending its character;
// advances `rest` past it. False for an escape the database does not read.
bool read_escape(std::string_view& rest, bool angle, std::string& out) {
  if (rest.empty()) return false;
  // Tested before the switch because the bracket is three bytes long; inside backticks its first
  // byte falls to the default and is refused.
  if (angle && rest.starts_with(kCloseAngle)) {
    out += kCloseAngle;
    rest.remove_prefix(kCloseAngle.size());
    return true;
  }
  const char c = rest.front();
  rest.remove_prefix(1);
  switch (c) {
    case '\\':
    case '`':
    case '\'':
    case '"':
      out.push_back(c);
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case '0':
      out.push_back('\0');
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  std::uint32_t cp = 0;
  if (!rest.empty() && rest.front() == '{') {
    // One to six digits: the most any character needs.
    const auto close = rest.find('}');
    // `close` counts the '{' too: "{1F600}" gives 6 for five digits, "{}" gives 1 and is refused.
    // Six digits cannot overflow `cp`.
    if (close == std::string_view::npos || close < 2 || close > 7) return false;
    for (std::size_t i = 1; i < close; ++i) {
      const int v = hex_value(rest[i]);
      if (v < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    rest.remove_prefix(close + 1);
  } else {
    if (rest.size() < 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
      const int v = hex_value(rest[i]);
      if (v < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    rest.remove_prefix(4);
  }
  if (!scalar_value(cp)) return false;
  text::append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

// Reads a quoted part at the start of `rest` (it begins with its opening
// quote) into `out`, advancing `rest` past the closing quote.
bool read_quoted(std::string_view& rest, std::string& out) {
  // Whatever is not the angle bracket loses one byte unchecked as a backtick, so quoted_at must
  // have held. After a false return `rest` and `out` are left half-way.
  const bool angle = rest.starts_with(kOpenAngle);
  const std::string_view close = angle ? kCloseAngle : std::string_view("`");
  rest.remove_prefix(angle ? kOpenAngle.size() : 1);
  while (!rest.empty()) {
    if (rest.starts_with(close)) {
      rest.remove_prefix(close.size());
      return true;
    }
    if (rest.front() == '\\') {
      rest.remove_prefix(1);
      if (!read_escape(rest, angle, out)) return false;
      continue;
    }
    // Zero means no valid character starts here; going on would leave the loop standing on the
    // same byte.
    const std::size_t n = text::utf8_char_length(rest, 0);
    if (n == 0) return false;
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return false;
}

bool quoted_at(std::string_view rest) { return rest.starts_with(kOpenAngle) || rest.starts_with('`'); }

// A bare part: the word bytes at the start of `rest` (and hyphens, for a
// key).
std::string_view read_bare(std::string_view& rest, bool key) {
  std::size_t n = 0;
  while (n < rest.size() && (word_byte(rest[n]) || (key && rest[n] == '-'))) ++n;
  const auto word = rest.substr(0, n);
  rest.remove_prefix(n);
  return word;
}

// u'…' or u"…": 36 characters, hyphens where a uuid has them.
std::optional<std::string> read_uuid(std::string_view rest) {
  // 39 is the 'u', two quotes and 36 characters. `rest` is a copy, so a mismatch leaves the
  // caller's text whole for read_bare_key.
  if (rest.size() != 39 || rest[0] != 'u' || (rest[1] != '\'' && rest[1] != '"') || rest.back() != rest[1]) {
    return std::nullopt;
  }
  const auto body = rest.substr(2, 36);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      out.push_back(c);
      continue;
    }
    if (hex_value(c) < 0) return std::nullopt;
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// A bare key: a number when it is digits alone after an optional '-' and
// fits 64 bits, else text (which cannot begin with '-').
std::optional<RecordId> read_bare_key(std::string table, std::string_view rest) {
  const bool negative = rest.starts_with('-');
  const auto digits = negative ? rest.substr(1) : rest;
  auto word = digits;
  const auto bare = read_bare(word, true);
  // Bytes left in `word` mean the key holds something no bare key may. An empty `bare` must go
  // here too, or `all_digits` would hold for no digits.
  if (bare.empty() || !word.empty()) return std::nullopt;
  bool all_digits = true;
  for (char c : bare) all_digits = all_digits && digit(c);
  if (negative && !all_digits) return std::nullopt;
  if (all_digits) {
    std::int64_t value = 0;
    // Parsed with its sign, so the lowest 64-bit value still fits. Printing the number again drops
    // spelling: "007" becomes "7" and "-0" becomes "0".
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec == std::errc() && end == rest.data() + rest.size()) {
      return RecordId{std::move(table), std::to_string(value), RecordKeyKind::kInteger};
    }
    // Out of range: 9223372036854775808 goes on as text, while a negative number that far out is
    // refused.
    if (negative) return std::nullopt;
  }
  return RecordId{std::move(table), std::string(bare), RecordKeyKind::kText};
}

// Stricter than read_bare, which takes a table that starts with a digit; such a table is written
// quoted.
bool plain_identifier(std::string_view t) {
  if (t.empty() || digit(t.front())) return false;
  for (char c : t) {
    if (!word_byte(c)) return false;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view part) {
  // Between angle brackets the part is copied raw, so it must hold nothing the reader would take
  // for the end or an escape. A backtick is harmless there: a`b becomes ⟨a`b⟩.
  if (part.find(kCloseAngle) == std::string_view::npos && part.find('\\') == std::string_view::npos) {
    out.append(kOpenAngle).append(part).append(kCloseAngle);
    return;
  }
  out.push_back('`');
  for (char c : part) {
    if (c == '\\' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('`');
}

}  // namespace

std::optional<RecordId> read_record_id(std::string_view text) {
  std::string_view rest = text;
  RecordId id;
  if (quoted_at(rest)) {
    if (!read_quoted(rest, id.table)) return std::nullopt;
  } else {
    id.table = std::string(read_bare(rest, false));
  }
  if (id.table.empty() || !rest.starts_with(':')) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  if (quoted_at(rest)) {
    // `kind` keeps its default here, so a quoted key of digits is text: user:⟨123⟩ and user:123
    // are different records.
    if (!read_quoted(rest, id.key) || !rest.empty() || id.key.empty()) return std::nullopt;
    return id;
  }
  // `id.table` is moved from only when a uuid was read, so the next line still has it.
  if (auto uuid = read_uuid(rest)) return RecordId{std::move(id.table), std::move(*uuid), RecordKeyKind::kUuid};
  return read_bare_key(std::move(id.table), rest);
}

std::optional<std::string> read_record_key(std::string_view text, std::string_view table) {
  auto id = read_record_id(text);
  // Tables are compared with their quotes undone, so `user`:abc matches the table user.
  if (!id || id->kind != RecordKeyKind::kText || id->table != table) return std::nullopt;
  return std::move(id->key);
}

std::string record_id_text(std::string_view table, std::string_view key) {
  std::string out;
  out.reserve(table.size() + key.size() + 2 * kOpenAngle.size() + 3);
  if (plain_identifier(table)) {
    out.append(table);
  } else {
    append_quoted(out, table);
  }
  out.push_back(':');
  // Left bare, the text key "123" would be read back as an integer.
  append_quoted(out, key);
  return out;
}

}  // namespace kavro::db
