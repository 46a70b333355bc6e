/*
 * Finds the DEFINE FIELD statements in a schema text and extracts table, path, TYPE and ASSERT
 * from them. scan_define_field_clauses blanks strings and comments, normalises and reads the
 * header, then hands the rest to walk_clauses. The walk uses no full grammar: it tracks bracket
 * depth and whether an operand is due, and takes a clause keyword as a boundary only where a value
 * is complete. What it cannot prove becomes an issue, and that statement yields no definition.
 * Source, blanked and lower-case texts must keep the same byte offsets throughout.
 */
#include "schema_apply/field_clauses.hpp"

#include <algorithm>
#include <set>

#include "schema_apply/detail/unicode_class.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "schema_guard/surql_scan.hpp"
#include "schema_source/detail/scan_text.hpp"
#include "text/unicode.hpp"

namespace kavro::schema_apply {
namespace {

using schema_source::detail::char_len;
using schema_source::detail::code_point_at;
using schema_source::detail::is_word_char;
using schema_source::detail::replace_all;
using schema_source::detail::space_len_at;
using text::ascii_lower;

constexpr std::string_view kClauseKeywords =
    "type readonly value assert default permissions comment reference computed graphql_alias graphql_deprecated";
constexpr std::string_view kOperatorChars =
    "=<!>+-*/%^|&?:,.@$~\u220b\u220c\u2208\u2209\u2287\u2283\u2285\u2286\u2282\u2284\u00d7\u00f7";
constexpr std::string_view kWordOperators =
    "and or not in is inside notinside outside intersects contains containsnot containsall containsany "
    "containsnone allinside anyinside noneinside";
constexpr std::string_view kStatementKeywords =
    "select if create update upsert delete relate insert define remove rebuild alter info for let sleep return "
    "throw continue break function";

constexpr std::string_view kHeaderIssue = "could not parse a DEFINE FIELD header for the live INFO probe";
constexpr std::string_view kPathIssue =
    "DEFINE FIELD uses a table or field path the live INFO probe cannot match safely";
constexpr std::string_view kUnsupported =
    "FIELD clause uses unsupported expression syntax; cannot prove its boundaries";

// True when the lexer's blanked text shows exactly one regex literal here
// (its delimiters kept, its body blanked), so the scanner and the guard agree
// on where the literal ends.
bool lexer_read_one_regex(std::string_view blanked) {
  // Two bytes are the least, or a lone slash would count as both delimiters.
  if (blanked.size() < 2 || blanked.front() != '/' || blanked.back() != '/') return false;
  return blanked.substr(1, blanked.size() - 2).find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Matches whole words: "contains" is not found inside "containsnot", and an empty word matches
// nothing.
bool listed(std::string_view list, std::string_view word) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() &&
           (list[pos] == ' ' || list[pos] == '\t' || list[pos] == '\n' || list[pos] == '\r' || list[pos] == '\f')) {
      ++pos;
    }
    std::size_t end = pos;
    while (end < list.size() && list[end] != ' ' && list[end] != '\t' && list[end] != '\n' && list[end] != '\r' &&
           list[end] != '\f') {
      ++end;
    }
    if (end > pos && list.substr(pos, end - pos) == word) return true;
    pos = end;
  }
  return false;
}

bool is_clause_keyword(std::string_view w) { return listed(kClauseKeywords, w); }

// Whether the character at `pos` is one of the operator characters; its length.
std::size_t operator_len_at(std::string_view text, std::size_t pos) {
  // Compares whole characters, so a single byte of a multi-byte letter cannot pass for an
  // operator.
  const std::size_t n = char_len(text, pos);
  const auto piece = text.substr(pos, n);
  for (std::size_t i = 0; i < kOperatorChars.size();) {
    const std::size_t m = char_len(kOperatorChars, i);
    if (kOperatorChars.substr(i, m) == piece) return n;
    i += m;
  }
  return 0;
}

bool is_open(char c) { return c == '(' || c == '[' || c == '{'; }
bool is_close(char c) { return c == ')' || c == ']' || c == '}'; }
// Counting '$' as part of a word keeps a parameter such as $define from being read as the start of
// a header.
bool word_byte(char c) { return is_word_char(c) || c == '$'; }

// Rewrites every DEFINE <white space> FIELD header to "define field" spacing
// (one space, padding after) so one phrase search finds them all.
std::string normalise_headers(std::string blanked) {
  const std::string lower = ascii_lower(blanked);
  std::size_t from = 0;
  for (;;) {
    const auto at = lower.find("define", from);
    if (at == std::string::npos) break;
    std::size_t p = at + 6;
    // Moves past this "define" before any check, so a rejected match is not found again.
    from = p;
    if (at > 0 && word_byte(lower[at - 1])) continue;
    const std::size_t ws_start = p;
    p = schema_source::detail::skip_space(lower, p);
    if (p == ws_start || lower.compare(p, 5, "field") != 0) continue;
    const std::size_t field_end = p + 5;
    if (field_end < lower.size() && word_byte(lower[field_end])) continue;
    // The replacement is as long as what it replaces, because offsets in this text are also used
    // on the source. A newline, a tab and "FIELD" (7 bytes) become a space, "field" and one space
    // of padding.
    std::string replacement = " field";
    replacement.resize(field_end - ws_start, ' ');
    blanked.replace(ws_start, field_end - ws_start, replacement);
    from = field_end;
  }
  return blanked;
}

struct Token {
  std::string text;
  bool quoted = false;
};

// One header token read on B (blanked), its text copied from S (source).
std::optional<Token> read_header_token(std::string_view b, std::string_view s, std::size_t& pos) {
  pos = schema_source::detail::skip_space(b, pos);
  if (pos >= b.size()) return std::nullopt;
  // The closing quote is sought in the blanked text, but the name is copied from the source. A
  // backtick that is never closed gives no token, which ends as a header issue.
  if (b[pos] == '`') {
    const auto close = b.find('`', pos + 1);
    if (close == std::string_view::npos) return std::nullopt;
    Token t{std::string(s.substr(pos + 1, close - pos - 1)), true};
    pos = close + 1;
    return t;
  }
  const std::size_t start = pos;
  while (pos < b.size() && space_len_at(b, pos) == 0) pos += char_len(b, pos);
  return Token{std::string(s.substr(start, pos - start)), false};
}

// A quoted token is a name even when it spells a keyword, so a field called "if" in backticks does
// not start IF NOT EXISTS.
bool keyword_token(const std::optional<Token>& t, std::string_view keyword) {
  return t && !t->quoted && ascii_lower(t->text) == keyword;
}

// What the walk saw last: kWord is an operator word, kept in prev_word; kPath is one of $ . : @,
// after which a word is a name; kOperator is another operator character; kNone is anything else,
// such as an operand or a bracket.
enum class Prev { kNone, kWord, kPath, kOperator };

// The state of one statement's walk. `s` is the source, `b` the blanked text and `l` the blanked
// text in lower case; they are views, so their strings must outlive the walk. `expecting` means
// that an operand is due.
struct Walk {
  std::string_view s, b, l;
  std::string clause;  // empty: none yet
  std::set<std::string> used;
  int depth = 0;
  int angle = 0;
  bool expecting = true;
  bool has_value = false;
  Prev prev = Prev::kNone;
  std::string prev_word;
  bool if_open = false;
  bool if_braced = false;
  // The bracket depth at which the outermost statement keyword was met, or 0 outside a subquery.
  int subquery_depth = 0;
  bool permissions_for = false;
  std::size_t value_start = 0;
  std::optional<std::string> type_clause;
  std::optional<std::string> assert_clause;

  void record(std::size_t end) {
    // Cut from the source, not from the blanked text, so the contents of strings survive. Other
    // clauses are walked only to find where they end.
    const auto text = schema_guard::strip_surql_comments(s.substr(value_start, end - value_start));
    if (clause == "type") type_clause = text;
    if (clause == "assert") assert_clause = text;
  }
  void set_prev_none() {
    prev = Prev::kNone;
    prev_word.clear();
  }
  [[nodiscard]] bool prev_is(std::string_view w) const { return prev == Prev::kWord && prev_word == w; }
};

bool is_operator_word(const Walk& w, std::string_view word) {
  // A word operator normally needs a finished operand before it. The second word of "not in" and
  // "is not" is the exception: in "a not in b", "not" makes an operand due, yet "in" still belongs
  // to the operator.
  const bool list = w.has_value && !w.expecting && is_word_operator(word);
  const bool pair = w.expecting && ((word == "in" && w.prev_is("not")) || (word == "not" && w.prev_is("is")));
  if (w.clause == "reference") {
    if (word == "on" && w.has_value && !w.expecting) return true;
    // Without this case the "delete" of REFERENCE ON DELETE would be refused in take_word as a
    // statement keyword outside brackets.
    if (word == "delete" && w.expecting && w.prev_is("on")) return true;
    if (word == "then" && w.prev_is("delete") && (w.expecting || list || pair)) return true;
  }
  if (w.clause == "permissions") {
    if (word == "for" && !w.has_value) return true;
    if (word == "where") return true;
  }
  if (w.clause == "default" && word == "always" && !w.has_value) return true;
  return list || pair;
}

// What a step of the walk did with the input at `pos`: left it to the next
// step, took it (moving `pos`), or found the issue that ends the walk.
struct Step {
  std::optional<std::string_view> issue;
  bool taken = true;
};
constexpr Step kTaken{};
constexpr Step kLeft{std::nullopt, false};

// Quoted texts, brackets and the angle brackets of a TYPE.
Step take_quote_or_bracket(Walk& w, std::size_t& pos) {
  const auto l = w.l;
  const char c = l[pos];
  if (c == '"' || c == '\'' || c == '`') {
    // The search runs on the blanked text, so the next quote of the same kind is taken as the
    // closing one, and the whole literal counts as one operand.
    const auto close = l.find(c, pos + 1);
    if (close == std::string_view::npos) return Step{"unterminated quoted field clause expression"};
    pos = close + 1;
    w.has_value = true;
    w.expecting = false;
    w.set_prev_none();
    return kTaken;
  }
  if (w.depth > 0) {
    if (is_open(c)) {
      ++w.depth;
      w.expecting = true;
      w.has_value = false;
      w.set_prev_none();
      ++pos;
      return kTaken;
    }
    if (is_close(c)) {
      --w.depth;
      // Leaving the bracket that held the statement keyword ends the subquery: one met at depth 2
      // lasts until the depth falls to 1.
      if (w.depth < w.subquery_depth) w.subquery_depth = 0;
      w.expecting = false;
      w.has_value = true;
      w.set_prev_none();
      ++pos;
      return kTaken;
    }
  } else {
    // Inside the angle brackets of a TYPE everything but quoted text is passed over until they
    // balance. In array<record<x>> the count goes 1, 2, 1, 0, and the type is then a complete
    // value.
    if (w.angle > 0) {
      if (c == '<') ++w.angle;
      if (c == '>') --w.angle;
      if (w.angle == 0) {
        w.has_value = true;
        w.expecting = false;
        w.set_prev_none();
      }
      pos += char_len(l, pos);
      return kTaken;
    }
    if (is_open(c)) {
      w.depth = 1;
      w.has_value = false;
      w.expecting = true;
      w.set_prev_none();
      w.angle = 0;
      // The brace shows where the body of an open IF lies; without one, the end of the clause
      // cannot be proved.
      if (c == '{' && w.if_open) w.if_braced = true;
      ++pos;
      return kTaken;
    }
    if (is_close(c)) return Step{"unbalanced top-level field clause expression"};
    // '<' opens a nested type only after a type name, as in option<string>; elsewhere it is left
    // to the operator step.
    if (w.clause == "type" && c == '<' && !w.expecting) {
      w.angle = 1;
      w.expecting = false;
      ++pos;
      return kTaken;
    }
  }
  return kLeft;
}

// A regex literal where an operand is expected, and the operators an ASSERT
// clause may not hold.
Step take_regex_or_refuse(Walk& w, std::size_t& pos, bool in_assert) {
  const char c = w.l[pos];
  if (c == '/') {
    // A regex literal where an operand is expected: in ASSERT as such, and
    // inside brackets of any clause (the engine renders the kernel's
    // VALUE (IF … string::replace(…, /_+/, ' ') …) that way).
    if (w.expecting && ((in_assert && w.subquery_depth == 0) || w.depth > 0)) {
      const auto end = regex_literal_end(w.s, pos);
      // Three readings must agree before the literal is skipped: what precedes it allows a regex,
      // the source has a closing slash, and the lexer blanked exactly this range.
      if (!regex_may_start_before(w.s, pos) || !end || !lexer_read_one_regex(w.b.substr(pos, *end - pos))) {
        return Step{kUnsupported};
      }
      pos = *end;
      w.has_value = true;
      w.expecting = false;
      w.subquery_depth = 0;
      w.angle = 0;
      w.set_prev_none();
      return kTaken;
    }
    // A slash after an operand is left to the operator step as a division, except inside a
    // subquery, where it is refused.
    if (w.expecting || w.subquery_depth > 0) return Step{kUnsupported};
  }
  // These forms are refused only outside brackets; within brackets the closing bracket still
  // bounds the expression.
  if (in_assert && w.depth == 0) {
    if (c == '|' && w.expecting) return Step{kUnsupported};
    const auto two = w.l.substr(pos, 2);
    if (two == "->" || two == "<-" || two == "<~" || two == "<|") return Step{kUnsupported};
  }
  return kLeft;
}

// A word at `pos`: a clause keyword starting the next clause, an operator
// word or an operand. The issue message, or none.
std::optional<std::string_view> take_word(Walk& w, std::size_t& pos, bool in_assert) {
  const auto l = w.l;
  std::size_t end = pos;
  while (end < l.size() && is_word_char(l[end])) ++end;
  const std::string word(l.substr(pos, end - pos));
  const std::size_t word_start = pos;
  pos = end;
  // A clause keyword that may start a new clause.
  if (is_clause_keyword(word) && w.depth == 0 && (w.clause.empty() || (w.has_value && !w.expecting))) {
    if (w.if_open && !w.if_braced) return kUnsupported;
    if (!w.clause.empty()) w.record(word_start);
    if (!w.used.insert(word).second) return "duplicate FIELD clause has order-sensitive last-wins semantics";
    w.clause = word;
    // READONLY and REFERENCE may stand without a value, so they count as complete at once and
    // another clause keyword can follow directly.
    w.has_value = word == "readonly" || word == "reference";
    w.expecting = !w.has_value;
    w.set_prev_none();
    w.permissions_for = w.if_open = w.if_braced = false;
    w.angle = 0;
    w.value_start = end;
    return std::nullopt;
  }
  if (w.clause.empty()) return "unsupported token before the first FIELD clause";
  bool op = false;
  bool operand = false;
  if (w.clause == "permissions" && w.depth == 0 && (word == "for" || word == "where")) {
    op = true;
    // After FOR, words such as select and delete name permissions and are operands; WHERE ends
    // that reading.
    w.permissions_for = word == "for";
  } else {
    op = is_operator_word(w, word);
  }
  // ELSE after a finished branch makes another operand due, so a clause keyword cannot end the
  // clause right after it.
  if (!op && w.depth == 0 && w.if_open && word == "else" && !w.expecting) op = true;
  if (!op) {
    if (!w.expecting) {
      operand = true;
    } else if (w.prev == Prev::kPath) {
      // After $ . : or @ the word is a name, so $if or a path part called "select" is not taken as
      // a statement.
      operand = true;
    } else if (w.permissions_for && (word == "select" || word == "create" || word == "update" || word == "delete")) {
      operand = true;
    } else if (is_statement_keyword(word) && w.depth == 0) {
      // Outside brackets nothing bounds a statement, so only IF is accepted, and not in ASSERT.
      // Whether it had a brace is checked when the clause ends.
      if (word != "if" || in_assert) return kUnsupported;
      w.if_open = true;
      op = true;
    } else if (is_statement_keyword(word)) {
      op = true;
      // Only the outermost keyword sets the depth, so closing a nested subquery does not end the
      // outer one early.
      if (w.subquery_depth == 0) w.subquery_depth = w.depth;
    } else {
      operand = true;
    }
  }
  // Two operands side by side, as in ASSERT $value foo, have no operator between them, so the end
  // of the expression is not provable.
  if (operand && in_assert && w.depth == 0 && w.has_value && !w.expecting) return kUnsupported;
  if (op) {
    w.expecting = true;
    // "is not" is stored as one operator, so a following "in" does not pair with its "not".
    const bool is_not = word == "not" && w.prev_is("is");
    w.prev = Prev::kWord;
    w.prev_word = is_not ? "is not" : word;
  } else {
    w.has_value = true;
    w.expecting = false;
    w.set_prev_none();
  }
  w.angle = 0;
  return std::nullopt;
}

// Walks the clauses of one statement from `pos`; the issue message, or none.
std::optional<std::string_view> walk_clauses(Walk& w, std::size_t pos) {
  const auto l = w.l;
  while (pos < l.size()) {
    const char c = l[pos];
    if (const auto n = space_len_at(l, pos)) {
      pos += n;
      continue;
    }
    // The order of the steps matters: the inside of a TYPE's angle brackets must be consumed
    // before words are looked at, and a regex must be tried before the operator step takes its
    // slash.
    if (const auto step = take_quote_or_bracket(w, pos); step.issue || step.taken) {
      if (step.issue) return step.issue;
      continue;
    }
    const bool in_assert = w.clause == "assert";
    if (const auto step = take_regex_or_refuse(w, pos, in_assert); step.issue || step.taken) {
      if (step.issue) return step.issue;
      continue;
    }
    if (is_word_char(c)) {
      if (auto issue = take_word(w, pos, in_assert)) return issue;
      continue;
    }
    if (const auto n = operator_len_at(l, pos)) {
      w.expecting = true;
      w.angle = 0;
      w.prev = (c == '$' || c == '.' || c == ':' || c == '@') ? Prev::kPath : Prev::kOperator;
      w.prev_word.clear();
      pos += n;
      continue;
    }
    const std::size_t n = char_len(l, pos);
    // A character no step above knows is refused here unless it is a non-ASCII letter or digit. In
    // other clauses, or inside brackets, it counts as an operand.
    if (in_assert && w.depth == 0) {
      const auto cp = code_point_at(l, pos);
      if (cp < 0x80 || !detail::is_unicode_alnum(cp)) return kUnsupported;
    }
    w.has_value = true;
    w.expecting = false;
    w.set_prev_none();
    pos += n;
  }
  if (w.depth > 0 || w.angle > 0) return "unbalanced field clause expression";
  if (w.if_open && !w.if_braced) return kUnsupported;
  if (!w.clause.empty() && !w.has_value) return "FIELD clause is missing its value";
  // The last clause has no keyword after it to record it, so that happens here. A statement
  // without any clause passes with neither text set.
  if (!w.clause.empty()) w.record(l.size());
  return std::nullopt;
}

}  // namespace

bool is_word_operator(std::string_view word) { return listed(kWordOperators, word); }
bool is_statement_keyword(std::string_view word) { return listed(kStatementKeywords, word); }

bool is_field_path(std::string_view text) {
  std::size_t from = 0;
  bool first = true;
  for (;;) {
    const auto dot = text.find('.', from);
    const auto segment = text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    // A star may be any segment but the first: tags.* can pass, *.name cannot.
    if (!(schema_guard::is_bare_identifier(segment) || (!first && segment == "*"))) return false;
    if (dot == std::string_view::npos) return true;
    first = false;
    from = dot + 1;
  }
}

bool regex_may_start_before(std::string_view text, std::size_t pos) {
  // A position past the end or inside a multi-byte character can start no literal.
  if (pos > text.size() || kavro::text::char_start_at_or_after(text, pos) != pos) return false;
  auto before = text.substr(0, pos);
  // Trim trailing Unicode white space.
  for (;;) {
    std::size_t start = before.size();
    if (start == 0) break;
    const std::size_t p = kavro::text::char_start_at_or_before(before, start - 1);
    // Steps back one whole character at a time and stops at the first that is not white space.
    if (space_len_at(before, p) != start - p) break;
    before = before.substr(0, p);
  }
  if (before.empty()) return true;
  // What comes before decides. In "$value = /a/" the '=' allows a literal; in "$n / 2" the word
  // "n" is no operator, so the slash divides. After a closing bracket the word is empty and
  // matches nothing.
  if (std::string_view("!%&(*+,-:<=>?[^{|~").find(before.back()) != std::string_view::npos) return true;
  std::size_t start = before.size();
  while (start > 0 && is_word_char(before[start - 1])) --start;
  const auto word = ascii_lower(before.substr(start));
  return is_word_operator(word) || word == "assert";
}

std::optional<std::size_t> regex_literal_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '/') return std::nullopt;
  std::size_t i = pos + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') return std::nullopt;
    // Skips the escaped character whole, so an escaped slash does not end the literal: for /a\/b/
    // at position 0 the result is 6, one past the last slash.
    if (c == '\\') {
      i += 1;
      if (i < text.size()) i += char_len(text, i);
      continue;
    }
    if (c == '/') return i + 1;
    i += char_len(text, i);
  }
  return std::nullopt;
}

DefineFieldScan scan_define_field_clauses(std::string_view text) {
  DefineFieldScan scan;
  const std::string blanked = schema_guard::blank_strings_and_comments(text);
  const std::string working = normalise_headers(blanked);
  for (const auto& span : schema_guard::keyword_statement_spans(working, "define field")) {
    const auto s = text.substr(span.start, span.end - span.start);
    const auto b = std::string_view(working).substr(span.start, span.end - span.start);
    // The Walk below keeps a view of this string, so it must live as long as the loop body.
    const std::string lower = ascii_lower(b);
    const auto issue = [&](std::string table, std::string field, std::string_view message) {
      scan.issues.push_back({std::move(table), std::move(field), std::string(message)});
    };

    std::size_t pos = 12;  // "define field"
    auto name = read_header_token(b, s, pos);
    if (keyword_token(name, "if")) {
      const auto no = read_header_token(b, s, pos);
      const auto exists = read_header_token(b, s, pos);
      // An IF without NOT EXISTS after it leaves the name empty, which becomes the header issue
      // below.
      name =
          (keyword_token(no, "not") && keyword_token(exists, "exists")) ? read_header_token(b, s, pos) : std::nullopt;
    } else if (keyword_token(name, "overwrite")) {
      name = read_header_token(b, s, pos);
    }
    const auto on = name ? read_header_token(b, s, pos) : std::nullopt;
    auto table = keyword_token(on, "on") ? read_header_token(b, s, pos) : std::nullopt;
    // TABLE is optional after ON; in backticks it is the table's own name.
    if (keyword_token(table, "table")) table = read_header_token(b, s, pos);
    if (!name || !table) {
      issue("(unparsed)", "(unparsed)", kHeaderIssue);
      continue;
    }

    std::string field = name->text;
    if (!name->quoted) {
      // tags[*] becomes tags.*, so both spellings give one field path. The rewrite is kept only if
      // it is a valid path; otherwise the issue shows the name as written.
      auto starred = replace_all(field, "[*]", ".*");
      if (is_field_path(starred)) field = std::move(starred);
    }
    const bool field_ok = name->quoted ? schema_guard::is_bare_identifier(field) : is_field_path(field);
    if (!schema_guard::is_bare_identifier(table->text) || !field_ok) {
      issue(table->text, field, kPathIssue);
      continue;
    }

    Walk w{.s = s, .b = b, .l = lower};
    // A problem costs only this statement its definition; the loop goes on with the next one.
    if (auto problem = walk_clauses(w, pos)) {
      issue(table->text, field, *problem);
      continue;
    }
    scan.definitions.push_back({table->text, field, std::move(w.type_clause), std::move(w.assert_clause)});
  }
  return scan;
}

}  // namespace kavro::schema_apply
