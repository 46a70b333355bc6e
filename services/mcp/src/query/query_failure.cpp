/*
 * Matches a failure text against known fragments of database messages, from top to bottom, and
 * answers with the first that fits. The order is therefore part of the behaviour: a message may
 * hold several fragments, and moving a test changes which code the caller sees. The statement text
 * is consulted for one case only, telling a refused DEFINE from any other lack of permission. Some
 * answers replace the database's message, while those made by advised keep it and add advice
 * below.
 */
#include "query/query_failure.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "schema_guard/surql_lexer.hpp"

namespace kavro::query {
namespace {

constexpr std::string_view kDdlAdvice =
    "DDL is gated for this MCP principal. Author reviewed `.surql` under `database/schema/`, then a module "
    "administrator applies them with the published apply_schema tool through use_tool. query does not apply schema.";
constexpr std::string_view kRecordTargetAdvice =
    "SurrealQL record targets are not quoted strings. Write record ids unquoted (`UPDATE user:abc SET ...`, not "
    "`UPDATE 'user:abc' SET ...`) or construct them with `type::record('user', $id)` when the id is dynamic.";
constexpr std::string_view kSyntaxAdvice =
    "SurrealQL syntax error. Check quoting/escaping \u2014 literal `<`, `>`, `;` inside a value must stay INSIDE the "
    "string quotes \u2014 and that this is one complete statement. Prefer a module file tool for repo reads.";
constexpr std::string_view kTypeAdvice =
    "Type mismatch on a field or function argument. Cast to the expected type (e.g. `<int>$x`, a `set` not an "
    "array) and write record ids UNQUOTED (`user:abc`, not `'user:abc'`). Check the field/function signature in "
    "`database/schema/` before retrying.";
constexpr std::string_view kAssertAdvice =
    "A field ASSERT rejected the value. Read the field's ASSERT in `database/schema/` and supply a conforming value. "
    "Computed/maintained fields (e.g. `body_len`) are set by the system \u2014 don't write them directly.";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The first test looks for the lower-case fragment and spares other failures the upper-case copy.
// The second needs one of the six verbs directly before it, in any case: `Cannot execute UPDATE
// statement using value: 'user:abc'` matches, and the same message with SELECT does not.
bool names_record_target_value(std::string_view failure) {
  if (!contains(failure, " statement using value: '")) return false;
  const auto upper = ascii_upper(failure);
  constexpr std::array<std::string_view, 6> kKinds = {"CREATE", "DELETE", "INSERT", "RELATE", "UPDATE", "UPSERT"};
  return std::any_of(kKinds.begin(), kKinds.end(), [&](std::string_view kind) {
    return contains(upper, fmt::format("CANNOT EXECUTE {} STATEMENT USING VALUE: '", kind));
  });
}

// The code brings its own colon and space, so an empty code leaves the failure text at the very
// start.
std::string advised(std::string_view code, std::string_view failure, std::string_view advice) {
  return fmt::format("{}{}\n\n{}", code, failure, advice);
}

}  // namespace

std::string explain_query_failure(std::string_view sql, std::string_view failure) {
  // Without a DEFINE word this case is left open and the search goes on; the same fragment is
  // tested again further down, after the more specific messages have had their turn.
  if (contains(failure, "Not enough permissions")) {
    const auto words = schema_guard::surql_words(sql);
    if (std::find(words.begin(), words.end(), "DEFINE") != words.end()) return advised("", failure, kDdlAdvice);
  }
  if (contains(failure, "Failed to check permission")) {
    // The database's own message is left out of this answer, as it is for the unavailable table,
    // the unknown field and the denied permission.
    return "query_permission_evaluation_failed: the module's native permission rule could not be evaluated. Report "
           "this to the module administrator; changing the query's value types will not repair the rule.";
  }
  if (contains(failure, "The table") && contains(failure, "does not exist")) {
    return "query_table_unavailable: the target table is not defined or available to this session. query cannot "
           "create schema; use an existing module tool or ask the module administrator to apply authored schema with "
           "apply_schema.";
  }
  if (contains(failure, "no such field exists")) {
    return "query_unknown_field: the statement names a field not declared by this schemafull table. Use its "
           "declared fields or a module tool; query does not install schema.";
  }
  if (contains(failure, "Not enough permissions")) {
    return "query_permission_denied: the admitted record principal lacks permission for this operation.";
  }
  if (names_record_target_value(failure)) return advised("query_invalid_record_target: ", failure, kRecordTargetAdvice);
  // Tested before the type mismatch, because that test also accepts the broad fragment "Expected
  // `"; a message holding both is reported as a syntax error.
  if (contains(failure, "Parse error")) return advised("query_syntax_error: ", failure, kSyntaxAdvice);
  if (contains(failure, "coerce") || contains(failure, "Expected `")) {
    return advised("query_type_mismatch: ", failure, kTypeAdvice);
  }
  if (contains(failure, "must conform to")) return advised("query_assertion_failed: ", failure, kAssertAdvice);
  return std::string(failure);
}

}  // namespace kavro::query
