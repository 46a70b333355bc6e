/*
 * Finds the DEFINE statements of a schema text and tells where the name starts in each head. The
 * ranges come from a blanked copy, but each statement is cut from the text itself, stripped of
 * comments and then parsed. The helpers further down take one such comment-free statement and
 * share a single walk over its head words.
 */
#include "schema_apply/detail/located_definitions.hpp"

#include "schema_guard/surql_lexer.hpp"
#include "text/ascii.hpp"

namespace kavro::schema_apply::detail {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t skip_spaces(std::string_view t, std::size_t at) {
  while (at < t.size() && is_space(t[at])) ++at;
  return at;
}

std::size_t word_end(std::string_view t, std::size_t at) {
  while (at < t.size() && !is_space(t[at])) ++at;
  return at;
}

}  // namespace

std::vector<LocatedDefinition> located_definitions(std::string_view text) {
  // Comments and quote contents blanked keep every offset, so the statement
  // ranges found in the blanked text index the text itself.
  const std::string blank = schema_guard::blank_strings_and_comments(text);
  std::vector<LocatedDefinition> out;
  schema_guard::LetBindings lets;
  for (const auto& range : schema_guard::split_ddl_statement_ranges(blank)) {
    std::string statement =
        schema_guard::strip_surql_comments_spaced(text.substr(range.start, range.end - range.start));
    // A LET adds its binding to lets and makes no entry. Each statement is parsed with the
    // bindings gathered before it, so the statements must be taken in text order.
    if (schema_guard::parse_let_binding(statement, lets)) continue;
    auto head = schema_guard::parse_ddl_statement(statement, lets);
    if (!head || !head->parsed || head->verb != schema_guard::DdlVerb::kDefine) continue;
    out.push_back({range.start, range.end, std::move(statement), std::move(*head)});
  }
  return out;
}

namespace {

struct HeadEnd {
  std::size_t name = 0;  // where the name starts
  bool if_not_exists = false;
};

HeadEnd head_end(std::string_view statement) {
  std::size_t at = skip_spaces(statement, 0);
  // Passes DEFINE and the kind. In "DEFINE TABLE OVERWRITE bot" this leaves at on 13, the O of
  // OVERWRITE, and the name is then found at 23.
  for (int word = 0; word < 2; ++word) at = skip_spaces(statement, word_end(statement, at));
  const auto next = [&](std::size_t from) {
    const auto end = word_end(statement, from);
    return std::pair{text::ascii_lower(statement.substr(from, end - from)), end};
  };
  auto [word, end] = next(at);
  if (word == "overwrite") return {skip_spaces(statement, end), false};
  if (word == "if") {
    std::size_t after = skip_spaces(statement, end);
    for (const char* expected : {"not", "exists"}) {
      auto [w, e] = next(after);
      // An IF without NOT EXISTS after it is taken as the name itself, so the place of the IF is
      // returned.
      if (w != expected) return {at, false};
      after = skip_spaces(statement, e);
    }
    return {after, true};
  }
  return {at, false};
}

}  // namespace

std::string_view definition_after_head(std::string_view statement) {
  return statement.substr(head_end(statement).name);
}

bool definition_if_not_exists(std::string_view statement) { return head_end(statement).if_not_exists; }

}  // namespace kavro::schema_apply::detail
