// The audited handler against the database front with the kernel schema:
// one row per call in the target module, opened before the body and
// completed once after it, and the fixed text of every phase that fails.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/timer.hpp"
#include "audit/audited_call.hpp"
#include "audit/cancellable_body.hpp"
#include "audit/tool_admission.hpp"
#include "audit_call_world.hpp"
#include "run_awaitable.hpp"
#include "session/root_admission_reads.hpp"

namespace kavro::audit {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::audit_rows_of;
using test::root_admin_context;

boost::asio::awaitable<ToolResult> principal_body(request::RequestSession& session) {
  auto who = co_await request::request_query(session, "RETURN <string>$auth.id;");
  if (!who) co_return std::unexpected(who.error().text());
  co_return njson{{"path", "notes/a.md"}, {"size", 3}, {"principal", who->as_string()}}.dump();
}

boost::asio::awaitable<ToolResult> text_body(ToolResult result) { co_return result; }

ToolBody returning(ToolResult result) {
  return [result = std::move(result)](request::RequestSession&) { return text_body(result); };
}

ToolResult call(const tool_kit::ServiceContext& context, std::string_view tool, njson inputs, std::string module,
                ToolBody body) {
  return test::run(run_audited_call(context, AuditedCall{tool, std::move(inputs), std::move(module)}, std::move(body)));
}

TEST(AuditedCall, OneRowOpenedAndCompletedAroundTheBody) {
  const auto& w = admission_world();
  const auto context = root_admin_context("ac_one");
  const njson inputs{{"module", "kid"}, {"path", "notes/a.md"}, {"password", "hunter2"}};
  auto result = call(context, "create_file", inputs, "kid", principal_body);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(njson::parse(*result)["principal"], "user:ac_one") << "the body runs as the caller in the target";

  const auto rows = audit_rows_of(w.kid, "ac_one");
  ASSERT_EQ(rows.size(), 1U) << rows.dump();
  EXPECT_EQ(rows[0]["tool"], "create_file");
  EXPECT_EQ(rows[0]["outcome"], "ok");
  EXPECT_EQ(rows[0]["inputs"], (njson{{"module", "kid"}, {"path", "notes/a.md"}, {"password", "[redacted]"}}));
  EXPECT_EQ(rows[0]["outputs"], (njson{{"canonical_status", nullptr},
                                       {"path", "notes/a.md"},
                                       {"sha256", nullptr},
                                       {"size", 3},
                                       {"sync_status", nullptr}}))
      << "the summary, not the answer";
  EXPECT_TRUE(!rows[0].contains("error") || rows[0]["error"].is_null());

  // A key path from the caller's home reaches the grandchild.
  auto deeper = call(context, "count_file", njson::object(), "kid/grand", returning(std::string("{}")));
  ASSERT_TRUE(deeper) << deeper.error();
  EXPECT_EQ(audit_rows_of(w.grand, "ac_one").size(), 1U);
}

// Into the root module the row opens in the admission's last request; it
// reads as a row opened on its own, and a caller it cannot name still gets
// no row and no body.
TEST(AuditedCall, ARowOfTheRootOpensWithTheAdmission) {
  const auto& w = admission_world();
  auto context = root_admin_context("ac_root_row");
  const njson inputs{{"module", "root"}, {"path", "notes/r.md"}, {"token", "s3cr3t-value"}};
  auto result = call(context, "create_file", inputs, "root", principal_body);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(njson::parse(*result)["principal"], "user:ac_root_row");
  const auto rows = audit_rows_of(w.registry, "ac_root_row");
  ASSERT_EQ(rows.size(), 1U) << rows.dump();
  EXPECT_EQ(rows[0]["tool"], "create_file");
  EXPECT_EQ(rows[0]["outcome"], "ok");
  EXPECT_EQ(rows[0]["inputs"], (njson{{"module", "root"}, {"path", "notes/r.md"}, {"token", "[redacted]"}}));
  EXPECT_EQ(rows[0]["outputs"]["path"], "notes/a.md") << "the body's answer, summarized";

  int ran = 0;
  auto counting = [&ran](request::RequestSession&) {
    ++ran;
    return text_body(std::string("ran"));
  };
  auto caller = std::make_shared<tool_kit::CallerState>(*context.caller);
  caller->user_record = "module_service:x";
  context.caller = caller;
  auto unopened = call(context, "list_directory", njson::object(), "root", counting);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().text, "access attribution unavailable");
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(audit_rows_of(w.registry, "ac_root_row").size(), 1U);
}

// Reads made ahead with the request's bearer check answer the request's
// first root admission of that subject in that database, once. These answer
// that nobody can be read, which the database would never say of this
// caller, so a refusal shows they were used.
TEST(ToolAdmission, ReadsAheadAnswerOnlyTheFirstRootAdmissionOfTheirSubject) {
  auto context = root_admin_context("ta_ahead");
  ASSERT_TRUE(call(context, "list_directory", njson::object(), "root", returning(std::string("{}"))));
  const auto unreadable = [] {
    const auto marker = error::LibError::db("read ahead: Qxv unreadable Zwk");
    return session::RootAdmissionReads{
        std::unexpected(marker), std::unexpected(marker),
        std::unexpected(module::ModuleSubstrateError(module::substrate::RegistryReadFailed{marker.text()}))};
  };
  const tool_kit::CallerState plain = *context.caller;
  const db::DbClient& root = context.service->system;
  db::DbClient elsewhere = root;
  elsewhere.database = root.database + "_other";
  struct Case {
    std::string_view name, subject;
    const db::DbClient* where;
    bool refused;
  };
  const Case cases[] = {
      {"the caller in the root's database", "user:ta_ahead", &root, true},
      {"another subject", "user:ta_someone_else", &root, false},
      {"another database", "user:ta_ahead", &elsewhere, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = std::make_shared<tool_kit::CallerState>(plain);
    caller->reads_ahead = std::make_shared<session::RootReadsAhead>(std::string(c.subject), *c.where, unreadable());
    context.caller = caller;
    auto first = call(context, "list_directory", njson::object(), "root", returning(std::string("{}")));
    EXPECT_EQ(!first.has_value(), c.refused) << (first ? *first : first.error().text);
    if (!first) {
      EXPECT_EQ(first.error().text, "module admission failed for this request");
    }
    auto second = call(context, "list_directory", njson::object(), "root", returning(std::string("{}")));
    EXPECT_TRUE(second) << "taken once: " << second.error();
  }
}

TEST(AuditedCall, AFailingBodyCompletesItsRowWithTheError) {
  const auto& w = admission_world();
  const auto context = root_admin_context("ac_fail");
  auto result = call(context, "edit_file", njson{{"module", "kid"}}, "kid",
                     returning(std::unexpected(std::string("edit_file: not_found: token='abc123' is gone"))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "edit_file: not_found: token='abc123' is gone");
  const auto rows = audit_rows_of(w.kid, "ac_fail");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["outcome"], "error");
  EXPECT_EQ(rows[0]["outputs"], njson::object());
  EXPECT_EQ(rows[0]["error"],
            (njson{{"class", "io"}, {"message", "edit_file: not_found: token='[redacted]' is gone"}}));
}

TEST(AuditedCall, AdmissionAndOpeningFailuresRunNothing) {
  const auto& w = admission_world();
  auto context = root_admin_context("ac_refused");
  int ran = 0;
  auto counting = [&ran](request::RequestSession&) {
    ++ran;
    return text_body(std::string("ran"));
  };
  struct Case {
    std::string_view module, want;
    ToolErrc code;  // only the opaque refusal lets a cascade pass a module over
  };
  const Case cases[] = {
      {"", "module must be a valid module identifier or key path", ToolErrc::kFailed},
      {"kid/", "module must be a valid module identifier or key path", ToolErrc::kFailed},
      {"Kid", "module must be a valid module identifier or key path", ToolErrc::kFailed},
      // An address that names nothing says so, and how a module is named;
      // a cascade passes it over as a module it may not enter.
      {"nowhere",
       "module admission failed for this request: no module is named `nowhere` from the module root: a key names "
       "one of its child modules, and a module further down is named by its path of keys (child/grandchild) or by "
       "its id",
       ToolErrc::kAdmissionRefused},
      {"kid/nowhere",
       "module admission failed for this request: no module is named `kid/nowhere` from the module root: a key "
       "names one of its child modules, and a module further down is named by its path of keys (child/grandchild) "
       "or by its id",
       ToolErrc::kAdmissionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    // An unreachable database in an admission text is not explained away.
    auto result = call(context, "list_directory", njson::object(), std::string(c.module), counting);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.want);
    EXPECT_EQ(result.error().code, c.code);
  }
  // A body that fails with the refusal's words is no refusal.
  auto worded = call(root_admin_context("ac_refused_words"), "list_directory", njson::object(), "kid",
                     returning(std::unexpected(std::string(session::kAdmissionFailedText))));
  ASSERT_FALSE(worded);
  EXPECT_EQ(worded.error().text, session::kAdmissionFailedText);
  EXPECT_EQ(worded.error().code, ToolErrc::kFailed);

  // An actor that is no user record: the row cannot be opened.
  auto caller = std::make_shared<tool_kit::CallerState>(*context.caller);
  caller->user_record = "module_service:x";
  context.caller = caller;
  auto unopened = call(context, "list_directory", njson::object(), "kid", counting);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().text, "access attribution unavailable");
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(audit_rows_of(w.kid, "ac_refused").size(), 0U);
}

boost::asio::awaitable<ToolResult> complete_behind_the_handler(request::RequestSession&) {
  test::expect_ok(test::root_sql(
      admission_world().kid, "UPDATE mcp_audit SET outcome = 'ok' WHERE user = user:ac_race AND outcome = 'open';"));
  co_return std::string("the tool's answer");
}

boost::asio::awaitable<ToolResult> leave_uncertain(request::RequestSession& session, ToolResult result) {
  session.uncertain->store(true);
  co_return result;
}

TEST(AuditedCall, CompletionAndSessionEndFailures) {
  const auto& w = admission_world();
  // Someone else completed the row: the answer is dropped for the fixed text.
  const auto race = root_admin_context("ac_race");
  auto dropped = call(race, "links", njson::object(), "kid", complete_behind_the_handler);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text, "access attribution outcome is uncertain");

  const auto context = root_admin_context("ac_end");
  const std::string_view sentence = kSessionUncertainSentence;
  struct Case {
    ToolResult body;
    std::string want;
  };
  const Case cases[] = {
      {std::string("{\"path\":\"a.md\"}"), "{\"path\":\"a.md\"}\n\n" + std::string(sentence)},
      {std::string(""), std::string(sentence)},
      {std::unexpected(std::string("links: broken")), "links: broken\n\n" + std::string(sentence)},
  };
  for (const auto& c : cases) {
    auto body = [r = c.body](request::RequestSession& s) { return leave_uncertain(s, r); };
    auto result = call(context, "links", njson::object(), "kid", body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.want);
  }
  const auto rows = audit_rows_of(w.kid, "ac_end");
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0]["outcome"], "ok") << "the row records the body, completed before the session ended";
  EXPECT_EQ(rows[2]["outcome"], "error");
}

// An uncertain end is what any member can cause (a cancelled call, a
// refused write, a too-wide SELECT): a warning, once a minute for each
// caller in each database, whatever the failure. The cut answer keeps its
// kind; the kind tells, not how the failure's text begins.
TEST(AuditedCall, AnUncertainEndIsAWarningOnceAMinuteForEachCaller) {
  struct Case {
    std::string user;
    ToolError failure;
  };
  const Case cases[] = {
      {"ac_cut", ToolError(ToolErrc::kAnswerTooLarge, "the answer passed its bound")},
      {"ac_cut_words", ToolError("query_answer_too_large: said by a THROW")},
      {"ac_cut_refused", ToolError(ToolErrc::kAdmissionRefused, "module admission failed for this request")},
  };
  const auto notes_in = [](const std::string& log) {
    std::vector<std::string> heads;
    for (auto at = log.find("module operation completion is uncertain"); at != std::string::npos;
         at = log.find("module operation completion is uncertain", at + 1)) {
      const auto line_start = log.rfind('\n', at);
      const auto from = line_start == std::string::npos ? 0 : line_start + 1;
      heads.push_back(log.substr(from, at - from));
    }
    return heads;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const auto context = root_admin_context(c.user);
    auto body = [r = ToolResult(std::unexpected(c.failure))](request::RequestSession& s) {
      return leave_uncertain(s, r);
    };
    testing::internal::CaptureStderr();
    auto result = call(context, "links", njson::object(), "kid", body);
    auto again = call(context, "links", njson::object(), "kid", body);
    const auto log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    ASSERT_FALSE(again);
    EXPECT_EQ(result.error().text, c.failure.text + "\n\n" + std::string(kSessionUncertainSentence));
    // The cut answer stays what it was; any other failure becomes a plain one,
    // so no cascade passes over a module it left uncertain.
    const bool cut = c.failure.code == ToolErrc::kAnswerTooLarge;
    EXPECT_EQ(result.error().code, cut ? ToolErrc::kAnswerTooLarge : ToolErrc::kFailed);
    // Two uncertain ends, one note, a warning.
    const auto heads = notes_in(log);
    ASSERT_EQ(heads.size(), 1u) << log;
    EXPECT_NE(heads[0].find("warn"), std::string::npos) << heads[0];
  }
}

TEST(AuditedCall, DatabaseFailuresOfTheBodyAreExplainedToTheRequest) {
  const auto& w = admission_world();
  auto context = root_admin_context("ac_db");
  McpRequestScope scope;
  context.request_scope = &scope;

  const std::string refused =
      "error sending request for url (http://127.0.0.1:9/rpc): error trying to connect: tcp connect error: "
      "Connection refused (os error 111)";
  auto explained = call(context, "search_file", njson::object(), "kid", returning(std::unexpected(refused)));
  ASSERT_FALSE(explained);
  EXPECT_TRUE(explained.error().text.starts_with(kUnreachablePrefix)) << explained.error();
  EXPECT_FALSE(scope.database_auth_failed);

  const std::string auth = "surrealdb http 401: There was a problem with authentication";
  auto marked = call(context, "search_file", njson::object(), "kid", returning(std::unexpected(auth)));
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().text, auth);
  EXPECT_TRUE(scope.database_auth_failed) << "the request is answered with a new sign-in";

  const auto rows = audit_rows_of(w.kid, "ac_db");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["error"]["message"], refused) << "the row keeps the tool's own text";
}

// The client cancels while the body runs: the body stops at its next wait
// and the call still completes its row, with the cancellation as the error.
boost::asio::awaitable<ToolResult> cancelled_midway(async::StopSignal cancel, bool* finished) {
  cancel.fire();
  co_await async::sleep_for(std::chrono::seconds(5));
  *finished = true;
  co_return std::string("{}");
}

TEST(AuditedCall, ACancelledCallStopsItsBodyAndCompletesItsRow) {
  const auto& w = admission_world();
  auto context = root_admin_context("ac_cancel");
  async::StopSignal cancel;
  context.cancelled = cancel;
  bool finished = false;
  ToolBody body = [cancel, &finished](request::RequestSession&) { return cancelled_midway(cancel, &finished); };
  auto result = call(context, "search_file", njson::object(), "kid", std::move(body));
  ASSERT_FALSE(result) << *result;
  EXPECT_EQ(result.error().text, kToolCallCancelled);
  EXPECT_FALSE(finished) << "the body ran past its wait";
  const auto rows = audit_rows_of(w.kid, "ac_cancel");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["outcome"], "error");
  EXPECT_EQ(rows[0]["error"]["message"], kToolCallCancelled);

  // A call cancelled before its body starts runs none of it.
  finished = false;
  ToolBody never = [cancel, &finished](request::RequestSession&) { return cancelled_midway(cancel, &finished); };
  auto late = call(context, "search_file", njson::object(), "kid", std::move(never));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, kToolCallCancelled);
  EXPECT_FALSE(finished);
}

TEST(AuditedCall, InputsThatCannotBeWrittenAreReplacedByTheirFailure) {
  const auto inputs = audit_inputs(njson{{"path", std::string("bad\xFF")}});
  ASSERT_EQ(inputs.size(), 1U);
  EXPECT_TRUE(inputs["serialization_error"].get<std::string>().find("invalid UTF-8") != std::string::npos)
      << inputs.dump();
  EXPECT_EQ(audit_inputs(njson{{"path", "ok"}}), (njson{{"path", "ok"}}));
}

}  // namespace
}  // namespace kavro::audit

namespace kavro::audit {
namespace {

TEST(AuditedCall, SecretArgumentsStayOutOfTheRowOnTheDirectRoad) {
  const auto& w = admission_world();
  const auto context = root_admin_context("ac_secret");
  auto failed = call(context, "module_secrets",
                     njson{{"module", "kid"}, {"action", "set"}, {"name", "deploy"}, {"value", "v4l-ue"}}, "kid",
                     returning(std::unexpected(std::string("module_secrets: invalid_value: \"v4l-ue\" is too short"))));
  ASSERT_FALSE(failed);
  auto git = call(context, "module_git", njson{{"module", "kid"}, {"secret", "ghp_x"}, {"message", nullptr}}, "kid",
                  returning(std::string("{}")));
  ASSERT_TRUE(git) << git.error();
  auto unset = call(context, "module_secrets", njson{{"module", "kid"}, {"action", "list"}, {"value", nullptr}}, "kid",
                    returning(std::string("[]")));
  ASSERT_TRUE(unset) << unset.error();

  const auto rows = audit_rows_of(w.kid, "ac_secret");
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0]["inputs"]["value"], "[REDACTED]");
  EXPECT_EQ(rows[0]["error"]["message"], "module_secrets: invalid_value: \"[redacted]\" is too short");
  EXPECT_EQ(rows[1]["inputs"]["secret"], "[present]");
  EXPECT_TRUE(rows[1]["inputs"]["message"].is_null()) << "no message given, none recorded";
  EXPECT_TRUE(rows[2]["inputs"]["value"].is_null()) << "no value given, none recorded";
}

}  // namespace
}  // namespace kavro::audit

namespace kavro::audit {
namespace {

boost::asio::awaitable<std::expected<njson, ToolError>> catalogue(request::RequestSession& session) {
  auto who = co_await request::request_query(session, "RETURN <string>$auth.id;");
  if (!who) co_return std::unexpected(who.error().text());
  co_return njson{{"caller", who->as_string()}, {"tools", njson::array({"echo"})}};
}

boost::asio::awaitable<std::expected<njson, ToolError>> broken_catalogue(request::RequestSession&) {
  co_return std::unexpected(std::string("find_tools: catalogue unreadable"));
}

TEST(AuditedCall, TheCatalogueSearchKeepsItsStructuredResultAndAnEmptySummary) {
  const auto& w = admission_world();
  const auto context = root_admin_context("ac_find");
  auto found = test::run(find_tools_audited_search(context, " kid / grand ", njson{{"query", "echo"}}, catalogue));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (njson{{"caller", "user:ac_find"}, {"tools", {"echo"}}}));
  auto failed = test::run(find_tools_audited_search(context, "kid", njson{{"query", "x"}}, broken_catalogue));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "find_tools: catalogue unreadable");

  const auto in_grand = audit_rows_of(w.grand, "ac_find");
  ASSERT_EQ(in_grand.size(), 1U) << "blanks around the segments do not matter";
  EXPECT_EQ(in_grand[0]["tool"], "find_tools");
  EXPECT_EQ(in_grand[0]["outputs"], njson::object());
  const auto in_kid = audit_rows_of(w.kid, "ac_find");
  ASSERT_EQ(in_kid.size(), 1U);
  EXPECT_EQ(in_kid[0]["outcome"], "error");
  EXPECT_EQ(in_kid[0]["outputs"], njson::object());
}

}  // namespace
}  // namespace kavro::audit

namespace kavro::audit {
namespace {

TEST(ToolAdmission, AProbingAdmissionsAccountIsRolledBack) {
  const auto& w = admission_world();
  test::make_local_user(w.grand, "rb_g", "rb g", false);
  auto context = root_admin_context("rb_admin");
  auto caller = std::make_shared<tool_kit::CallerState>(*context.caller);
  caller->authenticated_module = "grand";
  caller->local_subject = "user:rb_g";
  caller->user_record = "user:rb_g";
  context.caller = caller;
  EXPECT_EQ(default_module(*caller), "root");

  auto session = test::run(admit_for_tool(context, "kid"));
  ASSERT_TRUE(session) << session.error();
  const std::string link = session->created_principal;
  ASSERT_FALSE(link.empty());
  const session::CreatedAccount account{"user:rb_g", link, w.kid_incarnation};
  auto removed = test::run(rollback_admission_account(context, "kid", account));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(test::value_in(w.kid, "RETURN count(SELECT id FROM user WHERE id = user:rb_g);"), 0);

  auto invalid = test::run(rollback_admission_account(context, "Kid", account));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "invalid module address `Kid`");
}

}  // namespace
}  // namespace kavro::audit
