#pragma once
// Scanners over SurrealQL text built beside the lexer: keyword statement
// ranges, whole words, bare identifiers, union types, the schema-sync tool's
// dry-run file list and the target of a DEFINE FIELD head. Pure; none fails.
// They do not skip strings or comments themselves: pass the output of
// blank_strings_and_comments() where that matters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::schema_guard {

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Ranges from each occurrence of `keyword` (given in lower case; the text is
// lowercased, not the keyword) to the next ';' at bracket depth 0 or less, the
// ';' excluded. Occurrences inside an earlier range are not reported.
[[nodiscard]] std::vector<ByteRange> keyword_statement_spans(std::string_view text, std::string_view keyword);

// First occurrence of `word` (case-sensitive) not glued to a word character on
// either side nor preceded by '$'.
[[nodiscard]] std::optional<std::size_t> find_whole_word(std::string_view text, std::string_view word);

// Non-empty, starts with a-z or '_', ASCII word characters only.
[[nodiscard]] bool is_bare_identifier(std::string_view text);

// Alternatives of a union type split at '|' outside (), <> and []; not trimmed.
[[nodiscard]] std::vector<std::string> split_union_type(std::string_view type);

// The file names the schema-sync tool's dry run says it "would apply".
[[nodiscard]] std::vector<std::string> dry_run_would_apply_files(std::string_view output);

struct FieldTarget {
  std::string table;
  std::string field;
  friend bool operator==(const FieldTarget&, const FieldTarget&) = default;
};

// (table, field) of the first DEFINE FIELD head in the statement, as written.
[[nodiscard]] std::optional<FieldTarget> define_field_target(std::string_view statement);

}  // namespace kavro::schema_guard
