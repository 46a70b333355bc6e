#include "schema_guard/nested_ddl.hpp"

#include <set>

#include "schema_guard/ddl_name.hpp"
#include "schema_guard/detail/text.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_guard {
namespace {

constexpr std::string_view kDefinitionKinds[] = {
    "namespace", "ns",    "database", "db",       "user",   "access", "table", "field",  "event",    "index",
    "function",  "param", "analyzer", "bucket",   "api",    "model",  "config", "sequence", "module", "scope",
    "token"};

bool is_definition_kind(std::string_view word) {
  for (auto k : kDefinitionKinds) {
    if (detail::iequals(word, k)) return true;
  }
  return false;
}

bool is_verb(std::string_view word) {
  return detail::iequals(word, "define") || detail::iequals(word, "alter") || detail::iequals(word, "remove");
}

}  // namespace

std::vector<DdlHead> nested_ddl_heads(std::string_view source) {
  const std::string text = strip_comments_spaced(source);
  const std::string blanked = blank_strings_and_comments(text);
  const std::string_view b = blanked;
  std::set<std::size_t> statement_starts;
  for (const auto& r : split_ddl_statement_ranges(text)) statement_starts.insert(r.start);

  std::vector<DdlHead> out;
  std::size_t i = 0;
  while (i < b.size()) {
    if (!(detail::is_ascii_alpha(b[i]) || b[i] == '_')) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < b.size() && detail::is_word_char(b[j])) ++j;
    const bool glued = i > 0 && (detail::is_word_char(b[i - 1]) || b[i - 1] == '$');
    const std::string_view word = b.substr(i, j - i);
    if (glued || !is_verb(word) || statement_starts.contains(i)) {
      i = j;
      continue;
    }
    std::size_t k = j;
    while (k < b.size()) {
      const std::size_t n = detail::space_len_at(b, k);
      if (n == 0) break;
      k += n;
    }
    if (k == j || k >= b.size() || !detail::is_ascii_alpha(b[k])) {
      i = j;
      continue;
    }
    // The statement runs to the ';' that closes it or the bracket that
    // closes the group it stands in.
    long depth = 0;
    std::size_t end = b.size();
    for (std::size_t p = i; p < b.size(); ++p) {
      const char c = b[p];
      if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (--depth < 0) {
          end = p;
          break;
        }
      } else if (c == ';' && depth == 0) {
        end = p;
        break;
      }
    }
    auto head = parse_ddl_statement(std::string_view(text).substr(i, end - i), LetBindings{});
    if (head) {
      DdlCursor cur(std::string_view(text).substr(k));
      const std::string_view kind = cur.word();
      if (head->parsed || is_definition_kind(kind)) out.push_back(std::move(*head));
    }
    i = j;
  }
  return out;
}

std::vector<DdlHead> all_ddl_heads(std::string_view source) {
  auto heads = parse_ddl_heads(source);
  for (auto& h : nested_ddl_heads(source)) heads.push_back(std::move(h));
  return heads;
}

}  // namespace kavro::schema_guard
