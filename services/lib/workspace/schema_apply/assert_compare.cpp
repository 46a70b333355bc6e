/*
 * Tells whether two ASSERT clauses are the same, or whether the new one loosens the old in a known
 * way, by comparing normalised text without evaluating it. parse_assert strips outer brackets,
 * splits at top-level OR and then AND, and hands each operand to canonical_leaf_text, which can
 * re-enter itself through unwrap_bracket. asserts_equivalent compares the resulting trees,
 * inside_lists_widened lifts the lists out first and compares what remains, and assert_relaxed
 * works on trees that are already parsed. The scanners step over strings and regex literals, so a
 * bracket or keyword inside one is not taken for syntax.
 */
#include "schema_apply/assert_compare.hpp"

#include <cctype>
#include <utility>

#include "schema_apply/field_clauses.hpp"
#include "schema_source/detail/scan_text.hpp"

namespace kavro::schema_apply {
namespace {

using schema_source::detail::char_len;
using schema_source::detail::is_word_char;

bool is_ident(char c) { return is_word_char(c); }
bool is_five_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Past the end of a quoted string opening at `pos`; none when it never closes.
std::optional<std::size_t> string_end(std::string_view t, std::size_t pos) {
  const char q = t[pos];
  for (std::size_t i = pos + 1; i < t.size();) {
    // The character after a backslash is skipped whole, so an escaped quote does not end the
    // string.
    if (t[i] == '\\') {
      i += 1;
      if (i < t.size()) i += char_len(t, i);
      continue;
    }
    if (t[i] == q) return i + 1;
    i += char_len(t, i);
  }
  return std::nullopt;
}

// kOpen means a quote that never closes, and the position stays put for both kOpen and kNone.
// Callers choose whether an open string is an error: matching_paren and the splitter give up,
// while block_end and is_if_chain read the quote as ordinary text.
enum class Skip { kNone, kSkipped, kOpen };

// Skips a string or regex literal at `pos`, moving `pos` past it.
Skip skip_literal(std::string_view t, std::size_t& pos) {
  const char c = t[pos];
  if (c == '\'' || c == '"') {
    auto end = string_end(t, pos);
    if (!end) return Skip::kOpen;
    pos = *end;
    return Skip::kSkipped;
  }
  // A slash that cannot start a regex, or whose regex never closes, falls through to kNone and is
  // read as an operator.
  if (c == '/' && regex_may_start_before(t, pos)) {
    if (auto end = regex_literal_end(t, pos)) {
      pos = *end;
      return Skip::kSkipped;
    }
  }
  return Skip::kNone;
}

// Compares the whole trailing run of identifier characters, so "for" does not end with the word
// "or". The word must be given in lower case, because only the text is folded.
bool ends_with_word(std::string_view out, std::string_view word) {
  std::size_t start = out.size();
  while (start > 0 && is_ident(out[start - 1])) --start;
  const auto run = out.substr(start);
  if (run.size() != word.size()) return false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (lower(run[i]) != word[i]) return false;
  }
  return true;
}

// Looks at the output written so far, not at the source, to see what stands before the bracket. At
// the start, after a comma or "(", or after one of these words, an IF can stand without brackets;
// after an operator such as "+" they stay.
bool place_allows_unwrap(std::string_view out) {
  if (out.empty() || out.back() == ',' || out.back() == '(') return true;
  for (std::string_view w : {"or", "and", "not", "throw", "return"}) {
    if (ends_with_word(out, w)) return true;
  }
  return false;
}

// A brace block from "{" at `pos` to its "}", only braces counted.
std::optional<std::size_t> block_end(std::string_view t, std::size_t pos) {
  int depth = 0;
  for (std::size_t i = pos; i < t.size();) {
    if (skip_literal(t, i) == Skip::kSkipped) continue;
    if (t[i] == '{') ++depth;
    if (t[i] == '}' && --depth == 0) return i + 1;
    // Stepping by single bytes is enough here, since in UTF-8 a brace byte never occurs inside a
    // longer character.
    ++i;
  }
  return std::nullopt;
}

std::size_t skip_five(std::string_view t, std::size_t pos) {
  while (pos < t.size() && is_five_space(t[pos])) ++pos;
  return pos;
}

// True only when the whole text is one chain: IF, condition, block, any number of ELSE IF parts
// and at most one final ELSE block. "IF a { 1 } ELSE { 2 }" passes, but "IF a { 1 } + 2" fails
// because something other than ELSE follows the block.
bool is_if_chain(std::string_view t) {
  std::size_t pos = 0;
  if (!bounded_keyword_at(t, pos, "if")) return false;
  for (;;) {
    // On each round pos stands on an "if", the first one or the one after ELSE, and this steps
    // over its two letters.
    pos += 2;
    // The condition, up to the first "{" at depth 0.
    std::size_t cond_start = pos;
    int depth = 0;
    std::optional<std::size_t> brace;
    while (pos < t.size()) {
      if (skip_literal(t, pos) == Skip::kSkipped) continue;
      const char c = t[pos];
      // Only a brace outside other brackets opens the block; one inside the condition, as in "(x =
      // {a: 1})", just raises the depth.
      if (c == '{' && depth == 0) {
        brace = pos;
        break;
      }
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') {
        if (depth == 0) return false;
        --depth;
      }
      pos += char_len(t, pos);
    }
    if (!brace || schema_source::detail::trim(t.substr(cond_start, *brace - cond_start)).empty()) return false;
    auto end = block_end(t, *brace);
    if (!end) return false;
    pos = skip_five(t, *end);
    if (pos == t.size()) return true;
    if (!bounded_keyword_at(t, pos, "else")) return false;
    pos = skip_five(t, pos + 4);
    if (bounded_keyword_at(t, pos, "if")) continue;
    if (pos < t.size() && t[pos] == '{') {
      auto last = block_end(t, pos);
      return last && skip_five(t, *last) == t.size();
    }
    return false;
  }
}

// Accepts one colon with a plain name on each side, such as "module:root". "a::b" fails for its
// second colon, "12:30" for its leading digit and "a:-b" for the hyphen that opens a part.
bool record_id_form(std::string_view inner) {
  const auto colon = inner.find(':');
  if (colon == std::string_view::npos || inner.find(':', colon + 1) != std::string_view::npos) return false;
  if (!inner.empty() && inner[0] >= '0' && inner[0] <= '9') return false;
  for (auto part : {inner.substr(0, colon), inner.substr(colon + 1)}) {
    if (part.empty() || part[0] == '-') return false;
    for (char c : part) {
      if (!is_ident(c) && c != '-') return false;
    }
  }
  return true;
}

bool is_duration_unit(std::string_view u) {
  for (std::string_view x : {"d", "h", "m", "s", "w", "y", "ns", "us", "ms", "\u00b5s"}) {
    if (u == x) return true;
  }
  return false;
}

// The closure parameter "|$name: any|" at `pos` (a "|"); past its closing "|".
std::optional<std::size_t> untyped_any_param(std::string_view t, std::size_t pos, std::string& name) {
  std::size_t i = schema_source::detail::skip_space(t, pos + 1);
  if (i >= t.size() || t[i] != '$') return std::nullopt;
  ++i;
  const std::size_t start = i;
  if (i >= t.size() || !(std::isalpha(static_cast<unsigned char>(t[i])) || t[i] == '_')) return std::nullopt;
  while (i < t.size() && is_ident(t[i])) ++i;
  name.assign(t.substr(start, i - start));
  i = schema_source::detail::skip_space(t, i);
  if (i >= t.size() || t[i] != ':') return std::nullopt;
  i = schema_source::detail::skip_space(t, i + 1);
  if (!bounded_keyword_at(t, i, "any")) return std::nullopt;
  i = schema_source::detail::skip_space(t, i + 3);
  if (i >= t.size() || t[i] != '|') return std::nullopt;
  return i + 1;
}

// Lifts the children of a part of the same kind into the new node, so "(a OR b) OR c" and "a OR b
// OR c" give equal trees. One level is enough, because the parts come from parse_assert and are
// already flat.
AssertExpr make_node(AssertExpr::Kind kind, std::vector<AssertExpr> parts) {
  AssertExpr node{kind, {}, {}};
  for (auto& p : parts) {
    if (p.kind == kind) {
      for (auto& item : p.items) node.items.push_back(std::move(item));
    } else {
      node.items.push_back(std::move(p));
    }
  }
  return node;
}

// The kernel's module.parent guard before module databases kept copies of
// registry rows, and after: the one THROW fires in fewer cases, never in more.
constexpr std::string_view kModuleParentGuard =
    "{ IF $this.id = module:root { THROW 'module:root parent must be NONE' }; "
    "IF $value = $this.id { THROW 'module.parent cannot point to itself' }; "
    "IF !record::exists($value) { THROW 'module.parent must exist' }; RETURN true; }";
// Differs from the guard above in the third IF: a missing record no longer throws when $auth is
// NONE, the session namespace is not 'root' and the module record of that namespace is $this.id or
// $value.
constexpr std::string_view kModuleParentGuardWithCopies =
    "{ IF $this.id = module:root { THROW 'module:root parent must be NONE' }; "
    "IF $value = $this.id { THROW 'module.parent cannot point to itself' }; "
    "IF !record::exists($value) AND !($auth = NONE AND session::ns() != 'root' "
    "AND type::record('module', session::ns()) IN [$this.id, $value]) { THROW 'module.parent must exist' }; "
    "RETURN true; }";

// The root registry's account home module before its assertion read the
// stored link as itself, and after. In a field clause $before is the field's
// own stored value, so `$before.home_module` read the home module row's own
// home_module, which no module row has: the earlier clause admitted NONE or
// an existing module, the later one the unchanged link as well.
constexpr std::string_view kHomeModuleAssertion =
    "$value = $before.home_module OR $value = NONE OR record::exists($value)";
constexpr std::string_view kHomeModuleAssertionKeepingTheLink =
    "$value = $before OR $value = NONE OR record::exists($value)";

// Returns the tree the live clause turns into under a fixed rewrite, or none when no rewrite
// applies. The caller still has to compare that result with the new clause.
std::optional<AssertExpr> known_assert_rewrite(const AssertExpr& tree) {
  // The constants go through the same parser as real clauses, once on first use, so spacing and
  // quote style cannot hide a match. Each guard is a single brace block and therefore one leaf.
  static const auto guard = parse_assert(kModuleParentGuard);
  static const auto guard_with_copies = parse_assert(kModuleParentGuardWithCopies);
  if (guard && guard_with_copies && tree == *guard) return *guard_with_copies;
  static const auto home_module = parse_assert(kHomeModuleAssertion);
  static const auto home_module_kept = parse_assert(kHomeModuleAssertionKeepingTheLink);
  if (home_module && home_module_kept && tree == *home_module) return *home_module_kept;
  const auto rewrite_and = [](const AssertExpr& t) -> std::optional<AssertExpr> {
    // The leaf texts must be spelled in canonical form, without spaces and with double quotes, or
    // they would match nothing. The order of the two operands counts as well.
    if (t.kind == AssertExpr::Kind::kAnd && t.items.size() == 2 && t.items[0].kind == AssertExpr::Kind::kLeaf &&
        t.items[1].kind == AssertExpr::Kind::kLeaf &&
        t.items[0].leaf == "string::starts_with($value,\"system/heartbeats/\")" &&
        t.items[1].leaf == "string::ends_with($value,\".md\")") {
      return AssertExpr::make_leaf("fn::heartbeat_file_path($value)");
    }
    return std::nullopt;
  };
  // Each matching alternative is replaced and the others are copied in place, so a clause of the
  // form "(starts AND ends) OR $value = NONE" becomes "fn::heartbeat_file_path($value) OR $value =
  // NONE". Without a single match the result is none, not an unchanged copy.
  if (tree.kind == AssertExpr::Kind::kOr) {
    AssertExpr out{AssertExpr::Kind::kOr, {}, {}};
    bool any = false;
    for (const auto& alt : tree.items) {
      if (auto r = rewrite_and(alt)) {
        out.items.push_back(std::move(*r));
        any = true;
      } else {
        out.items.push_back(alt);
      }
    }
    if (!any) return std::nullopt;
    return out;
  }
  return rewrite_and(tree);
}

}  // namespace

// The keyword must be passed in lower case, because only the text is folded. The checks on both
// sides keep "or" from matching inside "for" or "order".
bool bounded_keyword_at(std::string_view t, std::size_t pos, std::string_view keyword) {
  if (pos + keyword.size() > t.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (lower(t[pos + i]) != keyword[i]) return false;
  }
  if (pos > 0 && is_ident(t[pos - 1])) return false;
  const std::size_t after = pos + keyword.size();
  return after >= t.size() || !is_ident(t[after]);
}

// Counts round brackets only and returns the index of the ")" itself, not the one after it. An
// unclosed string before the match gives none.
std::optional<std::size_t> matching_paren(std::string_view t, std::size_t pos) {
  if (pos >= t.size() || t[pos] != '(') return std::nullopt;
  int depth = 0;
  for (std::size_t i = pos; i < t.size();) {
    const auto skipped = skip_literal(t, i);
    if (skipped == Skip::kSkipped) continue;
    if (skipped == Skip::kOpen) return std::nullopt;
    if (t[i] == '(') ++depth;
    if (t[i] == ')' && --depth == 0) return i;
    i += char_len(t, i);
  }
  return std::nullopt;
}

// Without the keyword the result is a single part holding the whole trimmed text, which is how
// parse_assert sees that there is nothing to split. With "or", the text "a = 1 OR (b OR c)" gives
// "a = 1" and "(b OR c)", since the inner OR lies at depth 1.
std::optional<std::vector<std::string>> split_top_level_keyword(std::string_view t, std::string_view keyword) {
  std::vector<std::string> parts;
  int depth = 0;
  std::size_t part_start = 0;
  for (std::size_t i = 0; i < t.size();) {
    const auto skipped = skip_literal(t, i);
    if (skipped == Skip::kSkipped) continue;
    if (skipped == Skip::kOpen) return std::nullopt;
    const char c = t[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (depth == 0 && bounded_keyword_at(t, i, keyword)) {
      parts.emplace_back(schema_source::detail::trim(t.substr(part_start, i - part_start)));
      i += keyword.size();
      part_start = i;
      continue;
    }
    i += char_len(t, i);
  }
  if (depth != 0) return std::nullopt;
  parts.emplace_back(schema_source::detail::trim(t.substr(part_start)));
  // Catches a keyword with nothing on one side, as in "a OR", and also a text that is empty
  // altogether.
  for (const auto& p : parts) {
    if (p.empty()) return std::nullopt;
  }
  return parts;
}

std::optional<AssertExpr> parse_assert(std::string_view text) {
  auto t = schema_source::detail::trim(text);
  while (!t.empty() && t.front() == '(') {
    auto close = matching_paren(t, 0);
    // The first bracket has to close at the very end. In "(a) OR (b)" it closes at index 2, and
    // cutting off the outer characters would leave "a) OR (b".
    if (!close || *close != t.size() - 1) break;
    t = schema_source::detail::trim(t.substr(1, t.size() - 2));
  }
  // OR is tried first because it binds more loosely than AND: "a AND b OR c" becomes an OR of the
  // node "a AND b" and the leaf c. With the order reversed it would group as a AND (b OR c).
  for (auto [keyword, kind] : {std::pair{std::string_view("or"), AssertExpr::Kind::kOr},
                               std::pair{std::string_view("and"), AssertExpr::Kind::kAnd}}) {
    auto parts = split_top_level_keyword(t, keyword);
    if (!parts) return std::nullopt;
    if (parts->size() < 2) continue;
    std::vector<AssertExpr> trees;
    for (const auto& p : *parts) {
      auto tree = parse_assert(p);
      // One operand that cannot be parsed fails the whole clause, so a partial tree is never
      // compared.
      if (!tree) return std::nullopt;
      trees.push_back(std::move(*tree));
    }
    return make_node(kind, std::move(trees));
  }
  auto leaf = canonical_leaf_text(t);
  if (!leaf || leaf->empty()) return std::nullopt;
  return AssertExpr::make_leaf(std::move(*leaf));
}

namespace {

// A quoted text from `start` to `end` (past its closing quote) as the engine
// renders it: double quotes, the message of a THROW left out.
void append_quoted(std::string_view t, std::size_t start, std::size_t end, std::string& out) {
  const char quote = t[start];
  // Works because whitespace has already been dropped, which leaves the THROW as the last thing in
  // the output. Two clauses that differ only in such a message therefore get the same text.
  const bool after_throw = ends_with_word(out, "throw");
  if (after_throw) {
    out += "\"<throw-message>\"";
  } else {
    out += '"';
    // Stops one short of `end` to leave out the closing quote. Escape pairs are copied as they
    // stand.
    for (std::size_t j = start + 1; j + 1 < end;) {
      if (t[j] == '\\') {
        out += t[j];
        ++j;
        if (j + 1 < end) {
          const auto n = char_len(t, j);
          out.append(t.substr(j, n));
          j += n;
        }
        continue;
      }
      // A bare double quote can occur only inside single quotes and needs a backslash once the
      // outer quotes change: 'say "hi"' becomes "say \"hi\"".
      if (t[j] == '"' && quote == '\'') {
        out += "\\\"";
        ++j;
        continue;
      }
      const auto n = char_len(t, j);
      out.append(t.substr(j, n));
      j += n;
    }
    out += '"';
  }
}

// The digits at `i` (a zero duration in any unit is "0ns"); where they end.
std::size_t append_number(std::string_view t, std::size_t i, std::string& out) {
  std::size_t end = i;
  bool zeros = true;
  while (end < t.size() && t[end] >= '0' && t[end] <= '9') {
    zeros = zeros && t[end] == '0';
    ++end;
  }
  std::size_t unit_end = end;
  while (unit_end < t.size()) {
    if (std::isalpha(static_cast<unsigned char>(t[unit_end])) != 0 && static_cast<unsigned char>(t[unit_end]) < 0x80) {
      ++unit_end;
    } else if (t.substr(unit_end, 2) == "\u00b5") {
      unit_end += 2;
    } else {
      break;
    }
  }
  if (zeros && is_duration_unit(t.substr(end, unit_end - end))) {
    out += "0ns";
    return unit_end;
  }
  out.append(t.substr(i, end - i));
  return end;
}

// A bracket at `i` whose content is a record id or an IF chain the engine
// renders without it; where it ends, or none to keep the bracket.
std::optional<std::size_t> unwrap_bracket(std::string_view t, std::size_t i, std::string& out) {
  auto close = matching_paren(t, i);
  if (!close) return std::nullopt;
  auto inner = schema_source::detail::trim(t.substr(i + 1, *close - i - 1));
  if (record_id_form(inner)) {
    out.append(inner);
    return *close + 1;
  }
  bool unwrapped = false;
  // Peels redundant inner brackets, as in "((IF a { 1 }))", until an IF chain or something else
  // appears. The outer bracket goes only if the chain is found and the place before it allows
  // that.
  for (;;) {
    if (is_if_chain(inner)) {
      if (place_allows_unwrap(out)) {
        if (auto canon = canonical_leaf_text(inner)) {
          out += *canon;
          unwrapped = true;
        }
      }
      break;
    }
    if (!inner.empty() && inner.front() == '(') {
      auto inner_close = matching_paren(inner, 0);
      if (inner_close && *inner_close == inner.size() - 1) {
        inner = schema_source::detail::trim(inner.substr(1, inner.size() - 2));
        continue;
      }
    }
    break;
  }
  if (unwrapped) return *close + 1;
  return std::nullopt;
}

}  // namespace

// Rewrites one operand into the form that gets compared. Whitespace outside literals disappears
// entirely, so "RETURN true" becomes "RETURNtrue"; the text serves for comparison and cannot be
// run as a statement.
std::optional<std::string> canonical_leaf_text(std::string_view t) {
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (const auto n = schema_source::detail::space_len_at(t, i)) {
      i += n;
      continue;
    }
    const char c = t[i];
    if (c == '\'' || c == '"') {
      auto end = string_end(t, i);
      if (!end) return std::nullopt;
      append_quoted(t, i, *end, out);
      i = *end;
      continue;
    }
    if (c == '/' && regex_may_start_before(t, i)) {
      if (auto end = regex_literal_end(t, i)) {
        // A regex is copied byte for byte, since a space or quote inside it is part of the
        // pattern.
        out.append(t.substr(i, *end - i));
        i = *end;
        continue;
      }
    }
    // A semicolon just before a closing brace is dropped, so "{ RETURN true; }" and "{ RETURN true
    // }" both give "{RETURNtrue}".
    if (c == ';') {
      const auto next = schema_source::detail::skip_space(t, i + 1);
      if (next < t.size() && t[next] == '}') {
        ++i;
        continue;
      }
      out += ';';
      ++i;
      continue;
    }
    if (c == '|') {
      std::string name;
      if (auto end = untyped_any_param(t, i, name)) {
        out += "|$" + name + "|";
        i = *end;
        continue;
      }
      out += '|';
      ++i;
      continue;
    }
    if (c >= '0' && c <= '9') {
      i = append_number(t, i, out);
      continue;
    }
    // Takes the whole identifier at once, so digits inside a name never reach append_number. Apart
    // from IN and INSIDE, words keep their case, and a different case counts as a difference.
    if ((static_cast<unsigned char>(c) < 0x80 && std::isalpha(static_cast<unsigned char>(c)) != 0) || c == '_') {
      std::size_t end = i;
      while (end < t.size() && is_ident(t[end])) ++end;
      const auto word = t.substr(i, end - i);
      const char last = out.empty() ? '\0' : out.back();
      const bool in_word = bounded_keyword_at(word, 0, "in") || bounded_keyword_at(word, 0, "inside");
      // After "$", "." or ":" the word is part of a name, as in "$in", and must stay as written.
      // Elsewhere IN and INSIDE both become "IN".
      if (in_word && last != '$' && last != '.' && last != ':') {
        out += "IN";
      } else {
        out.append(word);
      }
      i = end;
      continue;
    }
    if (c == '(') {
      if (const auto end = unwrap_bracket(t, i, out)) {
        i = *end;
        continue;
      }
      out += '(';
      ++i;
      continue;
    }
    const auto n = char_len(t, i);
    out.append(t.substr(i, n));
    i += n;
  }
  return out;
}

bool asserts_equivalent(const std::optional<std::string>& live, const std::optional<std::string>& next) {
  if (!live && !next) return true;
  if (!live || !next) return false;
  auto a = parse_assert(*live);
  auto b = parse_assert(*next);
  return a && b && *a == *b;
}

// Copies the clause into a skeleton while moving each list of quoted strings into a set, in order
// of appearance. A list holding anything else, such as a number, fails the whole extraction.
std::optional<InsideListExtraction> extract_inside_lists(std::string_view t) {
  InsideListExtraction out;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t before = i;
    const auto skipped = skip_literal(t, i);
    if (skipped == Skip::kSkipped) {
      out.skeleton.append(t.substr(before, i - before));
      continue;
    }
    if (skipped == Skip::kOpen) return std::nullopt;
    std::size_t kw_len = 0;
    if (bounded_keyword_at(t, i, "inside")) {
      kw_len = 6;
    } else if (bounded_keyword_at(t, i, "in")) {
      kw_len = 2;
    }
    if (kw_len == 0) {
      const auto n = char_len(t, i);
      out.skeleton.append(t.substr(i, n));
      i += n;
      continue;
    }
    // NOT IN / NOT INSIDE stays ordinary text.
    std::size_t back = i;
    while (back > 0 && is_five_space(t[back - 1])) --back;
    // A longer NOT IN list rejects more values, so treating it like an IN list would take a
    // tightening for a widening. Its items stay in the skeleton and have to match exactly.
    const bool after_not = back >= 3 && bounded_keyword_at(t, back - 3, "not");
    std::size_t p = skip_five(t, i + kw_len);
    if (after_not || p >= t.size() || t[p] != '[') {
      out.skeleton.append(t.substr(i, kw_len));
      i += kw_len;
      continue;
    }
    // A set makes the order and repetition of items irrelevant.
    std::set<std::string> items;
    p = skip_five(t, p + 1);
    if (p < t.size() && t[p] == ']') {
      ++p;
    } else {
      for (;;) {
        if (p >= t.size() || (t[p] != '\'' && t[p] != '"')) return std::nullopt;
        const char q = t[p++];
        std::string item;
        for (;;) {
          if (p >= t.size()) return std::nullopt;
          char ch = t[p];
          // A byte outside ASCII, escaped or not, makes the extraction give up.
          if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
          // The backslash is dropped and the next character taken as it is, so 'it\'s' yields
          // it's.
          if (ch == '\\') {
            if (++p >= t.size() || static_cast<unsigned char>(t[p]) >= 0x80) return std::nullopt;
            item += t[p++];
            continue;
          }
          ++p;
          if (ch == q) break;
          item += ch;
        }
        items.insert(std::move(item));
        p = skip_five(t, p);
        if (p < t.size() && t[p] == ',') {
          p = skip_five(t, p + 1);
          continue;
        }
        if (p < t.size() && t[p] == ']') {
          ++p;
          break;
        }
        return std::nullopt;
      }
    }
    // IN and INSIDE leave the same marker, so a change of keyword alone does not alter the
    // skeleton.
    out.skeleton += "INSIDE []";
    out.lists.push_back(std::move(items));
    i = p;
  }
  return out;
}

// Lists are paired by position, which is why their number must match and the skeletons must be
// equivalent. From ['a', 'b'] to ['b', 'a', 'c'] is true and the reverse false; equal lists also
// give true, and clauses without lists give false.
bool inside_lists_widened(std::string_view live, std::string_view next) {
  auto a = extract_inside_lists(live);
  auto b = extract_inside_lists(next);
  if (!a || !b || a->lists.empty() || a->lists.size() != b->lists.size()) return false;
  if (!asserts_equivalent(a->skeleton, b->skeleton)) return false;
  for (std::size_t i = 0; i < a->lists.size(); ++i) {
    for (const auto& item : a->lists[i]) {
      if (!b->lists[i].contains(item)) return false;
    }
  }
  return true;
}

// Not symmetric: swapping the arguments asks whether the clause was tightened. After the fixed
// rewrites it tries one more relaxation, the loss of a non-empty length check from an AND.
bool assert_relaxed(const AssertExpr& live, const AssertExpr& next) {
  if (auto rewritten = known_assert_rewrite(live); rewritten && *rewritten == next) return true;
  if (live.kind != AssertExpr::Kind::kAnd) return false;
  std::vector<AssertExpr> kept;
  for (const auto& item : live.items) {
    if (item.kind == AssertExpr::Kind::kLeaf && item.leaf == "string::len($value)>0") continue;
    kept.push_back(item);
  }
  // Equal sizes mean there was no length check to drop. An empty remainder means the clause had
  // nothing else, and dropping all of it is not accepted here.
  if (kept.size() == live.items.size() || kept.empty()) return false;
  // An AND node needs at least two items, so a single survivor is compared bare: "$value != NONE
  // AND string::len($value) > 0" relaxes to the plain leaf "$value != NONE".
  if (kept.size() == 1) return kept.front() == next;
  return AssertExpr{AssertExpr::Kind::kAnd, std::move(kept), {}} == next;
}

}  // namespace kavro::schema_apply
