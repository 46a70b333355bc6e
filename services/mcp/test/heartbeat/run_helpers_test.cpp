/*
 * Checks the small functions around a heartbeat run, without a database. They read loosely typed
 * JSON values, decide whether a condition holds, turn errors into outcomes and write the statement
 * that records an outcome. The worker identity and the expiry script with its deadlines are
 * checked here too. Odd input to the JSON readers gives an empty answer, not an error.
 */
#include "heartbeat/run_helpers.hpp"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "heartbeat/execution.hpp"
#include "heartbeat/heartbeat_pass.hpp"
#include "json/reader.hpp"

namespace kavro::heartbeat {
namespace {

// Unreadable text fails the test but still returns a default value, so the remaining checks run.
json::Value parse(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

TEST(RunHelpers, WorkerIdentityIsFixedForTheProcess) {
  const auto& first = heartbeat_worker_id();
  EXPECT_TRUE(first.starts_with("heartbeat:" + std::to_string(::getpid()) + ":")) << first;
  EXPECT_LE(first.size(), 200u);
  // Equal addresses show that one stored string is handed out, not a new one built for each call.
  EXPECT_EQ(&first, &heartbeat_worker_id());
  EXPECT_EQ(first, heartbeat_worker_id());
}

TEST(RunHelpers, ReadersOfDatabaseValues) {
  // Only the ends are trimmed. Blank text, a value that is not text, a missing key and a value
  // that is not an object all give nothing.
  EXPECT_EQ(json_trimmed_text(parse(R"({"a":"  x y "})"), "a"), "x y");
  EXPECT_EQ(json_trimmed_text(parse(R"({"a":"   "})"), "a"), std::nullopt);
  EXPECT_EQ(json_trimmed_text(parse(R"({"a":7})"), "a"), std::nullopt);
  EXPECT_EQ(json_trimmed_text(parse(R"({"b":"x"})"), "a"), std::nullopt);
  EXPECT_EQ(json_trimmed_text(parse(R"(["a"])"), "a"), std::nullopt);

  // A lone text becomes a list of one and is not trimmed; in an array, entries that are not text
  // are skipped and the order is kept.
  EXPECT_EQ(json_text_list(parse(R"(" t ")")), std::vector<std::string>{" t "});
  EXPECT_EQ(json_text_list(parse(R"(["a", 1, "b", null, {"c":1}])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json_text_list(parse("3")), std::vector<std::string>{});
  EXPECT_EQ(json_text_list(parse(R"({"a":"b"})")), std::vector<std::string>{});
  EXPECT_EQ(json_text_list(parse("null")), std::vector<std::string>{});

  // Goes down through the first element of nested arrays and never looks past it, so [null, 3]
  // gives nothing. Text and fractions are not converted, and a number too large for 64 bits gives
  // nothing.
  EXPECT_EQ(json_first_integer(parse("42")), 42);
  EXPECT_EQ(json_first_integer(parse("[[7]]")), 7);
  EXPECT_EQ(json_first_integer(parse("[-3, 1]")), -3);
  EXPECT_EQ(json_first_integer(parse("[]")), std::nullopt);
  EXPECT_EQ(json_first_integer(parse("7.5")), std::nullopt);
  EXPECT_EQ(json_first_integer(parse("[null, 3]")), std::nullopt);
  EXPECT_EQ(json_first_integer(parse(R"("42")")), std::nullopt);
  EXPECT_EQ(json_first_integer(parse("99999999999999999999")), std::nullopt);
}

TEST(RunHelpers, ErrorOutcomes) {
  EXPECT_EQ(to_text(HeartbeatRunRefusal::kRunAsNotEnabled), "heartbeat run_as account is not enabled");
  EXPECT_EQ(to_text(HeartbeatRunRefusal::kRunAsGrantFailed), "heartbeat run_as grant failed");

  const auto outcome = bot_step_without_module_outcome();
  EXPECT_EQ(outcome.status, "error");
  EXPECT_EQ(outcome.error, "heartbeat bot step needs a module before fn::bot_ask");
  EXPECT_FALSE(outcome.result || outcome.condition);

  // For a database error the wording decides, in any letter case: "timed out" or "timeout" makes
  // the status a timeout. An HTTP error of kind kTimeout counts as one although its message says
  // only "slow".
  const auto timed = lib_error_outcome(error::LibError::db("statement TIMED OUT after 2s"));
  EXPECT_EQ(timed.status, "timeout");
  EXPECT_EQ(timed.error, "database: statement TIMED OUT after 2s");
  EXPECT_EQ(lib_error_outcome(error::LibError::db("The query exceeded the Timeout")).status, "timeout");
  EXPECT_EQ(lib_error_outcome(error::LibError::db("no such table")).status, "error");
  EXPECT_EQ(lib_error_outcome(error::LibError(http::HttpError{http::HttpErrc::kTimeout, "slow"})).status, "timeout");
  EXPECT_EQ(lib_error_outcome(error::LibError(http::HttpError{http::HttpErrc::kConnect, "refused"})).status, "error");

  // Characters, not bytes: a cut never splits one.
  std::string long_text;
  // Each character here takes two bytes, so 9000 of them are 18000 bytes, and the 16000 bytes left
  // are 8000 whole characters.
  for (int i = 0; i < 9000; ++i) long_text += "\xC3\xA9";
  const auto cut = truncated_error_outcome(long_text);
  EXPECT_EQ(cut.error->size(), 16000u);
  EXPECT_EQ(cut.status, "error");
}

TEST(RunHelpers, ConditionValues) {
  struct Case {
    std::string_view json;
    bool holds;
  };
  // Null, false, any zero, empty text and an empty array do not hold. An empty object does, and so
  // does [0], whose element is not looked at.
  for (const auto& c :
       {Case{"true", true}, Case{"1", true}, Case{"-0.5", true}, Case{R"("x")", true}, Case{"[0]", true},
        Case{"{}", true}, Case{"null", false}, Case{"false", false}, Case{"0", false}, Case{"0.0", false},
        Case{"-0.0", false}, Case{R"("")", false}, Case{"[]", false}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(condition_holds(parse(c.json)), c.holds);
  }
}

TEST(RunHelpers, FinishStatementNamesOnlyWhatTheOutcomeHas) {
  // A missing result or error is written as NONE instead of its parameter, and the condition is
  // written out as true, false or NONE.
  EXPECT_EQ(finish_statement(HeartbeatOutcome{.result = {}, .error = {}, .status = "ok", .condition = true}),
            "RETURN fn::heartbeat_finish($task, $worker, fn::record_from_text($run), $status, NONE, NONE, true);");
  EXPECT_EQ(
      finish_statement(HeartbeatOutcome{.result = "r", .error = "e", .status = "error", .condition = false}),
      "RETURN fn::heartbeat_finish($task, $worker, fn::record_from_text($run), $status, $result, $error, false);");
  EXPECT_EQ(finish_statement(HeartbeatOutcome{.result = "r", .error = {}, .status = "ok", .condition = {}}),
            "RETURN fn::heartbeat_finish($task, $worker, fn::record_from_text($run), $status, $result, NONE, NONE);");
}

TEST(HeartbeatPass, ExpiryScriptAndDeadlines) {
  // The three oldest-row reads select the field rather than its VALUE: the engine
  // here ignores ORDER BY for a SELECT VALUE inside a LET.
  EXPECT_EQ(kOperationalExpiryScript.size(), 1332u);
  // Together with the length above, these two ends pin the script's text, so an edit that changes
  // its size must update the count.
  EXPECT_TRUE(kOperationalExpiryScript.starts_with("\nIF $auth != NONE {"));
  EXPECT_TRUE(kOperationalExpiryScript.ends_with("revocation: $revocation };\n"));

  // The earliest deadline wins, here 50 over 70, and a null one is left out.
  EXPECT_EQ(expiry_deadline(parse(R"({"history":70,"rotation":50,"revocation":null})")), 50);
  EXPECT_EQ(expiry_deadline(parse(R"({"history":null,"rotation":null,"revocation":null})")), std::nullopt);
  // A fraction, a text and an integer that is too large are passed over like null instead of
  // failing.
  EXPECT_EQ(expiry_deadline(parse(R"({"history":1.5,"rotation":"9","revocation":99999999999999999999})")),
            std::nullopt);
  // Missing keys count as null too, and a negative time is a valid deadline.
  EXPECT_EQ(expiry_deadline(parse(R"({"revocation":-4})")), -4);
}

}  // namespace
}  // namespace kavro::heartbeat
