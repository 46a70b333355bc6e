// The query tool's reading of its text: which INFO requests it answers
// itself, and how failure texts become explained codes.

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "query/info_request.hpp"
#include "query/query_failure.hpp"

namespace kavro::query {
namespace {

// Reduces the variant to a short tag so the table can hold plain strings. The table name is part
// of the tag, which checks the class and the extracted name at once.
std::string class_of(std::string_view sql) {
  const auto request = classify_info_request(sql);
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        // The branches are tested at compile time for each alternative. An alternative added to
        // the variant needs a branch here, or the lambda would end without returning a value.
        if constexpr (std::is_same_v<C, NotInfo>) return "not";
        if constexpr (std::is_same_v<C, DatabaseInfo>) return "db";
        if constexpr (std::is_same_v<C, TableInfo>) return "table:" + c.name;
        if constexpr (std::is_same_v<C, UnsupportedInfo>) return "unsupported";
        if constexpr (std::is_same_v<C, MixedInfo>) return "mixed";
      },
      request);
}

TEST(InfoRequest, ClassOfTheWholeText) {
  struct Case {
    std::string sql;
    std::string want;
  };
  // Keywords match in any case, but the table name keeps its own, as "Person" shows. Empty
  // statements and comments after the request do not count. A second statement, a further clause
  // or an INFO inside parentheses makes the text mixed, while INFO inside a string or comment is
  // not a request. A quoted name must be a plain identifier, so `per-son` is unsupported.
  const Case cases[] = {
      {"INFO FOR DB;", "db"},
      {"info for database", "db"},
      {"INFO FOR DB;;  ; -- nothing else", "db"},
      {"INFO FOR TABLE person", "table:person"},
      {"info for table Person;", "table:Person"},
      {"INFO FOR TABLE `person`", "table:person"},
      {"INFO FOR TABLE \u27E8person\u27E9;", "table:person"},
      {"INFO FOR TABLE /* which */ person", "table:person"},
      {"INFO FOR TABLE `per-son`", "unsupported"},
      {"INFO FOR TABLE `per son`", "unsupported"},
      {"INFO FOR NS", "unsupported"},
      {"INFO FOR ROOT;", "unsupported"},
      {"INFO FOR USER alice", "mixed"},
      {"INFO FOR TABLE person STRUCTURE", "mixed"},
      {"INFO FOR DB; SELECT * FROM person;", "mixed"},
      {"INFO FOR DB; INFO FOR TABLE person;", "mixed"},
      {"INFO FOR DB; INFO FOR DB", "mixed"},
      {"SELECT * FROM person", "not"},
      {"SELECT * FROM person WHERE note = 'INFO FOR DB'; -- INFO FOR DB", "not"},
      {"RETURN (INFO FOR DB)", "mixed"},
  };
  for (const auto& c : cases) EXPECT_EQ(class_of(c.sql), c.want) << c.sql;
}

TEST(InfoRequest, QuotedTableNames) {
  // A name comes back only if it was quoted, is a plain identifier and ends the text, comments
  // aside. So unquoted person gives nothing, and neither does `a` followed by x.
  EXPECT_EQ(quoted_info_table_name("info FOR table `note_2`"), "note_2");
  EXPECT_EQ(quoted_info_table_name("INFO FOR TABLE \u27E8_x\u27E9 -- c"), "_x");
  EXPECT_EQ(quoted_info_table_name("INFO FOR TABLE ``"), std::nullopt);
  EXPECT_EQ(quoted_info_table_name("INFO FOR TABLE `9lives`"), std::nullopt);
  EXPECT_EQ(quoted_info_table_name("INFO FOR TABLE person"), std::nullopt);
  EXPECT_EQ(quoted_info_table_name("INFO FOR TABLE `a` x"), std::nullopt);
  // A plain identifier may have 128 characters and no more.
  EXPECT_TRUE(is_plain_identifier(std::string(128, 'a')));
  EXPECT_FALSE(is_plain_identifier(std::string(129, 'a')));
}

TEST(QueryFailure, RulesInOrder) {
  constexpr std::string_view kPermissionDenied =
      "query_permission_denied: the admitted record principal lacks permission for this operation.";
  struct Case {
    std::string sql;
    std::string failure;
    std::string want_prefix;
  };
  // Several failures fit two rules, and the rows pin which one wins. "Failed to check permission;
  // no such field exists" is a permission failure, not an unknown field, and a parse error that
  // mentions "statement using value" stays a syntax error. The DDL hint depends on the query: the
  // word define inside a string does not bring it. "Expected int" without the backticks and "but
  // found" matches no rule.
  const Case cases[] = {
      {"define param $x VALUE 1", "Not enough permissions to perform this action",
       "Not enough permissions to perform this action\n\nDDL is gated for this MCP principal."},
      {"SELECT 'define' FROM x", "Not enough permissions to perform this action", std::string(kPermissionDenied)},
      {"SELECT * FROM x", "Failed to check permission; no such field exists",
       "query_permission_evaluation_failed: the module's native permission rule"},
      {"SELECT * FROM x", "The table 'x' does not exist", "query_table_unavailable: the target table"},
      {"SELECT * FROM x", "Found 'y' but no such field exists", "query_unknown_field: "},
      {"UPDATE 'user:a' SET n = 1", "Cannot execute UPDATE statement using value: 'user:a'",
       "query_invalid_record_target: Cannot execute UPDATE statement using value: 'user:a'\n\nSurrealQL record "
       "targets"},
      {"SELEC", "Parse error: Unexpected token statement using value: 'x'", "query_syntax_error: Parse error"},
      {"x", "Couldn't coerce value", "query_type_mismatch: Couldn't coerce value\n\nType mismatch"},
      {"x", "Expected `int` but found", "query_type_mismatch: "},
      {"x", "Expected int", "Expected int"},
      {"x", "Found 3 for field `n` but field must conform to: $value > 5", "query_assertion_failed: "},
      {"x", "something else", "something else"},
  };
  for (const auto& c : cases) {
    // Comparing the start leaves the wording of the advice free to change where a row does not
    // spell it out.
    EXPECT_TRUE(explain_query_failure(c.sql, c.failure).starts_with(c.want_prefix))
        << c.failure << "\n got: " << explain_query_failure(c.sql, c.failure);
  }
  // Full equality is needed here, since a prefix check would also accept advice added to an
  // unknown failure.
  EXPECT_EQ(explain_query_failure("x", "something else"), "something else");
  EXPECT_TRUE(explain_query_failure("x", "Couldn't coerce value").ends_with("before retrying."));
}

}  // namespace
}  // namespace kavro::query
