/*
 * Reads JSON by recursive descent, with one cursor moving forward over the text. value() looks at
 * one byte and picks the routine for that kind of value; array() and object() call value() again
 * for their children and pass the nesting depth down. Cursor, line count and first fault are
 * shared by all the steps, so a false result has to go straight up the call chain. The tree is
 * built in a local value, and parse_document() hands it over only after the whole text has been
 * accepted.
 */
#include "json/detail/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "text/unicode.hpp"

namespace kavro::json::detail {
namespace {

class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  // Every step returns false after recording the first fault in error_; the
  // callers stop at once, so the first fault is the one reported.
  bool document(Value& out) {
    skip_ws();
    if (!value(0, out)) return false;
    skip_ws();
    if (pos_ < text_.size()) return fail(ReadErrc::kTrailing, "trailing characters", pos_);
    return true;
  }

  // Not const, so that parse_document() can move the error out. It means something only after a
  // step has returned false.
  ReadError& error() { return error_; }

 private:
  bool fail(ReadErrc code, std::string description, std::size_t at) {
    error_ = ReadError{code, std::move(description), position(at)};
    return false;
  }

  Position position(std::size_t at) const {
    return Position{at, line_, static_cast<std::uint32_t>(at - line_start_ + 1)};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs !at_end(), as the index is not checked. The cast keeps bytes from 0x80 up positive; as a
  // signed char they would pass for control characters in string().
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  // The only place that counts lines. That is enough, since string() refuses a raw line feed and
  // no other token can hold one. A lone '\r' does not start a new line.
  void skip_ws() {
    while (!at_end()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // The caller skips white space first. `depth` is the number of arrays and objects already open
  // around this value, so scalars never count towards the limit.
  bool value(std::size_t depth, Value& v) {
    if (at_end()) return fail(ReadErrc::kSyntax, "EOF while parsing a value", pos_);
    Position where = position(pos_);
    bool ok = true;
    switch (peek()) {
      case '{':
        ok = object(depth + 1, v);
        break;
      case '[':
        ok = array(depth + 1, v);
        break;
      case '"': {
        std::string s;
        ok = string(s);
        v = Value::string(std::move(s));
        break;
      }
      case 't':
        ok = literal("true");
        v = Value::boolean(true);
        break;
      case 'f':
        ok = literal("false");
        v = Value::boolean(false);
        break;
      case 'n':
        ok = literal("null");
        v = Value();
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          std::string n;
          ok = number(n);
          v = Value::number(std::move(n));
        } else {
          return fail(ReadErrc::kSyntax, "expected value", pos_);
        }
    }
    // Set last, because each branch above assigns a whole new Value and would wipe an earlier
    // position. A failed branch comes through here too; its half-built value is dropped by
    // parse_document().
    v.set_position(where);
    return ok;
  }

  // Checks only the letters of the word. For "truex" it succeeds, and the caller then trips over
  // the x, at top level as trailing characters.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return fail(ReadErrc::kSyntax, "EOF while parsing a value", pos_);
      if (text_[pos_] != c) return fail(ReadErrc::kSyntax, "invalid literal", pos_);
      ++pos_;
    }
    return true;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar but converts nothing: the text is kept as written, so "1.50e+3" stays that
  // way and no digit is lost to rounding or overflow.
  bool number(std::string& out) {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return fail(ReadErrc::kSyntax, "EOF while parsing a value", pos_);
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: "01" fails at offset 1, while "0", "0.5" and "-0" pass.
      if (!at_end() && digit(peek())) return fail(ReadErrc::kSyntax, "invalid number", pos_);
    } else if (digit(peek())) {
      while (!at_end() && digit(peek())) ++pos_;
    } else {
      return fail(ReadErrc::kSyntax, "invalid number", pos_);
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !digit(peek())) return fail(ReadErrc::kSyntax, "invalid number", pos_);
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !digit(peek())) return fail(ReadErrc::kSyntax, "invalid number", pos_);
      while (!at_end() && digit(peek())) ++pos_;
    }
    out = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  // Takes exactly four digits, so the result is at most 0xFFFF: "00e9" runs through 0, 0, 14 and
  // 14 * 16 + 9 = 233.
  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail(ReadErrc::kSyntax, "EOF while parsing a string", pos_);
      unsigned char c = peek();
      unsigned d = 0;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return fail(ReadErrc::kSyntax, "invalid escape", pos_);
      }
      v = v * 16 + d;
      ++pos_;
    }
    return true;
  }

  // Expects the cursor on the opening quote and appends to `out`, so callers pass an empty string.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return fail(ReadErrc::kSyntax, "EOF while parsing a string", pos_);
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return fail(ReadErrc::kSyntax, "control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (c == '\\') {
        std::size_t escape_at = pos_;
        ++pos_;
        if (at_end()) return fail(ReadErrc::kSyntax, "EOF while parsing a string", pos_);
        char e = text_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            // A leading half takes its trailing half along below, so a trailing half met here has
            // no partner. Surrogates have no UTF-8 form and must not reach append_utf8().
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail(ReadErrc::kSyntax, "lone trailing surrogate in hex escape", escape_at);
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                return fail(ReadErrc::kSyntax, "lone leading surrogate in hex escape", escape_at);
              }
              pos_ += 2;
              std::uint32_t low = 0;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) {
                return fail(ReadErrc::kSyntax, "lone leading surrogate in hex escape", escape_at);
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          default:
            return fail(ReadErrc::kSyntax, "invalid escape", escape_at);
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // Overlong forms, surrogates and values above U+10FFFF are ill-formed.
      const std::size_t n = text::utf8_char_length(text_, pos_);
      // Without this exit a length of 0 would leave the cursor in place and the loop would never
      // end.
      if (n == 0) return fail(ReadErrc::kSyntax, "invalid unicode code point", pos_);
      out.append(text_.substr(pos_, n));
      pos_ += n;
    }
  }

  // The outermost array or object has depth 1, so with max_depth 1 "[1]" passes and "[[1]]" fails
  // at the inner bracket. The check comes before any child is read, which bounds the recursion and
  // thus the stack.
  bool enter(std::size_t depth) {
    if (depth > options_.max_depth) return fail(ReadErrc::kTooDeep, "recursion limit exceeded", pos_);
    return true;
  }

  bool array(std::size_t depth, Value& out) {
    if (!enter(depth)) return false;
    ++pos_;
    std::vector<Value> items;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      out = Value::array(std::move(items));
      return true;
    }
    for (;;) {
      skip_ws();
      // The empty array has returned above, so a bracket here can only follow a comma.
      if (!at_end() && peek() == ']') return fail(ReadErrc::kSyntax, "trailing comma", pos_);
      items.emplace_back();
      // The reference from back() stays good during the call, since nested values grow vectors of
      // their own and not this one.
      if (!value(depth, items.back())) return false;
      skip_ws();
      if (at_end()) return fail(ReadErrc::kSyntax, "EOF while parsing a list", pos_);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        out = Value::array(std::move(items));
        return true;
      }
      return fail(ReadErrc::kSyntax, "expected `,` or `]`", pos_);
    }
  }

  bool object(std::size_t depth, Value& out) {
    if (!enter(depth)) return false;
    ++pos_;
    std::vector<Member> members;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      out = Value::object(std::move(members));
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail(ReadErrc::kSyntax, "EOF while parsing an object", pos_);
      if (peek() == '}') return fail(ReadErrc::kSyntax, "trailing comma", pos_);
      if (peek() != '"') return fail(ReadErrc::kSyntax, "key must be a string", pos_);
      Member& m = members.emplace_back();
      // A member's position is that of its name's opening quote; the value carries its own.
      m.position = position(pos_);
      if (!string(m.name)) return false;
      skip_ws();
      if (at_end()) return fail(ReadErrc::kSyntax, "EOF while parsing an object", pos_);
      if (peek() != ':') return fail(ReadErrc::kSyntax, "expected `:`", pos_);
      ++pos_;
      skip_ws();
      if (!value(depth, m.value)) return false;
      skip_ws();
      if (at_end()) return fail(ReadErrc::kSyntax, "EOF while parsing an object", pos_);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        if (options_.duplicates == DuplicateMembers::kRefuse && !refuse_duplicates(members)) return false;
        out = Value::object(std::move(members));
        return true;
      }
      return fail(ReadErrc::kSyntax, "expected `,` or `}`", pos_);
    }
  }

  // Sorting indices keeps this O(n log n), so an object with many members
  // cannot make the check quadratic. The reported member is the earliest
  // repeat in document order.
  bool refuse_duplicates(const std::vector<Member>& members) {
    if (members.size() < 2) return true;
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      if (members[a].name != members[b].name) return members[a].name < members[b].name;
      // Equal names must sort by index, so that the first of each run is the original and the
      // later ones are repeats. Names b, a, b, a give the order 1, 3, 0, 2; the repeats are 3 and
      // 2, and 2 is reported.
      return a < b;
    });
    std::size_t first_repeat = members.size();
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (members[order[i]].name == members[order[i - 1]].name) first_repeat = std::min(first_repeat, order[i]);
    }
    if (first_repeat < members.size()) {
      const Member& m = members[first_repeat];
      // Bypasses fail(), which would pair the member's offset with the line the cursor has reached
      // by now.
      error_ = ReadError{ReadErrc::kDuplicateMember, "duplicate member `" + m.name + "`", m.position};
      return false;
    }
    return true;
  }

  std::string_view text_;
  const ReadOptions& options_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  ReadError error_;
};

}  // namespace

// On failure `out` is left untouched, on success `error` is.
bool parse_document(std::string_view text, const ReadOptions& options, Value& out, ReadError& error) {
  Parser parser(text, options);
  Value value;
  if (!parser.document(value)) {
    error = std::move(parser.error());
    return false;
  }
  out = std::move(value);
  return true;
}

}  // namespace kavro::json::detail
