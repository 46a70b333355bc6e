#include "schema_guard/ddl_name.hpp"

#include "schema_guard/detail/text.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_guard {
namespace {

constexpr std::string_view kAngleOpen = "\xE2\x9F\xA8";   // U+27E8
constexpr std::string_view kAngleClose = "\xE2\x9F\xA9";  // U+27E9

bool is_kw_char(char c) { return detail::is_word_char(c) || c == '-'; }

bool is_ident_run_char(char c) { return detail::is_word_char(c) || c == '-' || c == '.' || c == '*'; }

// Reads a quoted name whose opener (`open_len` bytes) starts `rest`, up to the
// unescaped `closer`, decoding the escapes the database decodes in strings and
// quoted identifiers alike (\b \f \n \r \t \0 \\ \' \" \` \u{…} \uXXXX), so
// `us\u{65}r` names the table user as it does for the database. Any other
// escape, or no closer, gives none: the database refuses such a name, and a
// head read some other way than the database reads it must stay unparsed.
// `doubled` lets the closer written twice stand for itself (backticks).
std::optional<std::string> read_quoted(std::string_view rest, std::size_t open_len, std::string_view closer,
                                       bool doubled, std::size_t& consumed) {
  std::string out;
  std::size_t from = open_len;
  std::size_t i = open_len;
  while (true) {
    if (i >= rest.size()) return std::nullopt;
    if (rest.substr(i, closer.size()) == closer) {
      auto piece = surql_unescape(rest.substr(from, i - from));
      if (!piece) return std::nullopt;
      out += *piece;
      if (doubled && rest.substr(i + closer.size(), closer.size()) == closer) {
        out.append(closer);
        i += 2 * closer.size();
        from = i;
        continue;
      }
      consumed = i + closer.size();
      return out;
    }
    if (rest[i] == '\\') {
      if (i + 1 >= rest.size()) return std::nullopt;
      i += 1 + detail::char_len(rest, i + 1);
      continue;
    }
    i += detail::char_len(rest, i);
  }
}

std::optional<std::string> parse_ident_segment(DdlCursor& cur) {
  cur.skip_ws();
  const std::string_view rest = cur.rest();
  std::size_t consumed = 0;
  std::optional<std::string> name;
  if (rest.starts_with('`')) {
    name = read_quoted(rest, 1, "`", true, consumed);
  } else if (rest.starts_with(kAngleOpen)) {
    name = read_quoted(rest, kAngleOpen.size(), kAngleClose, false, consumed);
  } else {
    std::size_t i = 0;
    while (i < rest.size() && is_ident_run_char(rest[i])) ++i;
    if (i == 0) return std::nullopt;
    cur.advance(i);
    return std::string(rest.substr(0, i));
  }
  if (!name || name->empty()) return std::nullopt;
  cur.advance(consumed);
  return name;
}

std::optional<std::string> parse_name_part(DdlCursor& cur, const LetBindings& lets) {
  cur.skip_ws();
  const char c = cur.peek();
  if (c == '(') {
    cur.advance(1);
    auto inner = parse_ddl_name(cur, lets);
    if (!inner) return std::nullopt;
    cur.skip_ws();
    if (cur.peek() != ')') return std::nullopt;
    cur.advance(1);
    return inner;
  }
  // A string, plain or with the string prefix s (s'user' names the table user;
  // the other literal prefixes make values that are no name).
  const std::size_t prefix = c == 's' && (cur.rest().substr(1, 1) == "'" || cur.rest().substr(1, 1) == "\"") ? 1 : 0;
  const char quote = cur.rest().size() > prefix ? cur.rest()[prefix] : '\0';
  if (quote == '"' || quote == '\'') {
    std::size_t consumed = 0;
    auto inner = read_quoted(cur.rest(), prefix + 1, std::string_view(&quote, 1), false, consumed);
    if (!inner || inner->empty()) return std::nullopt;
    cur.advance(consumed);
    return inner;
  }
  if (c == '$') {
    cur.advance(1);
    const std::string_view word = cur.word();
    if (word.empty()) return std::nullopt;
    const std::string variable = "$" + std::string(word);
    const auto found = lets.find(variable);
    if (found == lets.end() || !found->second) return std::nullopt;
    return *found->second;
  }
  auto path = parse_ident_path(cur);
  if (!path) return std::nullopt;
  // A name followed by '(' is a function call, not a name.
  const std::size_t save = cur.pos();
  cur.skip_ws();
  const bool call = cur.peek() == '(';
  cur.set_pos(save);
  if (call) return std::nullopt;
  return path;
}

}  // namespace

void DdlCursor::skip_ws() {
  while (true) {
    const std::size_t n = detail::space_len_at(text_, pos_);
    if (n == 0) return;
    pos_ += n;
  }
}

bool DdlCursor::keyword(std::string_view word) {
  skip_ws();
  if (text_.size() - pos_ < word.size()) return false;
  if (!detail::iequals(text_.substr(pos_, word.size()), word)) return false;
  const std::size_t after = pos_ + word.size();
  if (after < text_.size() && is_kw_char(text_[after])) return false;
  pos_ = after;
  return true;
}

std::string_view DdlCursor::word() {
  std::size_t i = pos_;
  while (i < text_.size() && is_kw_char(text_[i])) ++i;
  const std::string_view w = text_.substr(pos_, i - pos_);
  pos_ = i;
  return w;
}

std::optional<std::string> parse_ident_path(DdlCursor& cur) {
  auto first = parse_ident_segment(cur);
  if (!first) return std::nullopt;
  std::string path = std::move(*first);
  while (true) {
    // The database allows blanks (and so comments) on either side of "::".
    const std::size_t save = cur.pos();
    cur.skip_ws();
    if (!cur.rest().starts_with("::")) {
      cur.set_pos(save);
      return path;
    }
    cur.advance(2);
    auto next = parse_ident_segment(cur);
    if (!next) return std::nullopt;
    path += "::";
    path += *next;
  }
}

std::optional<std::string> parse_function_name(DdlCursor& cur) {
  cur.skip_ws();
  // The keyword fn in any letter case, bare: `fn`::x is no function name.
  if (!cur.keyword("fn")) return std::nullopt;
  cur.skip_ws();
  if (!cur.rest().starts_with("::")) return std::nullopt;
  cur.advance(2);
  auto rest = parse_ident_path(cur);
  if (!rest) return std::nullopt;
  return "fn::" + *rest;
}

bool at_name_end(const DdlCursor& cur) {
  return cur.at_end() || cur.peek() == ';' || detail::space_len_at(cur.rest(), 0) > 0;
}

std::optional<std::string> parse_ddl_name(DdlCursor& cur, const LetBindings& lets) {
  auto first = parse_name_part(cur, lets);
  if (!first) return std::nullopt;
  std::string name = std::move(*first);
  while (true) {
    const std::size_t save = cur.pos();
    cur.skip_ws();
    if (cur.peek() != '+') {
      cur.set_pos(save);
      return name;
    }
    cur.advance(1);
    auto next = parse_name_part(cur, lets);
    if (!next) return std::nullopt;
    name += *next;
  }
}

}  // namespace kavro::schema_guard
