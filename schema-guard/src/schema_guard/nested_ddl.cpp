#include "schema_guard/nested_ddl.hpp"

#include <set>

#include "schema_guard/ddl_name.hpp"
#include "schema_guard/detail/text.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_guard {
namespace {

constexpr std::string_view kDefinitionKinds[] = {
    "namespace", "ns",       "database", "db",  "user",  "access", "table",    "field",  "event", "index", "function",
    "param",     "analyzer", "bucket",   "api", "model", "config", "sequence", "module", "scope", "token"};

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
  const std::string text = strip_surql_comments_spaced(source);
  const std::string blanked = blank_strings_and_comments(text);
  const std::string_view b = blanked;
  std::set<std::size_t> statement_starts;
  for (const auto& r : split_ddl_statement_ranges(text)) statement_starts.insert(r.start);

  // Candidates: a verb word not glued to a word character or '$', followed by
  // white space and a letter, that does not begin a top-level statement.
  struct Candidate {
    std::size_t start = 0;
    std::size_t kind_at = 0;
    std::size_t end = 0;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < b.size();) {
    if (!(detail::is_ascii_alpha(b[i]) || b[i] == '_')) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < b.size() && detail::is_word_char(b[j])) ++j;
    const bool glued = i > 0 && (detail::is_word_char(b[i - 1]) || b[i - 1] == '$');
    if (!glued && is_verb(b.substr(i, j - i)) && !statement_starts.contains(i)) {
      std::size_t k = j;
      while (k < b.size()) {
        const std::size_t n = detail::space_len_at(b, k);
        if (n == 0) break;
        k += n;
      }
      if (k > j && k < b.size() && detail::is_ascii_alpha(b[k])) candidates.push_back({i, k, b.size()});
    }
    i = j;
  }

  // Each candidate's statement runs to the ';' at its own bracket depth or to
  // the bracket that closes the group it stands in. One pass with a stack of
  // open candidates keeps this linear however deep the nesting.
  std::vector<std::size_t> open;  // indexes into candidates; their depths never decrease upwards
  std::vector<long> open_depth;
  long depth = 0;
  std::size_t next = 0;
  for (std::size_t p = 0; p < b.size(); ++p) {
    if (next < candidates.size() && candidates[next].start == p) {
      open.push_back(next++);
      open_depth.push_back(depth);
    }
    const char c = b[p];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
      while (!open.empty() && open_depth.back() > depth) {
        candidates[open.back()].end = p;
        open.pop_back();
        open_depth.pop_back();
      }
    } else if (c == ';') {
      while (!open.empty() && open_depth.back() == depth) {
        candidates[open.back()].end = p;
        open.pop_back();
        open_depth.pop_back();
      }
    }
  }

  std::vector<DdlHead> out;
  for (const auto& c : candidates) {
    auto head = parse_ddl_statement(std::string_view(text).substr(c.start, c.end - c.start), LetBindings{});
    if (!head) continue;
    DdlCursor cur(std::string_view(text).substr(c.kind_at));
    if (head->parsed || is_definition_kind(cur.word())) out.push_back(std::move(*head));
  }
  return out;
}

std::vector<DdlHead> all_ddl_heads(std::string_view source) {
  auto heads = parse_ddl_heads(source);
  for (auto& h : nested_ddl_heads(source)) heads.push_back(std::move(h));
  return heads;
}

}  // namespace kavro::schema_guard
