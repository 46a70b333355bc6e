/*
 * Turns hand-written SurrealDB answer bodies into results or errors and pins the exact text, error
 * kind and refusal flag that come out. One helper writes a single statement object; the tests join
 * such objects into a JSON array, or put the array inside an RPC object. A body then goes either
 * to a decode function with its HTTP status and an index, or inside a QueryAnswer to a take
 * function that hands back JSON values. The index is the place of the caller's first statement;
 * what stands before it is binding statements, whose failure fails the answer. The tests share no
 * state and need no database.
 */
#include "db/response_decoder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/statement_outcomes.hpp"
#include "json/writer.hpp"

namespace kavro::db {
namespace {

using error::LibError;

// Folds success and failure into one string so that a table row can hold either. "<ok>" says
// nothing about the decoded values, which the tests of the take functions compare instead.
std::string err_text(const std::expected<std::vector<SqlStatement>, LibError>& r) {
  return r.has_value() ? std::string("<ok>") : r.error().text();
}

// The result is spliced in as raw JSON, so a text must bring its own quotes: stmt("ERR", "\"x\"")
// gives {"status":"ERR","result":"x","time":"1ms"}. The extra fields go in just before the closing
// brace and therefore have to start with a comma.
std::string stmt(std::string_view status, std::string_view result, std::string_view extra = "") {
  return "{\"status\":\"" + std::string(status) + "\",\"result\":" + std::string(result) + ",\"time\":\"1ms\"" +
         std::string(extra) + "}";
}

TEST(ResponseDecoder, SqlAnswers) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    // Index that must exist in the answer: two statements have indexes 0 and 1, so 2 is refused.
    // An empty array has a text of its own, even at offset 0.
    std::size_t offset;
    std::string want;  // error display, or "<ok>"
  };
  // The inner quotes belong to the value, because an error text shows the statement's result as
  // JSON. A statement with this text was skipped, not at fault, so the decoder looks through the
  // later ones for a cause and says so when it finds none.
  const std::string failed = "\"The query was not executed due to a failed transaction\"";
  // The status word is compared whole but without regard to case: "Ok" passes, while "okay" and
  // "OK " fail. The HTTP status is judged before the body is parsed, which is why "oops" under 500
  // gives an HTTP error and not a JSON one. In the "cause" row the first skipped statement is
  // reported, and the text of "real error x" follows without its quotes.
  const Case cases[] = {
      {"empty", 200, "[]", 0, "database: SurrealDB returned no statement results"},
      {"ok in any case", 200, "[" + stmt("OK", "1") + "," + stmt("ok", "2") + "," + stmt("Ok", "3") + "]", 0, "<ok>"},
      {"okay fails", 200, "[" + stmt("okay", "\"x\"") + "]", 0, "database: SurrealDB query error: \"x\""},
      {"OK space fails", 200, "[" + stmt("OK ", "\"x\"") + "]", 0, "database: SurrealDB query error: \"x\""},
      {"offset past end", 200, "[" + stmt("OK", "1") + "," + stmt("OK", "2") + "]", 2,
       "database: SurrealDB returned 2 statement results; expected index 2"},
      {"number result", 200, "[" + stmt("ERR", "42") + "]", 0, "database: SurrealDB query error: 42"},
      {"500", 500, "oops", 0, "database: SurrealDB HTTP 500 Internal Server Error: oops"},
      {"401", 401, "no", 0, "database: SurrealDB HTTP 401 Unauthorized: no"},
      {"unknown status", 599, "x", 0, "database: SurrealDB HTTP 599 <unknown status code>: x"},
      {"not json", 200, "[", 0, "<json>"},
      {"trailing", 200, "[] x", 0, "<json>"},
      {"no status", 200, "[{\"result\":1}]", 0, "json: missing field `status` at line 1 column 2"},
      {"NONE result left out", 200, "[{\"status\":\"OK\",\"time\":\"1ms\"}]", 0, "<ok>"},
      {"cause", 200,
       "[" + stmt("OK", "1") + "," + stmt("ERR", failed) + "," + stmt("ERR", "\"real error x\"") + "," +
           stmt("ERR", failed) + "]",
       0, "database: SurrealDB query error: " + failed + "\nCaused by: real error x"},
      {"no cause", 200, "[" + stmt("OK", "1") + "," + stmt("ERR", failed) + "," + stmt("ERR", failed) + "]", 0,
       "database: SurrealDB query error: " + failed +
           "\nThe database returned no separate cause for this failed transaction."},
      {"failed last", 200, "[" + stmt("ERR", failed) + "]", 0,
       "database: SurrealDB query error: " + failed +
           "\nThe database returned no separate cause for this failed transaction."},
      {"number cause", 200, "[" + stmt("ERR", failed) + "," + stmt("ERR", "42") + "]", 0,
       "database: SurrealDB query error: " + failed + "\nCaused by: 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_sql_statements(c.status, c.body, c.offset);
    // A marker, not a text: such a row checks only the error kind and leaves the parser's wording
    // open. The "no status" row is a JSON error too, but it pins its whole text through the other
    // branch.
    if (c.want == "<json>") {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), LibError::Kind::kJson);
    } else {
      EXPECT_EQ(err_text(r), c.want);
    }
    // Only a statement the database ran and refused is known as such; a
    // status, a count or an unreadable answer leaves the outcome unknown.
    if (!r) {
      // The expected flag is derived from the wanted text instead of a column of its own. "okay
      // fails" and "cause" carry the prefix and count as refusals; the HTTP, index and "<json>"
      // rows do not. A new row with that prefix is thus expected to be a refusal as well.
      EXPECT_EQ(r.error().is_statement_refusal(), c.want.starts_with("database: SurrealDB query error: "));
    }
  }
}

TEST(ResponseDecoder, LongCauseIsCutAtCharacters) {
  std::string cause;
  for (int i = 0; i < 300; ++i) cause += "\xc3\xa9";  // 300 characters, 600 bytes
  // "Cannot COMMIT: x" is another text that only reports a failed transaction, so the decoder goes
  // on to the next failed statement for the cause.
  const std::string body = "[" + stmt("ERR", "\"Cannot COMMIT: x\"") + "," + stmt("ERR", "\"" + cause + "\"") + "]";
  auto r = decode_sql_statements(200, body, 0);
  ASSERT_FALSE(r.has_value());
  std::string shown;
  // 240 characters are kept, here 480 bytes, and the dots come on top. A limit counted in bytes
  // would stop after 120 of these two-byte characters, and an odd one would split a character.
  for (int i = 0; i < 240; ++i) shown += "\xc3\xa9";
  EXPECT_EQ(r.error().text(), "database: SurrealDB query error: \"Cannot COMMIT: x\"\nCaused by: " + shown + "...");
}

TEST(ResponseDecoder, TransactionConflictOnlyForOneCallerStatement) {
  const std::string conflict_extra = R"(,"kind":"Query","details":{"kind":"TransactionConflict"})";
  const std::string let = stmt("OK", "null");
  const std::string conflict = stmt("ERR", "\"conflict\"", conflict_extra);
  // Two statements with index 1 leave a single one for the caller, and only then does the conflict
  // get its own error kind.
  auto one = decode_sql_statements(200, "[" + let + "," + conflict + "]", 1);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind(), LibError::Kind::kTransactionConflict);
  EXPECT_EQ(one.error().text(), "database transaction conflict: \"conflict\"");

  // The same conflict object, but two caller statements now follow the binding one, so it is
  // reported as a plain query error.
  auto two = decode_sql_statements(200, "[" + let + "," + conflict + "," + stmt("OK", "1") + "]", 1);
  EXPECT_EQ(err_text(two), "database: SurrealDB query error: \"conflict\"");
  // Unlike the status word, the kind is matched with its case: "query" in place of "Query" is no
  // conflict.
  auto lower = decode_sql_statements(
      200,
      "[" + let + "," + stmt("ERR", "\"conflict\"", R"(,"kind":"query","details":{"kind":"TransactionConflict"})") +
          "]",
      1);
  EXPECT_EQ(err_text(lower), "database: SurrealDB query error: \"conflict\"");

  // As the engine answers a conflict it finds as the statement's
  // transaction commits: the kind says only that the statement did not run.
  const std::string at_commit =
      stmt("ERR", R"("Transaction conflict: Write conflict, retry the transaction. This transaction can be retried")",
           R"(,"kind":"Query","details":{"kind":"NotExecuted"})");
  // The details say only NotExecuted here, so it is the message that makes this a conflict.
  auto committed = decode_sql_statements(200, "[" + let + "," + at_commit + "]", 1);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), LibError::Kind::kTransactionConflict) << committed.error().text();
  // Counterpart with the same kind and details but another message. It keeps a decoder that
  // trusted NotExecuted alone from calling each skipped statement a conflict.
  const std::string not_run = stmt("ERR", R"("The query was not executed due to a failed transaction")",
                                   R"(,"kind":"Query","details":{"kind":"NotExecuted"})");
  auto other = decode_sql_statements(200, "[" + let + "," + not_run + "]", 1);
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().kind(), LibError::Kind::kTransactionConflict);
}

TEST(ResponseDecoder, RpcAnswers) {
  struct Case {
    std::string name, body, want;
    bool refused = false;  // known to have run nothing
  };
  // Doubled braces are fmt's way to write literal ones; the single {} takes the kind. For "Query"
  // the body is {"id":1,"error":{"code":-32000,"kind":"Query","message":"m"}}.
  const auto rpc_error = [](std::string_view kind) {
    return fmt::format(R"({{"id":1,"error":{{"code":-32000,"kind":"{}","message":"m"}}}})", kind);
  };
  // Only the error object is shown, without the id around it, and its keys come out sorted. The
  // "error wins" row shows the sorting: its body has message before code, the text has code first.
  const auto rpc_text = [](std::string_view kind) {
    return fmt::format(R"(database: SurrealDB RPC query error: {{"code":-32000,"kind":"{}","message":"m"}})", kind);
  };
  // An error is looked at before the result, so an empty result array beside it does not count as
  // success. A null result is treated like an absent one and the whole answer is shown, while a
  // result of another type than an array is a JSON error.
  const Case cases[] = {
      {"ok", R"({"id":"kavro-query","result":[)" + stmt("OK", "[1]") + "]}", "<ok>"},
      {"error wins", R"({"result":[],"error":{"message":"bad","code":-32000}})",
       R"(database: SurrealDB RPC query error: {"code":-32000,"message":"bad"})"},
      {"null result", R"({"result":null})", R"(database: SurrealDB RPC query response had no result: {"result":null})"},
      {"no result", R"({"id":1})", R"(database: SurrealDB RPC query response had no result: {"id":1})"},
      {"object result", R"({"result":{}})", "<json>"},
      {"not an object", "[]", "<json>"},
      // A request refused whole, as the engine refuses a text it cannot
      // parse and the front one nested past the engine's stack: nothing ran.
      {"validation", rpc_error("Validation"), rpc_text("Validation"), true},
      {"not allowed", rpc_error("NotAllowed"), rpc_text("NotAllowed"), true},
      // Whatever else went wrong, what ran is unknown.
      {"internal", rpc_error("Internal"), rpc_text("Internal")},
      {"query", rpc_error("Query"), rpc_text("Query")},
      {"serialization", rpc_error("Serialization"), rpc_text("Serialization")},
      {"kind in another case", rpc_error("validation"), rpc_text("validation")},
      {"kind not a string", R"({"error":{"code":-32000,"kind":1}})",
       R"(database: SurrealDB RPC query error: {"code":-32000,"kind":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_rpc_statements(200, c.body, 0);
    if (c.want == "<json>") {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), LibError::Kind::kJson);
    } else {
      EXPECT_EQ(err_text(r), c.want);
    }
    if (!r) {
      // The text prefix does not decide here, as it does for plain SQL answers: all the error rows
      // share it, yet only the exact kinds "Validation" and "NotAllowed" set the flag.
      EXPECT_EQ(r.error().is_statement_refusal(), c.refused);
    }
  }
}

TEST(ResponseDecoder, TakesTheCallersStatements) {
  const std::string body =
      "[" + stmt("OK", "null") + "," + stmt("OK", "[1]") + "," + stmt("OK", "{\"b\":2,\"a\":1}") + "]";
  // Index 1 steps over the leading null and yields the second statement's value alone.
  auto first = take_statement_result(QueryAnswer{body, 200, false}, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::write_sorted(*first), "[1]");
  // From index 1 to the end: two of the three results. The second has its keys in the order b, a,
  // so the comparison below goes through the sorted writer.
  auto all = take_statement_results(QueryAnswer{body, 200, false}, 1);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(json::write_sorted((*all)[1]), R"({"a":1,"b":2})");
}

// Binding statements sent inside the caller's opening BEGIN are read as
// though they came first; a failed one still fails the answer.
TEST(ResponseDecoder, BindingsInsideTheOpeningTransactionComeFirst) {
  const std::string body = "[" + stmt("OK", "\"begin\"") + "," + stmt("OK", "\"let\"") + "," + stmt("OK", "[1]") + "," +
                           stmt("OK", "\"commit\"") + "]";
  QueryAnswer answer{body, 200, false};
  // bindings_at is the position of the first binding statement and bindings their number. The
  // order begin, let, [1], commit is read as let, begin, [1], commit, so index 1 drops "let" and
  // keeps the other three.
  answer.bindings_at = 1;
  answer.bindings = 1;
  auto all = take_statement_results(answer, 1);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(json::write_sorted((*all)[0]), "\"begin\"");
  EXPECT_EQ(json::write_sorted((*all)[1]), "[1]");
  EXPECT_EQ(json::write_sorted((*all)[2]), "\"commit\"");

  QueryAnswer refused{"[" + stmt("OK", "null") + "," + stmt("ERR", "\"bad bindings\"") + "," + stmt("OK", "1") + "]",
                      200, false};
  refused.bindings_at = 1;
  refused.bindings = 1;
  // The take-each form would give a failed caller statement a slot of its own. This failure
  // belongs to a binding statement, so there is no list at all.
  auto each = take_each_statement_result(refused, 1);
  ASSERT_FALSE(each.has_value());
  EXPECT_EQ(each.error().text(), "database: SurrealDB query error: \"bad bindings\"");

  // The caller's transaction failed: its cause is told, as when the
  // bindings came before it.
  const std::string not_run = stmt("ERR", "\"The query was not executed due to a failed transaction\"");
  QueryAnswer failed{
      "[" + not_run + "," + not_run + "," + stmt("ERR", "\"An error occurred: changed\"") + "," + not_run + "]", 200,
      false};
  failed.bindings_at = 1;
  failed.bindings = 1;
  auto thrown = take_statement_results(failed, 1);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text(),
            "database: SurrealDB query error: \"The query was not executed due to a failed transaction\"\nCaused by: "
            "An error occurred: changed");
  // Here the outer call succeeds although the binding statement was skipped as well: the failure
  // lands in the group's own result. A caller has to check both levels.
  auto group = take_group_then_each(failed, 1, 1);
  ASSERT_TRUE(group.has_value()) << group.error().text();
  ASSERT_FALSE(group->group.has_value());
  EXPECT_NE(group->group.error().text().find("Caused by: An error occurred: changed"), std::string::npos);
}

// Statements that stand apart each keep their own outcome: a failed one
// (a conflict judged as if it had run alone) leaves the others' results.
TEST(ResponseDecoder, EachStatementKeepsItsOwnOutcome) {
  const std::string conflict_extra = R"(,"kind":"Query","details":{"kind":"TransactionConflict"})";
  const std::string let = stmt("OK", "null");
  const std::string body = "[" + let + "," + stmt("OK", "[1]") + "," + stmt("ERR", "\"conflict\"", conflict_extra) +
                           "," + stmt("ERR", "\"no such thing\"") + "]";
  // The index leaves three entries, in the order of the answer: a value, a conflict and a plain
  // error.
  auto each = take_each_statement_result(QueryAnswer{body, 200, false}, 1);
  ASSERT_TRUE(each.has_value()) << each.error().text();
  ASSERT_EQ(each->size(), 3u);
  ASSERT_TRUE((*each)[0].has_value());
  EXPECT_EQ(json::write_sorted(*(*each)[0]), "[1]");
  ASSERT_FALSE((*each)[1].has_value());
  EXPECT_EQ((*each)[1].error().kind(), LibError::Kind::kTransactionConflict);
  ASSERT_FALSE((*each)[2].has_value());
  EXPECT_EQ((*each)[2].error().text(), "database: SurrealDB query error: \"no such thing\"");

  struct Case {
    std::string name, body, want;
  };
  // Answers for which no list can be given, since the fault lies before the caller's statements or
  // in the shape of the body. One statement has only index 0, so index 1 is missing.
  const Case wholes[] = {
      {"failed binding statement", "[" + stmt("ERR", "\"bad bindings\"") + "," + stmt("OK", "1") + "]",
       "database: SurrealDB query error: \"bad bindings\""},
      {"no caller statement", "[" + let + "]", "database: SurrealDB returned 1 statement results; expected index 1"},
      {"not a sequence", "{}", "<json>"},
  };
  for (const auto& c : wholes) {
    SCOPED_TRACE(c.name);
    auto r = take_each_statement_result(QueryAnswer{c.body, 200, false}, 1);
    ASSERT_FALSE(r.has_value());
    if (c.want == "<json>") {
      EXPECT_EQ(r.error().kind(), LibError::Kind::kJson);
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// The check works on the message text and ignores case. It is wider than its name: "record not
// found" counts as well, a refused permission does not.
TEST(ResponseDecoder, MissingTableTexts) {
  EXPECT_TRUE(is_missing_table_error("The table 'x' does not exist"));
  EXPECT_TRUE(is_missing_table_error("NO SUCH TABLE"));
  EXPECT_TRUE(is_missing_table_error("record not found"));
  EXPECT_FALSE(is_missing_table_error("permission denied"));
}

}  // namespace
}  // namespace kavro::db
