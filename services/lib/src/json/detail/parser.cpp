/*
 * Parses a JSON text into a tree of Value objects by recursive descent. parse_document runs a
 * Parser, whose document method reads one value and then demands the end of the text. The methods
 * share one cursor, and each leaves it just behind what it consumed. Arrays and objects call back
 * into value with a growing depth, which is checked against the limit. The first fault is thrown
 * with its position and turned into a false result at the top.
 */
#include "json/detail/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace kavro::json::detail {
namespace {

// Thrown only inside this file and caught in parse_document: the parser's
// recursion unwinds in one step on the first fault.
struct Fault {
  ReadError error;
};

class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  Value document() {
    // Empty or blank input is no special case: value finds the end and reports an EOF fault.
    skip_ws();
    Value v = value(0);
    skip_ws();
    if (pos_ < text_.size()) fail(ReadErrc::kTrailing, "trailing characters", pos_);
    return v;
  }

 private:
  // The line and column are taken from the current line state, so `at` must lie on the line the
  // cursor is on.
  [[noreturn]] void fail(ReadErrc code, std::string description, std::size_t at) {
    throw Fault{ReadError{code, std::move(description), position(at)}};
  }

  Position position(std::size_t at) const {
    // The column counts bytes from 1, not characters. With a line starting at offset 10, offset 14
    // is column 5.
    return Position{at, line_, static_cast<std::uint32_t>(at - line_start_ + 1)};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Does not check the range, so callers test at_end first. The unsigned type keeps bytes from
  // 0x80 up from comparing as negative.
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_ws() {
    while (!at_end()) {
      char c = text_[pos_];
      // Line counting happens only here. That is enough because a raw line break is refused inside
      // strings and cannot occur in other tokens.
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

  // Reads the value at the cursor; callers skip the white space before it. Depth is the number of
  // containers already open around it.
  Value value(std::size_t depth) {
    if (at_end()) fail(ReadErrc::kSyntax, "EOF while parsing a value", pos_);
    // Taken before parsing, because the cursor will have moved past the value when its position is
    // stored.
    Position where = position(pos_);
    Value v;
    switch (peek()) {
      case '{': v = object(depth + 1); break;
      case '[': v = array(depth + 1); break;
      case '"': v = Value::string(string()); break;
      case 't': literal("true"); v = Value::boolean(true); break;
      case 'f': literal("false"); v = Value::boolean(false); break;
      // Assigns nothing, as a default constructed Value stands for null.
      case 'n': literal("null"); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          v = Value::number(number());
        } else {
          fail(ReadErrc::kSyntax, "expected value", pos_);
        }
    }
    // Has to come after the switch, whose assignments replace the whole Value.
    v.set_position(where);
    return v;
  }

  // Checks only the word itself. In "truex" the x is left for the caller, which reports it as
  // trailing or unexpected.
  void literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) fail(ReadErrc::kSyntax, "EOF while parsing a value", pos_);
      if (text_[pos_] != c) fail(ReadErrc::kSyntax, "invalid literal", pos_);
      ++pos_;
    }
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Checks the number grammar and returns the source text unchanged, so long or large numbers lose
  // no precision and cannot overflow here.
  std::string number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) fail(ReadErrc::kSyntax, "EOF while parsing a value", pos_);
    if (peek() == '0') {
      ++pos_;
      // A zero must stand alone before the fraction or exponent: "0.5" passes, "01" fails at the
      // 1.
      if (!at_end() && digit(peek())) fail(ReadErrc::kSyntax, "invalid number", pos_);
    } else if (digit(peek())) {
      while (!at_end() && digit(peek())) ++pos_;
    } else {
      fail(ReadErrc::kSyntax, "invalid number", pos_);
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      // At least one digit must follow the point, so "1." is refused; the exponent below has the
      // same rule.
      if (at_end() || !digit(peek())) fail(ReadErrc::kSyntax, "invalid number", pos_);
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !digit(peek())) fail(ReadErrc::kSyntax, "invalid number", pos_);
      while (!at_end() && digit(peek())) ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // Reads exactly four hex digits in either case. For "00e9" the value grows 0, 0, 14, 233, which
  // is 0xE9.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail(ReadErrc::kSyntax, "EOF while parsing a string", pos_);
      unsigned char c = peek();
      unsigned d = 0;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        fail(ReadErrc::kSyntax, "invalid escape", pos_);
      }
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // Encodes a code point in one to four bytes, six bits in each byte after the first. 0xE9 gives
  // 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. Surrogates must be ruled out by the caller.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at pos_, or 0. Overlong forms,
  // surrogates and values above U+10FFFF are ill-formed.
  std::size_t utf8_length() const {
    auto byte = [&](std::size_t i) -> unsigned {
      // 0x100 cannot be a real byte, so a sequence cut off by the end of the text fails the checks
      // without separate length tests.
      return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0x100;
    };
    auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80 && byte(i) < 0x100; };
    unsigned b0 = byte(0);
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      unsigned b1 = byte(1);
      if (!cont(1) || !cont(2)) return 0;
      // The narrower second byte ranges do the exclusions: after E0 below A0 is overlong, after ED
      // from A0 up is a surrogate. For four bytes, F0 below 90 is overlong and F4 from 90 up
      // exceeds U+10FFFF.
      if (b0 == 0xE0 && b1 < 0xA0) return 0;
      if (b0 == 0xED && b1 >= 0xA0) return 0;
      return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      unsigned b1 = byte(1);
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (b0 == 0xF0 && b1 < 0x90) return 0;
      if (b0 == 0xF4 && b1 >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  std::string string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail(ReadErrc::kSyntax, "EOF while parsing a string", pos_);
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail(ReadErrc::kSyntax, "control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c == '\\') {
        // Kept so that a bad escape is reported at its backslash and not at the place where
        // decoding gave up.
        std::size_t escape_at = pos_;
        ++pos_;
        if (at_end()) fail(ReadErrc::kSyntax, "EOF while parsing a string", pos_);
        char e = text_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp = hex4();
            // A low surrogate has meaning only after a high one, so meeting it first is a fault.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail(ReadErrc::kSyntax, "lone trailing surrogate in hex escape", escape_at);
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                fail(ReadErrc::kSyntax, "lone leading surrogate in hex escape", escape_at);
              }
              pos_ += 2;
              std::uint32_t low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) {
                fail(ReadErrc::kSyntax, "lone leading surrogate in hex escape", escape_at);
              }
              // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: fail(ReadErrc::kSyntax, "invalid escape", escape_at);
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      std::size_t n = utf8_length();
      if (n == 0) fail(ReadErrc::kSyntax, "invalid unicode code point", pos_);
      // Copied unchanged once checked, so the output stays valid UTF-8.
      out.append(text_.substr(pos_, n));
      pos_ += n;
    }
  }

  void enter(std::size_t depth) {
    // Bounds the recursion and with it the stack use. With max_depth 2, "[[1]]" passes and
    // "[[[1]]]" fails at the third bracket.
    if (depth > options_.max_depth) fail(ReadErrc::kTooDeep, "recursion limit exceeded", pos_);
  }

  Value array(std::size_t depth) {
    enter(depth);
    ++pos_;
    std::vector<Value> items;
    skip_ws();
    // The empty array is settled here, so a closing bracket met at the top of the loop can only
    // follow a comma.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return Value::array(std::move(items));
    }
    for (;;) {
      skip_ws();
      if (!at_end() && peek() == ']') fail(ReadErrc::kSyntax, "trailing comma", pos_);
      // The same depth is passed on, and value adds one if the item is itself a container.
      items.push_back(value(depth));
      skip_ws();
      if (at_end()) fail(ReadErrc::kSyntax, "EOF while parsing a list", pos_);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return Value::array(std::move(items));
      }
      fail(ReadErrc::kSyntax, "expected `,` or `]`", pos_);
    }
  }

  Value object(std::size_t depth) {
    enter(depth);
    ++pos_;
    std::vector<Member> members;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return Value::object(std::move(members));
    }
    for (;;) {
      skip_ws();
      if (at_end()) fail(ReadErrc::kSyntax, "EOF while parsing an object", pos_);
      if (peek() == '}') fail(ReadErrc::kSyntax, "trailing comma", pos_);
      if (peek() != '"') fail(ReadErrc::kSyntax, "key must be a string", pos_);
      Member m;
      // Points at the opening quote of the name, which is where a duplicate is later reported.
      m.position = position(pos_);
      m.name = string();
      skip_ws();
      if (at_end()) fail(ReadErrc::kSyntax, "EOF while parsing an object", pos_);
      if (peek() != ':') fail(ReadErrc::kSyntax, "expected `:`", pos_);
      ++pos_;
      skip_ws();
      m.value = value(depth);
      members.push_back(std::move(m));
      skip_ws();
      if (at_end()) fail(ReadErrc::kSyntax, "EOF while parsing an object", pos_);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        // Runs when the object closes, so an inner object is checked before the one around it.
        // Otherwise repeated members all stay, in document order.
        if (options_.duplicates == DuplicateMembers::kRefuse) refuse_duplicates(members);
        return Value::object(std::move(members));
      }
      fail(ReadErrc::kSyntax, "expected `,` or `}`", pos_);
    }
  }

  // Sorting indices keeps this O(n log n), so an object with many members
  // cannot make the check quadratic. The reported member is the earliest
  // repeat in document order.
  [[noreturn]] void throw_duplicate(const Member& m) {
    throw Fault{ReadError{ReadErrc::kDuplicateMember, "duplicate member `" + m.name + "`", m.position}};
  }

  void refuse_duplicates(const std::vector<Member>& members) {
    if (members.size() < 2) return;
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      if (members[a].name != members[b].name) return members[a].name < members[b].name;
      // Equal names stay in document order, so within a group each entry after the first is a
      // repeat.
      return a < b;
    });
    std::size_t first_repeat = members.size();
    for (std::size_t i = 1; i < order.size(); ++i) {
      // Names b, a, b, a sort to indices 1, 3, 0, 2. The repeats are 3 and 2, and the smaller one,
      // the second b, is reported.
      if (members[order[i]].name == members[order[i - 1]].name) first_repeat = std::min(first_repeat, order[i]);
    }
    if (first_repeat < members.size()) throw_duplicate(members[first_repeat]);
  }

  std::string_view text_;
  // A reference, so the options must outlive the parser; parse_document uses the parser within a
  // single expression.
  const ReadOptions& options_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

// Returns true with out filled, or false with error filled; the other argument is left as it was.
// Only Fault is caught, so an exception such as std::bad_alloc passes through to the caller.
bool parse_document(std::string_view text, const ReadOptions& options, Value& out, ReadError& error) {
  try {
    out = Parser(text, options).document();
    return true;
  } catch (Fault& f) {
    error = std::move(f.error);
    return false;
  }
}

}  // namespace kavro::json::detail
