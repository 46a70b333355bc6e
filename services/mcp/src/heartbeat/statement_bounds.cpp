#include "heartbeat/statement_bounds.hpp"

#include <array>
#include <vector>

#include "heartbeat/duration_text.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::heartbeat {
namespace {

namespace sg = schema_guard;

constexpr std::array<std::string_view, 8> kBoundedWords{"select", "create", "update", "delete",
                                                       "insert", "upsert", "relate", "rebuild"};
constexpr std::string_view kReturn = "return";

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Statements end at semicolons of code outside brackets: the lexer already
// keeps those inside strings, identifiers, regexes and comments, and a block
// (IF, FOR, a transaction's braces) stays one statement instead of being cut
// into pieces that cannot parse.
std::vector<std::string_view> split_top_level(std::string_view sql) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  int depth = 0;
  for (const auto& span : sg::surql_spans(sql)) {
    if (span.kind != sg::SpanKind::kCode) continue;
    for (std::size_t i = span.start; i < span.end; ++i) {
      const char c = sql[i];
      if (c == '{' || c == '(' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ')' || c == ']') && depth > 0) {
        --depth;
      } else if (c == ';' && depth == 0) {
        out.push_back(sql.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  out.push_back(sql.substr(start));
  return out;
}

std::string first_word(std::string_view statement) {
  std::size_t n = 0;
  while (n < statement.size() && is_word_char(statement[n])) ++n;
  return text::ascii_lower(statement.substr(0, n));
}

bool is_bounded(std::string_view word) {
  for (const auto w : kBoundedWords) {
    if (w == word) return true;
  }
  return false;
}

std::string bound_one(std::string_view statement, std::string_view timeout) {
  const auto word = first_word(statement);
  if (word == kReturn) {
    auto expression = text::trim_unicode(statement.substr(kReturn.size()));
    std::string out = "SELECT VALUE (";
    out += expression.empty() ? std::string_view("NONE") : expression;
    out += ") FROM ONLY [0]\nTIMEOUT ";
    out += timeout;
    return out;
  }
  std::string out(statement);
  if (is_bounded(word)) {
    out += "\nTIMEOUT ";
    out += timeout;
  }
  return out;
}

}  // namespace

std::string bound_heartbeat_statements(std::string_view sql, std::string_view timeout) {
  const auto bound = normalize_duration_text(timeout);
  std::string out;
  for (const auto piece : split_top_level(sql)) {
    // Comments go before anything is appended, so a trailing comment of any
    // kind can never swallow the TIMEOUT clause or the statement after it.
    const auto code = sg::strip_surql_comments_spaced(piece);
    const auto statement = text::trim_unicode(code);
    if (statement.empty()) continue;
    if (!out.empty()) out += ";\n";
    out += bound_one(statement, bound);
  }
  return out;
}

}  // namespace kavro::heartbeat
