#include "heartbeat/statement_bounds.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "heartbeat/duration_text.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::heartbeat {
namespace {

namespace sg = schema_guard;

// Statements kept as they are: they only steer the query's transaction or
// scope and take no time of their own, and a block cannot hold them.
constexpr std::array<std::string_view, 5> kKeptWords{"begin", "commit", "cancel", "use", "option"};
constexpr std::string_view kLet = "let";
constexpr std::string_view kReturn = "return";

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char closer_of(char c) { return c == '{' ? '}' : c == '(' ? ')' : ']'; }

// Statements end at semicolons of code outside brackets: the lexer already
// keeps those inside strings, identifiers, regexes and comments, and a block
// (IF, FOR, a transaction's braces) stays one statement instead of being cut
// into pieces that cannot parse. None when a bracket closes what it did not
// open or stays open: the statement's own brackets could then close the
// wrapper that bounds it.
std::optional<std::vector<std::string_view>> split_top_level(std::string_view sql) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::string open;
  for (const auto& span : sg::surql_spans(sql)) {
    if (span.kind != sg::SpanKind::kCode) continue;
    for (std::size_t i = span.start; i < span.end; ++i) {
      const char c = sql[i];
      if (c == '{' || c == '(' || c == '[') {
        open.push_back(closer_of(c));
      } else if (c == '}' || c == ')' || c == ']') {
        if (open.empty() || open.back() != c) return std::nullopt;
        open.pop_back();
      } else if (c == ';' && open.empty()) {
        out.push_back(sql.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  if (!open.empty()) return std::nullopt;
  out.push_back(sql.substr(start));
  return out;
}

std::string first_word(std::string_view statement) {
  std::size_t n = 0;
  while (n < statement.size() && is_word_char(statement[n])) ++n;
  return text::ascii_lower(statement.substr(0, n));
}

bool is_kept(std::string_view word) {
  return std::find(kKeptWords.begin(), kKeptWords.end(), word) != kKeptWords.end();
}

// A select over one element runs its projection once, under the statement
// timeout that the database enforces on everything the projection evaluates
// (loops, calls, sleeps, nested statements). FROM ONLY cannot be used: the
// engine refuses it inside a LET's value. The statement and the clause keep
// lines of their own: a parse error quotes the line it is on, and one that
// quoted the word TIMEOUT would be recorded as a time-out.
std::string bounded(std::string_view code, std::string_view timeout) {
  std::string out = "(SELECT VALUE {\n";
  out += code;
  out += "\n} FROM [0]\nTIMEOUT ";
  out += timeout;
  out += ")[0]";
  return out;
}

// The offset of the '=' that ends a LET's head ("LET $name" or "LET $name:
// type"), or none.
std::optional<std::size_t> let_assignment(std::string_view statement) {
  for (const auto& span : sg::surql_spans(statement)) {
    if (span.kind != sg::SpanKind::kCode) continue;
    const auto at = statement.substr(span.start, span.end - span.start).find('=');
    if (at != std::string_view::npos) return span.start + at;
  }
  return std::nullopt;
}

std::string bound_one(std::string_view statement, std::string_view timeout) {
  const auto word = first_word(statement);
  if (is_kept(word)) return std::string(statement);
  if (word == kReturn && text::trim_unicode(statement.substr(kReturn.size())).empty()) {
    return bounded("NONE", timeout);
  }
  if (word == kLet) {
    if (const auto eq = let_assignment(statement)) {
      const auto value = text::trim_unicode(statement.substr(*eq + 1));
      if (!value.empty()) {
        std::string out(text::trim_unicode(statement.substr(0, *eq)));
        out += " = ";
        out += bounded(value, timeout);
        return out;
      }
    }
  }
  return bounded(statement, timeout);
}

}  // namespace

std::string bound_heartbeat_statements(std::string_view sql, std::string_view timeout) {
  const auto bound = normalize_duration_text(timeout);
  const auto pieces = split_top_level(sql);
  if (!pieces) return "THROW \"" + std::string(kUnbalancedStatements) + "\"";
  std::string out;
  for (const auto piece : *pieces) {
    // Comments go before anything is wrapped, so a trailing comment of any
    // kind can never swallow the wrapper's end or the statement after it.
    const auto code = sg::strip_surql_comments_spaced(piece);
    const auto statement = text::trim_unicode(code);
    if (statement.empty()) continue;
    if (!out.empty()) out += ";\n";
    out += bound_one(statement, bound);
  }
  return out;
}

}  // namespace kavro::heartbeat
