#pragma once
// Heads of SurrealQL definition statements: the verb (DEFINE, ALTER, REMOVE),
// kind, name, ON target and OVERWRITE flag, and nothing of the rest. A
// statement that starts with a verb but whose head cannot be read is never
// dropped: it comes back unparsed, whole, so fail-closed callers refuse it.

#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema_guard/surql_scan.hpp"

namespace kavro::schema_guard {

enum class DdlVerb { kDefine, kAlter, kRemove };

[[nodiscard]] std::string_view verb_word(DdlVerb verb);  // "DEFINE", "ALTER", "REMOVE"

struct DdlHead {
  DdlVerb verb = DdlVerb::kDefine;
  bool parsed = false;
  // Parsed heads.
  std::string kind;                  // ASCII-lowercased kind word: "table", "field" …
  std::string name;                  // quoting removed, case kept
  std::optional<std::string> table;  // FIELD/EVENT/INDEX: the table; USER/ACCESS: the ON target
  bool overwrite = false;
  // Unparsed heads: the whole statement, comment-free and trimmed.
  std::string statement;

  friend bool operator==(const DdlHead&, const DdlHead&) = default;
};

struct DdlDefinition {
  std::string kind;
  std::string name;
  std::optional<std::string> table;
  std::string statement;  // comment-free, trimmed, without its ';'
  friend bool operator==(const DdlDefinition&, const DdlDefinition&) = default;
};

// Variables bound by the LET statements read so far in one source.
using LetBindings = std::map<std::string, std::optional<std::string>, std::less<>>;

// One head per DEFINE, ALTER or REMOVE statement at the top level, in order.
[[nodiscard]] std::vector<DdlHead> parse_ddl_heads(std::string_view source);

// The parsed DEFINE heads with their statements; a later definition of the
// same (kind, name, table) replaces the text of the earlier one in its place.
[[nodiscard]] std::vector<DdlDefinition> ddl_definitions_with_statements(std::string_view source);

// The head of one statement, or none when it does not begin with a verb.
[[nodiscard]] std::optional<DdlHead> parse_ddl_statement(std::string_view statement, const LetBindings& lets);

// Records the binding when `statement` is a LET of a variable; false when it
// is not such a statement.
bool parse_let_binding(std::string_view statement, LetBindings& lets);

// Statements of a comment-free text: cut at ';' outside quotes and braces,
// trimmed, empty ones dropped. Ranges index the given text.
[[nodiscard]] std::vector<ByteRange> split_ddl_statement_ranges(std::string_view text);
[[nodiscard]] std::vector<std::string> split_ddl_statements(std::string_view text);

// The identity (kind, name, table) of a parsed head.
struct DdlIdentity {
  std::string kind;
  std::string name;
  std::optional<std::string> table;
  friend auto operator<=>(const DdlIdentity&, const DdlIdentity&) = default;
};
[[nodiscard]] DdlIdentity identity_of(const DdlHead& head);

}  // namespace kavro::schema_guard
