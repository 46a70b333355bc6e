#pragma once
// The DEFINE FIELD clause scanner: finds every DEFINE FIELD of a SurrealQL
// text, reads its field path and table, and walks its clauses far enough to
// prove where each top-level clause begins and ends, recording the TYPE and
// ASSERT texts. A statement it cannot prove becomes an issue with a fixed
// message, never a guess. Used on schema files and on the definitions the
// engine renders in INFO FOR TABLE alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::schema_apply {

struct DefineFieldClauses {
  std::string table;                         // backticks removed
  std::string field;                         // backticks removed; an unquoted "[*]" written ".*"
  std::optional<std::string> type_clause;    // comments removed, trimmed
  std::optional<std::string> assert_clause;  // likewise
  friend bool operator==(const DefineFieldClauses&, const DefineFieldClauses&) = default;
};

struct FieldClauseIssue {
  std::string table;  // "(unparsed)" when the header could not be read
  std::string field;
  std::string message;
  friend bool operator==(const FieldClauseIssue&, const FieldClauseIssue&) = default;
};

struct DefineFieldScan {
  std::vector<DefineFieldClauses> definitions;
  std::vector<FieldClauseIssue> issues;
};

[[nodiscard]] DefineFieldScan scan_define_field_clauses(std::string_view text);

// Whether a "/" at `pos` may open a regex literal, judged by what stands
// before it (an operator character, an operator word, ASSERT, or nothing).
[[nodiscard]] bool regex_may_start_before(std::string_view text, std::size_t pos);

// Just past the closing "/" of a regex literal opening at `pos`; none when
// the line or the text ends first.
[[nodiscard]] std::optional<std::size_t> regex_literal_end(std::string_view text, std::size_t pos);

// A "."-separated path: a bare identifier, then bare identifiers or "*".
[[nodiscard]] bool is_field_path(std::string_view text);

[[nodiscard]] bool is_word_operator(std::string_view word);
[[nodiscard]] bool is_statement_keyword(std::string_view word);

}  // namespace kavro::schema_apply
