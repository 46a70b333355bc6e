#include "schema_guard/ddl_name.hpp"

#include "schema_guard/detail/text.hpp"

namespace kavro::schema_guard {
namespace {

constexpr std::string_view kAngleOpen = "\xE2\x9F\xA8";   // U+27E8
constexpr std::string_view kAngleClose = "\xE2\x9F\xA9";  // U+27E9

bool is_kw_char(char c) { return detail::is_word_char(c) || c == '-'; }

bool is_ident_run_char(char c) { return detail::is_word_char(c) || c == '-' || c == '.' || c == '*'; }

std::optional<std::string> parse_ident_segment(DdlCursor& cur) {
  cur.skip_ws();
  const std::string_view rest = cur.rest();
  if (rest.starts_with('`')) {
    std::string name;
    std::size_t i = 1;
    while (true) {
      if (i >= rest.size()) return std::nullopt;
      const char c = rest[i];
      if (c == '\\') return std::nullopt;
      if (c == '`') {
        if (i + 1 < rest.size() && rest[i + 1] == '`') {
          name.push_back('`');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      name.push_back(c);
      ++i;
    }
    if (name.empty()) return std::nullopt;
    cur.advance(i);
    return name;
  }
  if (rest.starts_with(kAngleOpen)) {
    const std::size_t close = rest.find(kAngleClose, kAngleOpen.size());
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = rest.substr(kAngleOpen.size(), close - kAngleOpen.size());
    if (inner.empty() || inner.find('\\') != std::string_view::npos) return std::nullopt;
    cur.advance(close + kAngleClose.size());
    return std::string(inner);
  }
  std::size_t i = 0;
  while (i < rest.size() && is_ident_run_char(rest[i])) ++i;
  if (i == 0) return std::nullopt;
  cur.advance(i);
  return std::string(rest.substr(0, i));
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
  if (c == '"' || c == '\'') {
    const std::string_view rest = cur.rest();
    const std::size_t close = rest.find(c, 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = rest.substr(1, close - 1);
    if (inner.empty() || inner.find('\\') != std::string_view::npos) return std::nullopt;
    cur.advance(close + 1);
    return std::string(inner);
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
  while (cur.rest().starts_with("::")) {
    cur.advance(2);
    auto next = parse_ident_segment(cur);
    if (!next) return std::nullopt;
    path += "::";
    path += *next;
  }
  return path;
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
