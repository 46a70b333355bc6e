// Bot replies driven to their end against the front with the kernel schema
// and a scripted messages endpoint on 127.0.0.1: the bot_ask body, the
// drive loop and the model call step, with virtual time for the deadline
// and the lease.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/tool_admission.hpp"
#include "audit_call_world.hpp"
#include "bot_rows/rows.hpp"
#include "bot_rows/turn_records.hpp"
#include "bot_tools/bot_archive.hpp"
#include "bot_turn/bot_ask.hpp"
#include "bot_turn/drive.hpp"
#include "bot_turn/reply_context.hpp"
#include "bot_turn/tool_steps.hpp"
#include "bots_api/approve.hpp"
#include "bots_api/bots_routes.hpp"
#include "bots_api/orphan_sweep.hpp"
#include "db_front.hpp"
#include "drive_world.hpp"
#include "fake_messages_server.hpp"
#include "heartbeat/bot_wake.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "json_text.hpp"
#include "run_awaitable.hpp"
#include "service_process.hpp"
#include "source_dir.hpp"
#include "text/unicode_case.hpp"

namespace kavro::bot_turn {
namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;
using Server = ai::test::FakeMessagesServer;
using Answer = Server::Answer;
using Piece = Server::Piece;

std::vector<Answer> script(std::vector<Answer> answers) { return answers; }
using test::admission_world;
using test::run;
using test::value_in;
using namespace drive_world;

std::string provider_error(std::string_view message) {
  return sse("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", message}}}});
}

void unbind_replies() {
  const auto& admin = drive_admin();
  const auto cleared = test::run_builtin(
      admin, "ai_integration",
      {{"module", "root"}, {"action", "select_feature"}, {"feature_key", "agents.reply"}, {"connection_id", ""}});
  ASSERT_TRUE(cleared) << cleared.error();
}

std::string open_turn_of(const DriveAsker& a) {
  const auto found = drive_row(fmt::format(
      "RETURN (SELECT <string>id AS id, status, created_at FROM bot_turn WHERE actor = {} ORDER BY created_at DESC "
      "LIMIT 1)[0];",
      a.user));
  EXPECT_EQ(found.value("status", ""), "open") << found.dump();
  return found.value("id", "");
}

std::expected<std::string, std::string> ask_bot(const DriveAsker& a, std::string body,
                                                bot_rows::ReplyCaller caller = nullptr) {
  if (!caller) caller = caller_with(a);
  return run(run_bot_ask(BotAskRequest{a.bot, std::move(body), std::nullopt}, a.session, caller, std::nullopt));
}

SettleResult drive_turn(const DriveAsker& a, bot_rows::ClaimedTurn turn, bot_rows::ReplyCaller caller) {
  return drive_turn_with(a, std::move(turn), true, std::nullopt, std::move(caller));
}

njson outcome_of(const std::expected<std::string, std::string>& asked) {
  if (!asked) return njson{{"error", asked.error()}};
  return njson::parse(*asked);
}

class BotDrive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { declare_drive_tools(); }
  void TearDown() override { ::unsetenv("KAVRO_AI_ANTHROPIC_BASE"); }
};

TEST_F(BotDrive, AStreamedReplyIsWrittenAndSettled) {
  Server server(script({Answer{Piece{started() + said("Hel") + said("lo") + ended()}}}));
  bind_to(server);
  const auto a = drive_asker("drv_ann");
  const auto asked = ask_bot(a, "  Say hello ");
  ASSERT_TRUE(asked) << asked.error();
  const auto outcome = njson::parse(*asked);
  const std::string turn = outcome.value("turn", "");
  EXPECT_EQ(*asked, fmt::format(R"({{"outcome":"reply","turn":"{}","status":"done","body":"Hello","parent":null,)"
                                R"("depth":0,"wait_deadline":null}})",
                                turn));
  const auto reply =
      drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn)).get<std::string>();
  EXPECT_EQ(body_of_reply(reply), "Hello");
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE [status, lease_owner, tokens_used] FROM ONLY {};", turn)),
            njson::parse(R"(["done",null,5])"));
  ASSERT_EQ(server.requests(), 1);
  const auto sent = njson::parse(server.bodies().at(0));
  EXPECT_EQ(sent["model"], "claude-sonnet-5");
  EXPECT_EQ(sent["messages"].back()["role"], "user");
  EXPECT_NE(sent["messages"].back().dump().find("Say hello"), std::string::npos) << sent.dump();
}

// A connection saved with an empty endpoint keeps none: each reply goes to
// the operator's address as it is set then, and a row an earlier save left
// with the public default address follows it too.
TEST_F(BotDrive, AnEmptyEndpointTakesTheOperatorsAddressOfEachReply) {
  Server saved_at(script({Answer{Piece{started() + said("from the address at the save") + ended()}}}));
  Server later(script({Answer{Piece{started() + said("from the later address") + ended()}}}));
  bind_to(saved_at);
  const auto connection =
      drive_row("SELECT VALUE connection_id FROM ONLY ai_feature_use:agents_reply;").get<std::string>();
  const auto stored = fmt::format("SELECT VALUE endpoint FROM ONLY ai_connection:{};", connection);
  EXPECT_EQ(drive_row(stored), "");
  const auto a = drive_asker("drv_eli");
  ::setenv("KAVRO_AI_ANTHROPIC_BASE", later.base_url().c_str(), 1);
  EXPECT_EQ(outcome_of(ask_bot(a, "where are you?"))["body"], "from the later address");
  EXPECT_EQ(later.requests(), 1);
  EXPECT_EQ(saved_at.requests(), 0);

  drive_row(
      fmt::format("UPDATE ai_connection:{} SET endpoint = 'https://api.anthropic.com/' RETURN NONE;", connection));
  Server again(script({Answer{Piece{started() + said("from the operator's address") + ended()}}}));
  ::setenv("KAVRO_AI_ANTHROPIC_BASE", again.base_url().c_str(), 1);
  EXPECT_EQ(outcome_of(ask_bot(a, "and now?"))["body"], "from the operator's address");
  EXPECT_EQ(again.requests(), 1);
}

TEST_F(BotDrive, RefusalsAndAFailedPreparation) {
  Server server(script({}));
  bind_to(server);
  const auto a = drive_asker("drv_bea");
  // The module's own failure texts reach the asker as a refusal, unchanged.
  EXPECT_EQ(outcome_of(run(run_bot_ask(BotAskRequest{"Nobody here", "hi", std::nullopt}, a.session, caller_with(a),
                                       std::nullopt))),
            njson::parse(R"({"outcome":"refused","reason":"no bot by that name"})"));

  // Without an "agents.reply" binding the turn is settled failed.
  unbind_replies();
  testing::internal::CaptureStderr();
  const auto failed = outcome_of(ask_bot(a, "anyone?"));
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed["outcome"], "failed") << failed.dump();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_NE(log.find("bot reply preparation failed"), std::string::npos) << log;
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE status FROM ONLY {};", failed.value("turn", "bot_turn:none"))),
            "failed");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(BotDrive, StopsBeforeTheDriveAndMidStream) {
  Server server(script({Answer{Piece{started() + said("Partial answer")}, Piece{"", true}}}));
  bind_to(server);
  const auto a = drive_asker("drv_cy");
  {
    auto turn = ui_ask(a, "wait");
    const auto stopped = run(request::request_query(
        a.session, "RETURN fn::bot_stop($args);",
        {{"args", json::Value::object({json::Member{"turn", json::Value::string(turn.turn), {}}})}}));
    ASSERT_TRUE(stopped) << stopped.error().text();
    const auto reply = turn.reply;
    const auto settled = drive_turn(a, std::move(turn), caller_with(a));
    ASSERT_TRUE(settled) << settled.error().text;
    EXPECT_EQ(bot_rows::outcome_kind(*settled), "stopped");
    EXPECT_EQ(body_of_reply(reply), "Stopped.");
    EXPECT_EQ(server.requests(), 0);
  }
  // The stop path's signal while the model streams: the text so far, then the note.
  auto asking = std::async(std::launch::async, [&] { return ask_bot(a, "go on"); });
  const ReleaseAll releasing{server};
  ASSERT_TRUE(server.wait_held(1));
  const std::string turn = open_turn_of(a);
  const auto reply =
      drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn)).get<std::string>();
  // The first text reached the row at once.
  for (int i = 0; i < 6000 && body_of_reply(reply) != "Partial answer"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(body_of_reply(reply), "Partial answer");
  ASSERT_TRUE(bot_rows::signal_stop(turn)) << turn;
  const auto outcome = outcome_of(asking.get());
  EXPECT_EQ(outcome["outcome"], "stopped") << outcome.dump();
  EXPECT_EQ(body_of_reply(reply), "Partial answer\n\n_Stopped._");
}

TEST_F(BotDrive, ProviderErrorsAndTokenBudgetsEndTheReply) {
  Server server(script({Answer{Piece{started() + said("Hi") + provider_error("Overloaded right now")}},
                        Answer{Piece{started(40) + said("Long") + ended("end_turn", 30)}}}));
  bind_to(server);
  const auto a = drive_asker("drv_dan");
  const auto failed = outcome_of(ask_bot(a, "first"));
  EXPECT_EQ(failed["outcome"], "failed") << failed.dump();
  const auto first_reply =
      drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", failed.value("turn", "bot_turn:none")))
          .get<std::string>();
  EXPECT_EQ(body_of_reply(first_reply), "Hi\n\n_The reply failed._");

  // A reply's token budget is fixed when it is asked for, from Settings → Bots.
  drive_row("UPSERT bot_settings:current SET reply_token_budget = 50;");
  auto turn = ui_ask(a, "second");
  drive_row("UPDATE bot_settings:current SET reply_token_budget = NONE;");
  const auto reply = turn.reply;
  const auto settled = drive_turn(a, std::move(turn), caller_with(a));
  ASSERT_TRUE(settled) << settled.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*settled), "expired");
  EXPECT_EQ(body_of_reply(reply),
            "Long\n\n_This reply reached its token budget \xE2\x80\x94 an admin can raise Reply length budget under "
            "Settings \xE2\x86\x92 Bots._");
}

// The follow-ups travel with the charge of the answer's tokens: one that
// waits when the charge spends the budget starts no further model call and
// the reply ends expired; one that waits when budget is left joins the next
// call (the follow-up tests below).
TEST_F(BotDrive, AFollowUpWaitingWhenTheAnswerSpendsTheBudgetEndsTheReply) {
  Server server(script({Answer{Piece{started(40) + said("Long")}, Piece{ended("end_turn", 30), true}}}));
  bind_to(server);
  const auto a = drive_asker("drv_fbx");
  drive_row("UPSERT bot_settings:current SET reply_token_budget = 50;");
  auto turn = ui_ask(a, "first");
  drive_row("UPDATE bot_settings:current SET reply_token_budget = NONE;");
  const std::string id = turn.turn;
  const auto reply = turn.reply;
  auto driving = std::async(std::launch::async, [&] { return drive_turn(a, std::move(turn), caller_with(a)); });
  const ReleaseAll releasing{server};
  ASSERT_TRUE(server.wait_held(1));
  auto second = run(audit::admit_for_tool(a.context, "root"));
  ASSERT_TRUE(second) << second.error();
  const auto folded = run(bot_rows::call_bot_row_function(
      *second, kBotAskSql,
      bot_rows::bot_ask_args(a.bot, "one more xqjv thing", "ui", std::nullopt, std::nullopt, false), nullptr));
  ASSERT_TRUE(folded) << folded.error();
  ASSERT_TRUE(bot_rows::ask_outcome_from_json(*folded));
  const auto words_of = [&id] {
    return drive_row(
        fmt::format("SELECT VALUE followups FROM ONLY type::record('bot_turn_words', record::id({}));", id));
  };
  const auto waiting = words_of();
  ASSERT_TRUE(waiting.is_array() && waiting.size() == 1) << waiting.dump();
  server.release();
  const auto settled = driving.get();
  ASSERT_TRUE(settled) << settled.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*settled), "expired");
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(body_of_reply(reply),
            "Long\n\n_This reply reached its token budget \xE2\x80\x94 an admin can raise Reply length budget under "
            "Settings \xE2\x86\x92 Bots._");
}

// The reader sees only that a reply failed; why it failed (without the
// key) is in the turn row and the log line.
TEST_F(BotDrive, AFailedReplyKeepsItsCause) {
  Server server(
      script({Answer{Piece{started() + provider_error("Overloaded for key sk-drive-test, retry later")}},
              Answer{Piece{started() + said("Half") + provider_error("Rate limited: 429 Too Many Requests")}}}));
  bind_to(server);
  const auto a = drive_asker("drv_ria");
  struct Case {
    std::string name, cause;
  };
  for (const auto& c : std::vector<Case>{{"the provider's error event", "Overloaded for key [redacted], retry later"},
                                         {"a limit after some text", "Rate limited: 429 Too Many Requests"}}) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const auto failed = outcome_of(ask_bot(a, "try it"));
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed["outcome"], "failed") << failed.dump();
    const auto row = drive_row(
        fmt::format("SELECT <string>reply AS reply, failure FROM ONLY {};", failed.value("turn", "bot_turn:none")));
    EXPECT_EQ(row["failure"], c.cause) << row.dump();
    EXPECT_EQ(body_of_reply(row.value("reply", "")).find(c.cause), std::string::npos);
    EXPECT_NE(log.find("bot reply failed"), std::string::npos) << log;
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    EXPECT_EQ(log.find("sk-drive-test"), std::string::npos) << log;
  }
}

// Where the service words the cause itself, the turn keeps that note for
// whoever sees the reply: the outcome gives it to the asker, and the cause
// as recorded only to an administrator, with whether there is one.
TEST_F(BotDrive, AFailedReplySaysWhyToItsReader) {
  Server server(script({Answer{Piece{started() + provider_error("Your credit balance is too low for sk-drive-test")}},
                        Answer{Piece{started() + "event: content_block_delta\ndata: {broken\n\n"}},
                        Answer{Piece{started() + said("Fine") + ended()}}}));
  const auto a = drive_asker("drv_why");
  auto admin = run(audit::admit_for_tool(drive_admin(), "root"));
  ASSERT_TRUE(admin) << admin.error();
  // The outcome as someone reads it through the web API's function (a
  // member that is NONE is left out of the object).
  const auto seen = [](const request::RequestSession& who, const std::string& turn) {
    auto args = json::from_nlohmann(njson{{"turn", turn}});
    auto answer = run(bot_rows::call_bot_row_function(who, "RETURN fn::bot_ask_outcome($args);", *args, nullptr));
    njson out = answer ? json::to_nlohmann(*answer) : njson{{"error", answer.error()}};
    for (const char* key : {"failure_note", "failure", "failure_recorded"}) {
      if (!out.contains(key)) out[key] = nullptr;
    }
    return out;
  };
  struct Case {
    std::string name;
    std::function<void()> bind;
    std::string note, cause;
  };
  const std::vector<Case> cases{
      {"the provider refuses in its own words", [&] { bind_to(server); }, "The AI provider refused the reply.",
       "Your credit balance is too low for [redacted]"},
      {"the provider's answer cannot be read", [&] { bind_to(server); }, "The provider returned an unreadable event.",
       "The provider returned an unreadable event."},
      {"nothing answers at the provider's address",
       [] { bind_to_base("http://127.0.0.1:" + std::to_string(test::free_port())); },
       "The provider could not be reached.", "The provider could not be reached."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.bind();
    const auto failed = outcome_of(ask_bot(a, "try it"));
    ASSERT_EQ(failed["outcome"], "failed") << failed.dump();
    const std::string turn = failed.value("turn", "bot_turn:none");
    const auto asker = seen(a.session, turn);
    EXPECT_EQ(asker["failure_note"], c.note) << asker.dump();
    EXPECT_TRUE(asker["failure"].is_null()) << asker.dump();
    EXPECT_EQ(asker["failure_recorded"], true) << asker.dump();
    const auto administrator = seen(*admin, turn);
    EXPECT_EQ(administrator["failure_note"], c.note) << administrator.dump();
    EXPECT_EQ(administrator["failure"], c.cause) << administrator.dump();
  }
  // A reply that did not fail has neither.
  bind_to(server);
  const auto done = outcome_of(ask_bot(a, "and now?"));
  ASSERT_EQ(done["outcome"], "reply") << done.dump();
  const auto fine = seen(a.session, done.value("turn", "bot_turn:none"));
  EXPECT_TRUE(fine["failure_note"].is_null()) << fine.dump();
  EXPECT_EQ(fine["failure_recorded"], false) << fine.dump();
  (void)request::finish_request_session(std::move(*admin));
}

TEST_F(BotDrive, TheDeadlineEndsTheReplyBeforeTheModelIsCalled) {
  Server server(script({}));
  bind_to(server);
  const auto a = drive_asker("drv_eda");
  auto turn = ui_ask(a, "take your time");
  const auto reply = turn.reply;
  // The drive's state reads the clock first; every later read is two hours on.
  auto reads = std::make_shared<std::atomic<int>>(0);
  const auto start = async::Clock::now();
  auto clock = bot_rows::system_turn_clock();
  clock.now = [reads, start] { return (*reads)++ == 0 ? start : start + 2h; };
  const auto settled = drive_turn(a, std::move(turn), caller_with(a, clock));
  ASSERT_TRUE(settled) << settled.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*settled), "expired");
  EXPECT_EQ(body_of_reply(reply), kTimeLimitNotice);
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(BotDrive, AFollowUpJoinsTheNextModelCall) {
  // The first answer: a first text, then two pieces the test lets out one
  // by one, the last ending the answer.
  Server server(script({Answer{Piece{started() + said("First")}, Piece{said("0123456789"), true},
                               Piece{said("abcdefghijklmn") + ended(), true}},
                        Answer{Piece{started() + said("Second") + ended()}}}));
  bind_to(server);
  const auto a = drive_asker("drv_fin");
  auto asking = std::async(std::launch::async, [&] { return ask_bot(a, "tell me"); });
  const ReleaseAll releasing{server};
  ASSERT_TRUE(server.wait_held(1));
  const std::string turn = open_turn_of(a);
  const auto reply =
      drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn)).get<std::string>();
  const auto shows = [&](std::string_view want) {
    for (int i = 0; i < 6000 && body_of_reply(reply) != want; ++i) std::this_thread::sleep_for(10ms);
    return body_of_reply(reply);
  };
  EXPECT_EQ(shows("First"), "First");
  // The person's follow-up, folded into the running reply.
  auto second = run(audit::admit_for_tool(a.context, "root"));
  ASSERT_TRUE(second) << second.error();
  const auto folded = run(bot_rows::call_bot_row_function(
      *second, kBotAskSql, bot_rows::bot_ask_args(a.bot, "  and more ", "ui", std::nullopt, std::nullopt, false),
      nullptr));
  ASSERT_TRUE(folded) << folded.error();
  ASSERT_TRUE(bot_rows::ask_outcome_from_json(*folded));
  server.release();
  ASSERT_TRUE(server.wait_held(2));
  // Ten new characters are not yet written; fourteen more (24) are.
  server.release();
  EXPECT_EQ(shows("First0123456789abcdefghijklmn"), "First0123456789abcdefghijklmn");
  const auto outcome = outcome_of(asking.get());
  EXPECT_EQ(outcome["outcome"], "reply") << outcome.dump();
  EXPECT_EQ(outcome["body"], "First0123456789abcdefghijklmn\n\nSecond");
  ASSERT_EQ(server.requests(), 2);
  const auto sent = njson::parse(server.bodies().at(1))["messages"];
  ASSERT_GE(sent.size(), 3u) << sent.dump();
  EXPECT_EQ(sent[sent.size() - 2]["role"], "assistant");
  EXPECT_NE(sent[sent.size() - 2].dump().find(R"("text":"First0123456789abcdefghijklmn")"), std::string::npos);
  EXPECT_EQ(sent.back()["role"], "user");
  EXPECT_NE(sent.back().dump().find("and more"), std::string::npos) << sent.dump();
}

// The kernel's fn::bot_take_followups, as the module template defines it.
std::string kernel_take_followups() {
  std::ifstream in(test::source_dir() / "module-template/system/database/schema/010_functions/z_bots.surql");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto from = text.find("DEFINE FUNCTION fn::bot_take_followups(");
  const std::string_view tail = "PERMISSIONS WHERE $auth = NONE OR fn::session_live();";
  const auto to = text.find(tail, from);
  if (from == std::string::npos || to == std::string::npos) throw std::runtime_error("no fn::bot_take_followups");
  return text.substr(from, to + tail.size() - from);
}

// While it lives, a question joins the running reply of its asker right
// after the reply's answer was charged and its follow-ups taken (none), as a
// person's question sent at that moment would: the kernel's take runs under
// another name, and the take in its place asks once, in the same statement.
class QuestionAfterTheLastTake {
 public:
  static constexpr std::string_view kQuestion = "kvlate-question-qzxw";
  QuestionAfterTheLastTake() {
    const auto kernel = kernel_take_followups();
    auto renamed = kernel;
    renamed.replace(0, std::string_view("DEFINE FUNCTION fn::bot_take_followups").size(),
                    "DEFINE FUNCTION OVERWRITE fn::kernel_take_followups");
    drive_row(renamed + " RETURN true;");
    drive_row(
        fmt::format("DEFINE FUNCTION OVERWRITE fn::bot_take_followups($args: object) -> object {{ "
                    "LET $out = fn::kernel_take_followups($args); "
                    "LET $turn = (SELECT tokens_used, bot.name AS bot FROM ONLY fn::record_from_text($args.turn)); "
                    "IF array::len($out.messages) = 0 AND $turn.tokens_used > 0 "
                    "AND count(SELECT id FROM channel_message WHERE body = '{0}') = 0 {{ "
                    "fn::bot_ask({{ name: $turn.bot, body: '{0}', source: 'ui' }}); }}; RETURN $out; }} "
                    "PERMISSIONS WHERE $auth = NONE OR fn::session_live(); RETURN true;",
                    kQuestion));
  }
  QuestionAfterTheLastTake(const QuestionAfterTheLastTake&) = delete;
  QuestionAfterTheLastTake& operator=(const QuestionAfterTheLastTake&) = delete;
  ~QuestionAfterTheLastTake() {
    auto kernel = kernel_take_followups();
    kernel.replace(0, std::string_view("DEFINE FUNCTION").size(), "DEFINE FUNCTION OVERWRITE");
    drive_row(kernel + " REMOVE FUNCTION fn::kernel_take_followups; RETURN true;");
  }
};

// A question that joins as the reply is ending (its last answer charged,
// no follow-up taken, the settlement not yet written) is not lost with the
// reply's end: the settlement leaves the reply open and the next model call
// answers it.
TEST_F(BotDrive, AQuestionJoinedAsTheReplyEndsIsAnsweredByIt) {
  Server server(script({Answer{Piece{started() + said("First answer") + ended()}},
                        Answer{Piece{started() + said("Late answer") + ended()}}}));
  bind_to(server);
  const auto a = drive_asker("drv_late");
  std::optional<QuestionAfterTheLastTake> joining;
  joining.emplace();
  auto turn = ui_ask(a, "first question");
  const std::string id = turn.turn;
  const auto reply = turn.reply;
  const auto ended = drive_turn_with(a, std::move(turn), true, std::nullopt);
  joining.reset();
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*ended), "reply");
  EXPECT_EQ(turn_status(id), "done");
  EXPECT_EQ(body_of_reply(reply), "First answer\n\nLate answer");
  ASSERT_EQ(server.requests(), 2);
  const auto sent = njson::parse(server.bodies().at(1))["messages"];
  EXPECT_EQ(sent.back()["role"], "user");
  EXPECT_NE(sent.back().dump().find(QuestionAfterTheLastTake::kQuestion), std::string::npos) << sent.dump();
  EXPECT_NE(sent[sent.size() - 2].dump().find("First answer"), std::string::npos) << sent.dump();
}

// Virtual time: sleeps end when the test moves the clock past them.
struct DriveVirtualClock {
  std::mutex mutex;
  std::condition_variable cv;
  std::chrono::seconds now{0};
  struct Sleeper {
    std::chrono::seconds due;
    std::shared_ptr<async::Notifier> wake;
  };
  std::vector<Sleeper> asleep;
  std::vector<std::pair<long, long>> sleeps;  // (at, for) in seconds
  const async::Clock::time_point epoch = async::Clock::now();

  boost::asio::awaitable<void> sleep(async::Clock::duration d) {
    auto wake = std::make_shared<async::Notifier>();
    auto waiter = wake->prepare();
    {
      std::lock_guard lock(mutex);
      const auto length = std::chrono::ceil<std::chrono::seconds>(d);
      sleeps.emplace_back(now.count(), length.count());
      asleep.push_back({now + length, wake});
      cv.notify_all();
    }
    co_await waiter.wait();
  }

  async::Clock::time_point at() {
    std::lock_guard lock(mutex);
    return epoch + now;
  }

  void advance(std::chrono::seconds to) {
    std::lock_guard lock(mutex);
    now = to;
    std::erase_if(asleep, [&](const Sleeper& s) {
      if (s.due > now) return false;
      s.wake->notify_one();
      return true;
    });
  }

  std::size_t sleeps_begun() {
    std::lock_guard lock(mutex);
    return sleeps.size();
  }

  // True when a sleep begun after the first `from` ends by `t`.
  bool slept_since_until_at_most(std::size_t from, std::chrono::seconds t) {
    std::lock_guard lock(mutex);
    return std::any_of(sleeps.begin() + static_cast<std::ptrdiff_t>(std::min(from, sleeps.size())), sleeps.end(),
                       [&](const std::pair<long, long>& s) { return s.first + s.second <= t.count(); });
  }

  // True once someone sleeps past `t`.
  bool sleeping_past(std::chrono::seconds t) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 120s, [&] {
      return std::any_of(asleep.begin(), asleep.end(), [&](const Sleeper& s) { return s.due > t; });
    });
  }
};

TEST_F(BotDrive, ASilentStreamKeepsItsLease) {
  Server server(script({Answer{Piece{started()}, Piece{said("Late") + ended(), true}}}));
  bind_to(server);
  const auto a = drive_asker("drv_gus");
  auto time = std::make_shared<DriveVirtualClock>();
  auto clock = bot_rows::system_turn_clock();
  clock.now = [time] { return time->at(); };
  clock.sleep = [time](async::Clock::duration d) { return time->sleep(d); };
  auto asking = std::async(std::launch::async, [&] { return ask_bot(a, "think hard", caller_with(a, clock)); });
  const ReleaseAll releasing{server};
  ASSERT_TRUE(server.wait_held(1));
  ASSERT_TRUE(time->sleeping_past(0s));
  const std::string turn = open_turn_of(a);
  const auto lease_until = [&] { return drive_row(fmt::format("SELECT VALUE lease_until FROM ONLY {};", turn)); };
  auto last = lease_until();
  for (const auto t : {10s, 20s, 30s}) {
    time->advance(t);
    ASSERT_TRUE(time->sleeping_past(t)) << t.count();
    const auto now = lease_until();
    EXPECT_NE(now, last) << "claimed at " << t.count();
    last = now;
  }
  time->advance(35s);
  server.release();
  const auto outcome = outcome_of(asking.get());
  EXPECT_EQ(outcome["outcome"], "reply") << outcome.dump();
  EXPECT_EQ(outcome["body"], "Late");
  std::lock_guard lock(time->mutex);
  const std::vector<std::pair<long, long>> want{{0, 10}, {10, 10}, {20, 10}, {30, 10}};
  EXPECT_EQ(time->sleeps, want);
}

// Every reply text write a drive sends, kept by the database as it arrives:
// the kernel's fn::bot_reply_text runs unchanged (under another name) behind
// one that first records the text the call carries, so what is counted is
// what the drive wrote, not what anyone read.
struct TextWrites {
  TextWrites() {
    kernel_ = drive_row("RETURN (INFO FOR DB).functions.bot_reply_text;").get<std::string>();
    const std::string head = "DEFINE FUNCTION fn::bot_reply_text(";
    const auto permissions = kernel_.rfind(" PERMISSIONS ");
    if (!kernel_.starts_with(head) || permissions == std::string::npos) throw std::runtime_error(kernel_);
    value_in(admission_world().registry,
             "DEFINE TABLE OVERWRITE drv_text_write SCHEMALESS PERMISSIONS FULL; "
             "DEFINE FUNCTION OVERWRITE fn::drv_kernel_reply_text(" +
                 kernel_.substr(head.size()) +
                 "; DEFINE FUNCTION OVERWRITE fn::bot_reply_text($args: object) -> object { "
                 "CREATE drv_text_write SET turn = $args.turn, place = $args.at, append = $args.append, "
                 "body = $args.body, closing = ($args.closing = true); RETURN fn::drv_kernel_reply_text($args); }" +
                 kernel_.substr(permissions) + "; RETURN true;");
  }
  TextWrites(const TextWrites&) = delete;
  TextWrites& operator=(const TextWrites&) = delete;
  ~TextWrites() {
    try {
      value_in(admission_world().registry, "DEFINE FUNCTION OVERWRITE" +
                                               kernel_.substr(std::string("DEFINE FUNCTION").size()) +
                                               "; REMOVE FUNCTION fn::drv_kernel_reply_text; RETURN true;");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the kernel's fn::bot_reply_text was not put back: " << e.what();
    }
  }
  // The texts the turn's appending writes carried, in the order of their places.
  static std::vector<std::string> appended(const std::string& turn) {
    return drive_row(fmt::format("RETURN (SELECT append, place FROM drv_text_write WHERE turn = {} AND "
                                 "type::is_string(append) ORDER BY place).map(|$w| $w.append);",
                                 test::sql_text(turn)))
        .get<std::vector<std::string>>();
  }
  // The characters of text every write of the turn carried, appended or
  // whole.
  static std::size_t written_chars(const std::string& turn) {
    return drive_row(fmt::format("RETURN math::sum((SELECT VALUE string::len(append ?? '') + string::len(body ?? '') "
                                 "FROM drv_text_write WHERE turn = {}));",
                                 test::sql_text(turn)))
        .get<std::size_t>();
  }
  // Whether the turn's writes of a whole body were one, the closing one,
  // with `body`; else what they were.
  static testing::AssertionResult closing_alone_was_whole(const std::string& turn, const std::string& body) {
    const auto whole = drive_row(fmt::format(
        "RETURN (SELECT closing, body FROM drv_text_write WHERE turn = {} AND type::is_string(body)).map(|$w| "
        "[$w.closing, $w.body]);",
        test::sql_text(turn)));
    if (whole == njson::array({njson::array({true, body})})) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << whole.size() << " writes of a whole body:";
    for (const auto& w : whole) failure << " [closing " << w[0] << ", " << w[1].get<std::string>().size() << " bytes]";
    return failure << "; the closing one alone was to carry the " << body.size() << " bytes";
  }

 private:
  std::string kernel_;
};

// A long reply streamed in small pieces while no time passes: its first
// text is written at once and the rest with the closing write, not after
// every few characters, and what the drive writes is the reply about once:
// the first write is a short start of it, even when much more had arrived
// when it fell due. Text that waits reaches the row within a second of the
// last write even when the model then falls silent.
TEST_F(BotDrive, ALongReplyIsWrittenAtABoundedRate) {
  const TextWrites writes;
  // A long first event, then many short ones, the end held back until the
  // first write has landed: the first write always comes, with at least the
  // long event arrived.
  std::string want(30000, 'w');
  std::string burst = started() + said(want);
  for (int i = 0; i < 12000; ++i) {
    const auto piece = fmt::format("{:05}", i % 100000);
    burst += said(piece);
    want += piece;
  }
  Server server(script({Answer{Piece{burst}, Piece{ended(), true}},
                        Answer{Piece{started() + said("First")}, Piece{said(" then more words to come"), true},
                               Piece{said(" and the end") + ended(), true}}}));
  bind_to(server);
  const auto a = drive_asker("drv_lou");
  auto time = std::make_shared<DriveVirtualClock>();
  auto clock = bot_rows::system_turn_clock();
  clock.now = [time] { return time->at(); };
  clock.sleep = [time](async::Clock::duration d) { return time->sleep(d); };

  std::string turn;
  {
    auto asking = std::async(std::launch::async, [&] { return ask_bot(a, "a long one", caller_with(a, clock)); });
    // The end goes out once, whatever stops the test here.
    struct ReleaseEnd {
      Server& server;
      ~ReleaseEnd() { server.release(); }
    };
    {
      const ReleaseEnd releasing{server};
      ASSERT_TRUE(server.wait_held(1));
      turn = open_turn_of(a);
      for (int i = 0; i < 6000 && TextWrites::appended(turn).empty(); ++i) std::this_thread::sleep_for(10ms);
    }
    const auto outcome = outcome_of(asking.get());
    ASSERT_EQ(outcome["outcome"], "reply") << outcome.dump().substr(0, 400);
  }
  const auto reply =
      drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn)).get<std::string>();
  EXPECT_EQ(body_of_reply(reply), want);
  // The first text once, a start of the reply, then the whole body once, in
  // the closing: about the reply's length in all.
  const auto first = TextWrites::appended(turn);
  ASSERT_EQ(first.size(), 1u) << first.size() << " writes before the closing";
  EXPECT_TRUE(want.starts_with(first[0])) << first[0].substr(0, 100);
  EXPECT_TRUE(TextWrites::closing_alone_was_whole(turn, want));
  EXPECT_LE(TextWrites::written_chars(turn), want.size() + want.size() / 10)
      << "a first write of " << first[0].size() << " characters";

  auto asking = std::async(std::launch::async, [&] { return ask_bot(a, "then go quiet", caller_with(a, clock)); });
  const ReleaseAll releasing{server};
  ASSERT_TRUE(server.wait_held(2));
  const std::string quiet = open_turn_of(a);
  const auto quiet_reply =
      drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", quiet)).get<std::string>();
  const auto shows = [&](std::string_view want_text) {
    for (int i = 0; i < 6000 && body_of_reply(quiet_reply) != want_text; ++i) std::this_thread::sleep_for(10ms);
    return body_of_reply(quiet_reply);
  };
  EXPECT_EQ(shows("First"), "First");
  // The next text waits for its write, and the model falls silent: the
  // drive, having taken it, sleeps until a second after the first write at
  // most, that second passes, and the write ends the wait.
  const auto slept_before = time->sleeps_begun();
  server.release();
  ASSERT_TRUE(server.wait_held(3));
  bool due_within_a_second = false;
  for (int i = 0; i < 6000 && !due_within_a_second; ++i) {
    due_within_a_second = time->slept_since_until_at_most(slept_before, 1s);
    if (!due_within_a_second) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(due_within_a_second) << body_of_reply(quiet_reply);
  time->advance(1s);
  EXPECT_EQ(shows("First then more words to come"), "First then more words to come");
  server.release();
  const auto ended_quiet = outcome_of(asking.get());
  EXPECT_EQ(ended_quiet["body"], "First then more words to come and the end") << ended_quiet.dump();
}

// A reply whose text comes slowly is written as it grows, and each write
// carries only the text added since the one before: the appending writes
// carry every part of the text once, in order, and the only write of the
// whole body is the closing one. Whole-body writes would send the text
// about fifteen times over. Readers of the row see every part as it lands.
TEST_F(BotDrive, ASlowReplySendsEachPartOfItsTextOnce) {
  const TextWrites writes;
  constexpr int kParts = 30;
  std::vector<std::string> parts;
  std::string want;
  Answer answer;
  for (int k = 0; k < kParts; ++k) {
    std::string part = fmt::format("[{:02}]", k);
    while (part.size() < 4000) part += " caf\u00e9 \u2713 words";
    parts.push_back(part);
    want += part;
    answer.push_back(Piece{(k == 0 ? started() : std::string()) + said(part), k > 0});
  }
  answer.push_back(Piece{ended(), true});
  Server server(script({answer}));
  bind_to(server);
  const auto a = drive_asker("drv_sly");
  auto time = std::make_shared<DriveVirtualClock>();
  auto clock = bot_rows::system_turn_clock();
  clock.now = [time] { return time->at(); };
  clock.sleep = [time](async::Clock::duration d) { return time->sleep(d); };
  auto asking = std::async(std::launch::async, [&] { return ask_bot(a, "slowly", caller_with(a, clock)); });
  struct ReleaseRest {
    Server& server;
    ~ReleaseRest() {
      for (int i = 0; i <= kParts; ++i) server.release();
    }
  } releasing{server};
  ASSERT_TRUE(server.wait_held(1));
  const std::string turn = open_turn_of(a);
  const auto reply =
      drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn)).get<std::string>();
  std::string shown;
  std::chrono::seconds now{0};
  for (int k = 0; k < kParts; ++k) {
    shown += parts[k];
    bool seen = false;
    for (int i = 0; i < 3000 && !seen; ++i) {
      seen = body_of_reply(reply) == shown;
      if (!seen) {
        now += 1s;
        time->advance(now);
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(seen) << "part " << k << " never reached the row";
    server.release();
  }
  const auto outcome = outcome_of(asking.get());
  ASSERT_EQ(outcome["outcome"], "reply") << outcome.dump().substr(0, 400);
  EXPECT_EQ(body_of_reply(reply), want);
  const auto appended = TextWrites::appended(turn);
  EXPECT_TRUE(appended == parts) << appended.size() << " appending writes for " << kParts << " parts";
  EXPECT_TRUE(TextWrites::closing_alone_was_whole(turn, want));
}

// The tool rows of a turn in their order: [name, body] pairs.
njson tool_rows_of(const std::string& turn) {
  return drive_row(fmt::format(
      "RETURN (SELECT name, body, seq FROM channel_message WHERE turn = {} AND role = 'tool' ORDER BY seq).map(|$r| "
      "[$r.name, $r.body]);",
      turn));
}

// [name, body] rows, as tool_rows_of gives them.
njson rows(std::vector<std::pair<std::string, std::string>> pairs) {
  njson out = njson::array();
  for (auto& [name, body] : pairs) out.push_back(njson::array({name, body}));
  return out;
}

std::string echo_call(std::string_view text) { return fmt::format("dt_auto\n{{\n  \"text\": \"{}\"\n}}", text); }

TEST_F(BotDrive, ToolsRunInOrderAndTheirResultsGoBackTogether) {
  Server server(script({Answer{Piece{started() + said("Looking") + tool_use(1, "tu_1", "dt_auto", {{"text", "one"}}) +
                                     tool_use(2, "tu_2", "dt_auto", {{"text", "two"}}) + ended("tool_use")}},
                        Answer{Piece{started() + said("Both ran") + ended()}}}));
  bind_to(server);
  const auto a = drive_asker("drv_hal");
  const auto outcome = outcome_of(ask_bot(a, "use both"));
  EXPECT_EQ(outcome["outcome"], "reply") << outcome.dump();
  EXPECT_EQ(outcome["status"], "done");
  EXPECT_EQ(outcome["body"], "Looking\n\nBoth ran");
  const std::string turn = outcome.value("turn", "bot_turn:none");
  EXPECT_EQ(tool_rows_of(turn), rows({{"dt_auto", echo_call("one")},
                                      {"dt_auto", R"({"echo":"one"})"},
                                      {"dt_auto", echo_call("two")},
                                      {"dt_auto", R"({"echo":"two"})"}}));
  // Two tool steps counted against the budget.
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE tool_calls_used FROM ONLY {};", turn)), 2);
  ASSERT_EQ(server.requests(), 2);
  const auto sent = njson::parse(server.bodies().at(1))["messages"];
  ASSERT_GE(sent.size(), 2u);
  const auto asked = sent[sent.size() - 2];
  EXPECT_EQ(asked["role"], "assistant");
  EXPECT_EQ(asked["content"], njson::parse(R"([{"type":"text","text":"Looking"},
      {"type":"tool_use","id":"tu_1","name":"dt_auto","input":{"text":"one"}},
      {"type":"tool_use","id":"tu_2","name":"dt_auto","input":{"text":"two"}}])"));
  EXPECT_EQ(sent.back(), njson::parse(R"({"role":"user","content":[
      {"type":"tool_result","tool_use_id":"tu_1","content":"{\"echo\":\"one\"}"},
      {"type":"tool_result","tool_use_id":"tu_2","content":"{\"echo\":\"two\"}"}]})"));
}

// A follow-up folded while the model asks for a tool reaches the next model
// call, taken by the checks before it, and is taken once.
TEST_F(BotDrive, AFollowUpDuringAToolStepJoinsTheNextModelCall) {
  Server server(script({Answer{Piece{started() + said("Looking")},
                               Piece{tool_use(1, "tu_1", "dt_auto", {{"text", "one"}}) + ended("tool_use"), true}},
                        Answer{Piece{started() + said("Done") + ended()}}}));
  bind_to(server);
  const auto a = drive_asker("drv_ftl");
  auto asking = std::async(std::launch::async, [&] { return ask_bot(a, "look it up"); });
  const ReleaseAll releasing{server};
  ASSERT_TRUE(server.wait_held(1));
  auto second = run(audit::admit_for_tool(a.context, "root"));
  ASSERT_TRUE(second) << second.error();
  const auto folded = run(bot_rows::call_bot_row_function(
      *second, kBotAskSql,
      bot_rows::bot_ask_args(a.bot, "and the qzvw other one", "ui", std::nullopt, std::nullopt, false), nullptr));
  ASSERT_TRUE(folded) << folded.error();
  ASSERT_TRUE(bot_rows::ask_outcome_from_json(*folded));
  server.release();
  const auto outcome = outcome_of(asking.get());
  EXPECT_EQ(outcome["outcome"], "reply") << outcome.dump();
  ASSERT_EQ(server.requests(), 2);
  const auto sent = njson::parse(server.bodies().at(1))["messages"];
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["role"], "user");
  EXPECT_NE(sent.back().dump().find("tu_1"), std::string::npos) << sent.dump();
  EXPECT_NE(sent.back().dump().find("and the qzvw other one"), std::string::npos) << sent.dump();
  const std::string turn = outcome.value("turn", "bot_turn:none");
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE followups FROM ONLY {};", turn)), njson::array());
}

TEST_F(BotDrive, AToolNeedingApprovalParksTheReplyThenAnApprovedCallRunsFirst) {
  Server server(script(
      {Answer{Piece{started() + tool_use(0, "tu_ask", "dt_ask", {{"text", "hi"}}) + ended("tool_use")}},
       Answer{Piece{started() + said("It echoed") + ended()}}, Answer{Piece{started() + said("Went on") + ended()}}}));
  bind_to(server);
  const auto a = drive_asker("drv_ida");
  const auto asked = ask_bot(a, "ask first");
  ASSERT_TRUE(asked) << asked.error();
  const std::string turn = njson::parse(*asked).value("turn", "bot_turn:none");
  EXPECT_EQ(*asked, fmt::format(R"({{"outcome":"waiting-approval","turn":"{}","status":"waiting-approval",)"
                                R"("pending_tool":"dt_ask","pending_module":"root","parent":null,"depth":0,)"
                                R"("wait_deadline":null}})",
                                turn));
  EXPECT_EQ(tool_rows_of(turn),
            rows({{"dt_ask", "dt_ask\n{\n  \"text\": \"hi\"\n}"},
                  {"dt_ask", R"({"args":{"text":"hi"},"module":"root","needs_approval":true,"tool":"dt_ask"})"}}));
  EXPECT_EQ(drive_row(fmt::format(
                "SELECT VALUE [status, lease_owner, pending_tool, pending_module, "
                "(SELECT VALUE pending_args FROM ONLY type::record('bot_turn_words', record::id($parent.id))), "
                "pending_tool_use_id, pending_native] FROM ONLY {};",
                turn)),
            njson::parse(R"(["waiting-approval",null,"dt_ask","root",{"text":"hi"},"tu_ask",false])"));
  EXPECT_EQ(test::audit_rows_of(admission_world().registry, "drv_ida").size(), 0u) << "nothing ran";
  // Parked, nothing in this process waits for the decision.
  EXPECT_FALSE(bot_rows::deliver_approval(turn, false));

  // The approval resumes the turn in the database and hands the call to a new drive.
  auto resumed = run(resume_approval(a.session, turn, nullptr));
  ASSERT_TRUE(resumed) << resumed.error();
  const auto* answer = bot_rows::answer_object(*resumed);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(json::write_sorted(*answer->find("pending")),
            R"({"args":{"text":"hi"},"module":"root","native":false,"tool":"dt_ask","tool_use_id":"tu_ask"})");
  auto claimed = bot_rows::claimed_turn_from_json(*answer->find("context"));
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->turn, turn);
  EXPECT_EQ(turn_status(turn), "open");
  const auto driven =
      drive_turn_with(a, std::move(*claimed), false,
                      PendingToolCall{"tu_ask", "root", "dt_ask", test::json_value(R"({"text":"hi"})"), false});
  ASSERT_TRUE(driven) << driven.error().text;
  EXPECT_EQ(bot_rows::ask_outcome_json(*driven),
            fmt::format(R"({{"outcome":"reply","turn":"{}","status":"done","body":"It echoed","parent":null,)"
                        R"("depth":0,"wait_deadline":null}})",
                        turn));
  EXPECT_EQ(tool_rows_of(turn).back(), njson::array({"dt_ask", R"({"echo":"hi"})"}));
  ASSERT_EQ(server.requests(), 2);
  const auto sent = njson::parse(server.bodies().at(1))["messages"];
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2], njson::parse(R"({"role":"assistant","content":[{"type":"tool_use","id":"tu_ask",
      "name":"use_tool","input":{"tool":"dt_ask","module":"root","args":{"text":"hi"}}}]})"));
  EXPECT_EQ(sent.back(), njson::parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_ask",
      "content":"{\"echo\":\"hi\"}"}]})"));

  // A native approval whose arguments name a module is refused as the
  // call's result, and the reply goes on.
  auto native_turn = ui_ask(a, "query then");
  const std::string native_id = native_turn.turn;
  const auto native = drive_turn_with(
      a, std::move(native_turn), false,
      PendingToolCall{"tu_q", "root", "query", test::json_value(R"({"sql":"RETURN 1;","module":"kid"})"), true});
  ASSERT_TRUE(native) << native.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*native), "reply");
  EXPECT_EQ(tool_rows_of(native_id), rows({{"query", "query: invalid native approval"}}));
  const auto shown = njson::parse(server.bodies().at(2))["messages"];
  EXPECT_EQ(shown[shown.size() - 2]["content"][0]["input"], njson::parse(R"({"module":"root","sql":"RETURN 1;"})"));
}

TEST_F(BotDrive, AWaitingReplyTakesTheDecisionInProcess) {
  const auto ask_tool = [] {
    return Answer{Piece{started() + tool_use(0, "tu_w", "dt_ask", {{"text", "wait"}}) + ended("tool_use")}};
  };
  const auto finish = [] { return Answer{Piece{started() + said("Finished") + ended()}}; };
  Server server(script({ask_tool(), finish(), ask_tool(), ask_tool(), finish()}));
  bind_to(server);
  // One asker per case: a turn left parked keeps its conversation busy.
  std::vector<std::unique_ptr<DriveAsker>> askers;
  const auto waiting_drive = [&](std::string body) {
    askers.push_back(std::make_unique<DriveAsker>(drive_asker(fmt::format("drv_jo{}", askers.size()))));
    const auto& a = *askers.back();
    auto turn = ui_ask(a, body);
    const std::string id = turn.turn;
    auto driving = std::async(std::launch::async, [&a, t = std::move(turn)]() mutable {
      return drive_turn_with(a, std::move(t), false, std::nullopt);
    });
    EXPECT_TRUE(shows_status(id, "waiting-approval")) << id;
    return std::pair{id, std::move(driving)};
  };
  const auto always_rows = [&] {
    return drive_row(fmt::format("SELECT VALUE [module, tool, native] FROM tool_always_allow WHERE user = {};",
                                 askers.back()->user));
  };
  const std::string marker = R"({"args":{"text":"wait"},"module":"root","needs_approval":true,"tool":"dt_ask"})";
  {
    auto [turn, driving] = waiting_drive("approve once");
    EXPECT_TRUE(bot_rows::deliver_approval(turn, false));
    const auto driven = driving.get();
    ASSERT_TRUE(driven) << driven.error().text;
    EXPECT_EQ(bot_rows::outcome_kind(*driven), "reply");
    EXPECT_EQ(
        tool_rows_of(turn),
        rows({{"dt_ask", "dt_ask\n{\n  \"text\": \"wait\"\n}"}, {"dt_ask", marker}, {"dt_ask", R"({"echo":"wait"})"}}));
    EXPECT_EQ(always_rows(), njson::array());
  }
  // A newer waiter for the turn ends the wait as a stop; the turn stays
  // parked with its call for a later approval.
  {
    auto [turn, driving] = waiting_drive("replaced");
    const auto newer = bot_rows::register_approval_waiter(turn);
    const auto driven = driving.get();
    ASSERT_FALSE(driven);
    EXPECT_EQ(driven.error().code, ReplyErrc::kUnconfirmed);
    EXPECT_EQ(driven.error().text, kUnconfirmed);
    EXPECT_EQ(turn_status(turn), "waiting-approval");
    EXPECT_EQ(tool_rows_of(turn).size(), 2u) << "the call did not run";
  }
  {
    auto [turn, driving] = waiting_drive("always");
    EXPECT_TRUE(bot_rows::deliver_approval(turn, true));
    const auto driven = driving.get();
    ASSERT_TRUE(driven) << driven.error().text;
    EXPECT_EQ(bot_rows::outcome_kind(*driven), "reply");
    EXPECT_EQ(always_rows(), njson::parse(R"([["root","dt_ask",false]])"));
    EXPECT_EQ(tool_rows_of(turn).back(), njson::array({"dt_ask", R"({"echo":"wait"})"}));
  }
}

TEST_F(BotDrive, ToolOutputIsCappedAndAStopBetweenToolsEndsTheReply) {
  const std::string long_text(239, 'x');  // {"echo":"x…"} is 250 characters
  Server server(
      script({Answer{Piece{started() + tool_use(0, "tu_c", "dt_auto", {{"text", long_text}}) + ended("tool_use")}},
              Answer{Piece{started() + said("Capped") + ended()}},
              Answer{Piece{started() + tool_use(0, "tu_s1", "dt_stopper", njson::object()) +
                           tool_use(1, "tu_s2", "dt_auto", {{"text", "two"}}) +
                           tool_use(2, "tu_s3", "dt_auto", {{"text", "three"}}) + ended("tool_use")}}}));
  bind_to(server);
  const auto a = drive_asker("drv_kai");
  drive_row("UPSERT bot_settings:current SET tool_result_char_cap = 100;");
  auto turn = ui_ask(a, "long output");
  drive_row("UPDATE bot_settings:current SET tool_result_char_cap = NONE;");
  const std::string id = turn.turn;
  const auto capped = drive_turn_with(a, std::move(turn), true, std::nullopt);
  ASSERT_TRUE(capped) << capped.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*capped), "reply");
  const std::string first_100 = std::string(R"({"echo":")") + std::string(91, 'x');
  const auto capped_rows = tool_rows_of(id);
  ASSERT_EQ(capped_rows.size(), 2u) << capped_rows.dump();
  EXPECT_EQ(capped_rows[1][1], first_100);
  // Two answers of 5 tokens each, and the output's 100 characters as 25.
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE tokens_used FROM ONLY {};", id)), 35);
  EXPECT_EQ(njson::parse(server.bodies().at(1))["messages"].back()["content"][0]["content"], first_100);

  const auto stopped = outcome_of(ask_bot(a, "three tools"));
  EXPECT_EQ(stopped["outcome"], "stopped") << stopped.dump();
  const std::string stopped_turn = stopped.value("turn", "bot_turn:none");
  EXPECT_EQ(tool_rows_of(stopped_turn), rows({{"dt_stopper", "dt_stopper\n{}"}, {"dt_stopper", "\"asked\""}}));
  EXPECT_EQ(server.requests(), 3) << "no model call after the stop";
}

TEST(BotToolTexts, CapsCallBodiesMarkersAndScripts) {
  struct Case {
    std::string text;
    std::size_t cap;
    std::string want;
  };
  const std::vector<Case> cases{
      {"  \n\t ", 10, "(empty result)"},
      {"  abc  ", 10, "abc"},
      {"abcdef", 3, "abc"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"abc", 0, "a"},
      {std::string(600000, 'y'), 500000, std::string(500000, 'y')},
      {std::string(600000, 'y'), 900000, std::string(500000, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(cap_tool_result_text(c.text, c.cap), c.want) << c.text.substr(0, 20);

  EXPECT_EQ(tool_call_body("find_tools", test::json_value("{}"), 500000), "find_tools\n{}");
  EXPECT_EQ(tool_call_body("t", test::json_value(R"({"b":[1,{}],"a":{"z":true,"y":[]}})"), 500000),
            "t\n{\n  \"a\": {\n    \"y\": [],\n    \"z\": true\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(approval_marker("kid", "greet", test::json_value("{}"), 500000),
            R"({"args":{},"module":"kid","needs_approval":true,"tool":"greet"})");
  EXPECT_EQ(approval_marker("kid", "greet", test::json_value("{}"), 10), R"({"args":{})");

  EXPECT_EQ(kResumeGuard.size(), 643u);
  EXPECT_EQ(kReceiptCheckScript.size(), 498u);
  EXPECT_EQ(resume_script(), std::string("RETURN {\n") + std::string(kResumeGuard.substr(0, kResumeGuard.size() - 1)) +
                                 "\nRETURN fn::bot_reply_resume_approval($args);\n};");
}

// ---- approval decisions, heartbeat wakes, the orphan sweep ----
boost::asio::awaitable<http::Response> approve_here(bots_api::AdmittedApproval approval) {
  approval.executor = co_await boost::asio::this_coro::executor;
  co_return co_await bots_api::approve_admitted(std::move(approval));
}

// The refusal of a decision on a call that no longer waits, as a person reads it.
constexpr std::string_view kNotWaitingWords =
    "This call no longer waits for approval: the reply has moved on or ended.";

// The decision as `who` sends it; returns once a drive it started has ended.
std::pair<int, std::string> approve_as(const DriveAsker& who, const std::string& turn, bool always) {
  auto session = run(audit::admit_for_tool(who.context, "root"));
  if (!session) throw std::runtime_error("admission failed: " + session.error());
  const auto answer =
      run(approve_here(bots_api::AdmittedApproval{std::move(*session), who.context, turn, always, {}, nullptr}));
  if (answer.status == 204) return {204, ""};
  return {answer.status, njson::parse(answer.body).value("error", answer.body)};
}

std::string parked_turn_of(const std::expected<std::string, std::string>& asked) {
  const auto outcome = outcome_of(asked);
  EXPECT_EQ(outcome["outcome"], "waiting-approval") << outcome.dump();
  return outcome.value("turn", "bot_turn:none");
}

Answer asks_for(std::string_view id, std::string_view tool, std::string_view text) {
  return Answer{Piece{started() + tool_use(0, id, tool, {{"text", text}}) + ended("tool_use")}};
}
Answer says(std::string_view text) { return Answer{Piece{started() + said(text) + ended()}}; }

// An approved call runs within its reply: a bot asked through it counts
// the reply as its parent and one level deeper.
TEST_F(BotDrive, AnApprovedAskKeepsItsParentTurn) {
  Server server(script({says("Nested answer"), says("Outer answer")}));
  bind_to(server);
  const auto a = drive_asker("drv_oda");
  const auto other = drive_asker("drv_oli");
  auto outer = ui_ask(a, "ask the other bot");
  const std::string outer_id = outer.turn;
  const auto driven = drive_turn_with(
      a, std::move(outer), false,
      PendingToolCall{"tu_nest", "root", "dt_ask_bot",
                      test::json_value(fmt::format(R"({{"name":"{}","body":"anything new?"}})", other.bot)), false});
  ASSERT_TRUE(driven) << driven.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*driven), "reply");
  const auto nested = drive_row(fmt::format(
      "RETURN (SELECT <string>parent AS parent, depth, status FROM bot_turn WHERE actor = {} AND parent != NONE);",
      a.user));
  EXPECT_EQ(nested, njson::parse(fmt::format(R"([{{"parent":"{}","depth":1,"status":"done"}}])", outer_id)));
  ASSERT_EQ(tool_rows_of(outer_id).size(), 1u);
  EXPECT_NE(tool_rows_of(outer_id)[0][1].get<std::string>().find("Nested answer"), std::string::npos)
      << tool_rows_of(outer_id).dump();
}

TEST_F(BotDrive, TheAskersApprovalResumesAParkedReplyOrReachesTheWaitingOne) {
  Server server(script({asks_for("tu_a", "dt_ask", "first"), asks_for("tu_b", "dt_ask", "second"), says("All done")}));
  bind_to(server);
  const auto a = drive_asker("drv_lev");
  const auto other = drive_asker("drv_mia");
  const std::string turn = parked_turn_of(ask_bot(a, "two approvals"));

  // Someone else's decision never reaches the turn.
  EXPECT_EQ(approve_as(other, turn, false), (std::pair<int, std::string>{400, std::string(kNotWaitingWords)}));
  EXPECT_EQ(turn_status(turn), "waiting-approval");

  // The asker's: the new drive runs the call, then waits in process for
  // the next one the model asks for.
  auto first = std::async(std::launch::async, [&] { return approve_as(a, turn, false); });
  // Parked again once the second marker is written and the turn shows waiting.
  bool waiting = false;
  for (int i = 0; i < 6000 && !waiting; ++i) {
    waiting = tool_rows_of(turn).size() == 5u && turn_status(turn) == "waiting-approval";
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting) << tool_rows_of(turn).dump();
  EXPECT_EQ(approve_as(other, turn, false), (std::pair<int, std::string>{400, std::string(kNotWaitingWords)}));
  // Delivered to the waiting drive: no resume is sent from here.
  EXPECT_EQ(approve_as(a, turn, false), (std::pair<int, std::string>{204, ""}));
  EXPECT_EQ(first.get(), (std::pair<int, std::string>{204, ""}));
  EXPECT_EQ(turn_status(turn), "done");
  EXPECT_EQ(body_of_reply(drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn))),
            "All done");
  EXPECT_EQ(tool_rows_of(turn),
            rows({{"dt_ask", "dt_ask\n{\n  \"text\": \"first\"\n}"},
                  {"dt_ask", R"({"args":{"text":"first"},"module":"root","needs_approval":true,"tool":"dt_ask"})"},
                  {"dt_ask", R"({"echo":"first"})"},
                  {"dt_ask", "dt_ask\n{\n  \"text\": \"second\"\n}"},
                  {"dt_ask", R"({"args":{"text":"second"},"module":"root","needs_approval":true,"tool":"dt_ask"})"},
                  {"dt_ask", R"({"echo":"second"})"}}));
  EXPECT_EQ(server.requests(), 3);
}

// Two drives of one turn, in that order: the reply task an approval started
// waits in process for the second call, then a newer drive of the turn (an
// approval that no waiter took, resumed in the database) runs that call and
// waits for the third. The older drive's wait ends as the newer one
// registers; its end (the step's, then the reply task's) leaves the newer
// drive's waiter and stop signal, so the next decision, or a stop, reaches it.
TEST_F(BotDrive, AnOlderDrivesEndLeavesTheNewerDriveOfTheTurnWaiting) {
  const auto drives = [] {
    return std::vector<Answer>{asks_for("tu_1", "dt_ask", "one"), asks_for("tu_2", "dt_ask", "two"),
                               asks_for("tu_3", "dt_ask", "three")};
  };
  std::vector<Answer> answers = drives();
  answers.push_back(says("Finished"));
  for (auto& answer : drives()) answers.push_back(std::move(answer));
  Server server(std::move(answers));
  bind_to(server);
  for (const bool decide : {true, false}) {
    SCOPED_TRACE(decide ? "a decision" : "a stop");
    const auto a = drive_asker(decide ? "drv_two_d" : "drv_two_s");
    const std::string turn = parked_turn_of(ask_bot(a, "three approvals"));
    const auto waits_with = [&turn](std::size_t tool_rows) {
      for (int i = 0; i < 6000; ++i) {
        if (tool_rows_of(turn).size() == tool_rows && turn_status(turn) == "waiting-approval") return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    auto older = std::async(std::launch::async, [&] { return approve_as(a, turn, false); });
    ASSERT_TRUE(waits_with(5)) << tool_rows_of(turn).dump();

    auto resumed = run(resume_approval(a.session, turn, nullptr));
    ASSERT_TRUE(resumed) << resumed.error();
    const auto* context = bot_rows::answer_object(*resumed)->find("context");
    ASSERT_NE(context, nullptr) << json::write_sorted(*resumed);
    auto claimed = bot_rows::claimed_turn_from_json(*context);
    ASSERT_TRUE(claimed) << claimed.error();
    auto newer = std::async(std::launch::async, [&a, t = std::move(*claimed)]() mutable {
      return drive_turn_with(a, std::move(t), false,
                             PendingToolCall{"tu_2", "root", "dt_ask", test::json_value(R"({"text":"two"})"), false});
    });
    ASSERT_TRUE(waits_with(8)) << tool_rows_of(turn).dump();
    // The older drive has ended, and with it its reply task.
    EXPECT_EQ(older.get(), (std::pair<int, std::string>{204, ""}));

    if (decide) {
      EXPECT_TRUE(bot_rows::deliver_approval(turn, false));
    } else {
      // As the stop request does: the turn is stopped, then its drive woken.
      const auto stopped = run(request::request_query(
          a.session, "RETURN fn::bot_stop($args);",
          {{"args", json::Value::object({json::Member{"turn", json::Value::string(turn), {}}})}}));
      ASSERT_TRUE(stopped) << stopped.error().text();
      const bool reached = bot_rows::signal_stop(turn);
      EXPECT_TRUE(reached) << "the stop path no longer finds the newer drive";
      // Unwoken, the drive would wait for good: a decision ends it.
      if (!reached) (void)bot_rows::deliver_approval(turn, false);
    }
    const auto driven = newer.get();
    ASSERT_TRUE(driven) << driven.error().text;
    EXPECT_EQ(bot_rows::outcome_kind(*driven), decide ? "reply" : "stopped");
    EXPECT_EQ(turn_status(turn), decide ? "done" : "stopped");
    EXPECT_EQ(tool_rows_of(turn).back(),
              decide ? njson::array({"dt_ask", R"({"echo":"three"})"})
                     : njson::array({"dt_ask", R"({"args":{"text":"three"},"module":"root","needs_approval":true,)"
                                               R"("tool":"dt_ask"})"}));
  }
  EXPECT_EQ(server.requests(), 7);
}

// A parked reply has no driver to see a stop: the stop settles it at once,
// so the bot answers the next ask, by the tool or by the API, as a new turn.
TEST_F(BotDrive, AStoppedParkedReplyIsSettledAndTheBotAnswersTheNextAsk) {
  Server server(script({Answer{Piece{started() + said("Looking it up") +
                                     tool_use(1, "tu_p", "dt_ask", {{"text", "x"}}) + ended("tool_use")}},
                        asks_for("tu_q", "dt_ask", "y"), says("Fresh answer"), says("Second fresh answer")}));
  bind_to(server);
  const auto a = drive_asker("drv_psi");
  const auto stop = [&](const std::string& turn) {
    const auto stopped = run(
        request::request_query(a.session, "RETURN fn::bot_stop($args);",
                               {{"args", json::Value::object({json::Member{"turn", json::Value::string(turn), {}}})}}));
    ASSERT_TRUE(stopped) << stopped.error().text();
  };
  const auto reply_of = [](const std::string& turn) {
    return drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn)).get<std::string>();
  };
  struct Case {
    std::string name, want_body;
  };
  for (const auto& c : std::vector<Case>{{"text before the call", "Looking it up\n\n_Stopped._"},
                                         {"no text before the call", "Stopped."}}) {
    SCOPED_TRACE(c.name);
    const std::string turn = parked_turn_of(ask_bot(a, "look it up"));
    stop(turn);
    EXPECT_EQ(drive_row(fmt::format("SELECT VALUE [status, stop, lease_owner, pending_tool, pending_tool_use_id, "
                                    "followups] FROM ONLY {};",
                                    turn)),
              njson::parse(R"(["stopped",true,null,null,null,[]])"));
    EXPECT_EQ(body_of_reply(reply_of(turn)), c.want_body);
  }
  // The next ask through the tool is answered, not refused.
  const auto next = outcome_of(ask_bot(a, "then something else"));
  EXPECT_EQ(next["outcome"], "reply") << next.dump();
  EXPECT_EQ(next["body"], "Fresh answer");
  // An ask as a person sends it opens a turn of its own, not folded into the stopped one.
  auto asked = ui_ask(a, "and once more");
  EXPECT_EQ(asked.reply_body, "");
  const auto driven = drive_turn(a, std::move(asked), caller_with(a));
  ASSERT_TRUE(driven) << driven.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*driven), "reply");
  EXPECT_EQ(server.requests(), 4);
}

// The asker's own session may stop its turn, but not mark it a heartbeat's
// (nested asks and connection rules treat those apart), nor take a stop
// back.
TEST_F(BotDrive, TheAskerCannotWriteWhatOnlyTheServiceWrites) {
  const auto a = drive_asker("drv_sol");
  auto turn = ui_ask(a, "hold on");
  const auto write = [&](const std::string& set) {
    return run(request::request_query(a.session, fmt::format("UPDATE {} SET {};", turn.turn, set)));
  };
  ASSERT_TRUE(write("heartbeat = true"));
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE heartbeat FROM ONLY {};", turn.turn)), false);
  ASSERT_TRUE(write("stop = true"));
  ASSERT_TRUE(write("stop = false"));
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE stop FROM ONLY {};", turn.turn)), true);
  // The service's own marking still works.
  drive_row(fmt::format("RETURN fn::bot_turn_mark_heartbeat({});", turn.turn));
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE heartbeat FROM ONLY {};", turn.turn)), true);
}

TEST_F(BotDrive, ApprovalsOfTurnsThatCannotGoOn) {
  Server server(
      script({asks_for("tu_1", "dt_ask", "x"), asks_for("tu_2", "dt_ask", "y"), asks_for("tu_3", "dt_ask", "z")}));
  bind_to(server);
  const auto a = drive_asker("drv_ned");
  using Answered = std::pair<int, std::string>;
  {
    const std::string turn = parked_turn_of(ask_bot(a, "then stop"));
    ASSERT_TRUE(run(request::request_query(
        a.session, "RETURN fn::bot_stop($args);",
        {{"args", json::Value::object({json::Member{"turn", json::Value::string(turn), {}}})}})));
    EXPECT_EQ(turn_status(turn), "stopped");
    EXPECT_EQ(approve_as(a, turn, true), (Answered{400, std::string(kNotWaitingWords)}));
  }
  {
    const std::string turn = parked_turn_of(ask_bot(a, "no budget"));
    drive_row(fmt::format("UPDATE {} SET tool_call_budget = 0;", turn));
    EXPECT_EQ(approve_as(a, turn, true), (Answered{400, "Could not open the reply."}));
    EXPECT_EQ(turn_status(turn), "failed");
    EXPECT_EQ(body_of_reply(drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn))),
              kToolsDisabled);
    EXPECT_EQ(drive_row(fmt::format("RETURN count(SELECT * FROM tool_always_allow WHERE user = {});", a.user)), 0);
  }
  {
    const std::string turn = parked_turn_of(ask_bot(a, "then unbind"));
    unbind_replies();
    // The reason a person can act on is said, as on the ask road.
    EXPECT_EQ(
        approve_as(a, turn, false),
        (Answered{400, fmt::format("The reply failed before it could start. {}", bot_turn::kRepliesNotConfigured)}));
    EXPECT_EQ(turn_status(turn), "failed");
  }
  for (const auto& [raw, want] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{{"  bot_turn:a1 ", "bot_turn:a1"},
                                                                       {" \t ", std::nullopt},
                                                                       {std::string(128, 't'), std::string(128, 't')},
                                                                       {std::string(129, 't'), std::nullopt}}) {
    EXPECT_EQ(bots_api::approve_turn_id(raw), want) << raw;
  }
}

heartbeat::BotWakeRequest wake_of(const DriveAsker& a, std::string instruction, std::string timeout = "1h") {
  auto settings = admission_world().settings;
  settings.surreal_namespace = "root";
  settings.surreal_database = admission_world().stage;
  return heartbeat::BotWakeRequest{std::move(settings), a.user, a.bot, std::move(instruction), std::move(timeout)};
}

TEST_F(BotDrive, AHeartbeatWakesABotAndRecordsItsReply) {
  Server server(script({says(std::string(9000, 'w')), asks_for("tu_h", "dt_ask", "later")}));
  bind_to(server);
  const auto a = drive_asker("drv_ola");
  const auto woken = run(heartbeat::bot_wake(wake_of(a, "good morning", "45s")));
  EXPECT_EQ(woken.status, "ok") << woken.error.value_or("");
  EXPECT_EQ(woken.result, std::string(8000, 'w'));
  const auto last = drive_row(fmt::format(
      "RETURN (SELECT heartbeat, deadline_secs, status, created_at FROM bot_turn WHERE actor = {} ORDER BY created_at "
      "DESC LIMIT 1)[0];",
      a.user));
  EXPECT_EQ(last["heartbeat"], true) << last.dump();
  EXPECT_EQ(last["status"], "done");

  const auto parked = run(heartbeat::bot_wake(wake_of(a, "needs a hand")));
  ASSERT_TRUE(parked.error) << parked.status;
  EXPECT_EQ(parked.status, "error");
  const std::string prefix = "bot ask left turn ";
  ASSERT_TRUE(parked.error->starts_with(prefix)) << *parked.error;
  const std::string turn = parked.error->substr(prefix.size(), parked.error->find(' ', prefix.size()) - prefix.size());
  EXPECT_EQ(*parked.error, prefix + turn + " status waiting-approval without a reply");
  EXPECT_EQ(turn_status(turn), "failed");
  EXPECT_EQ(body_of_reply(drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn))),
            heartbeat::kHeartbeatLeftNoReply);

  // Only an enabled account is woken for: a run_as of another table is not read.
  for (const auto* run_as : {"bot:helper", "", "user:nobody_here"}) {
    auto request = wake_of(a, "hi");
    request.run_as = run_as;
    const auto refused = run(heartbeat::bot_wake(std::move(request)));
    EXPECT_EQ(refused.error, std::string(heartbeat::kRunAsNotEnabled)) << run_as;
  }
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(BotDrive, AHeartbeatOfAChildModuleWakesItsBotAsTheModulesOwnAccount) {
  Server server(script({says("Kid is awake")}));
  ::setenv("KAVRO_AI_ANTHROPIC_BASE", server.base_url().c_str(), 1);
  const auto& w = admission_world();
  test::put_on_disk(w.kid, "system/declaration.json", "{}\n");
  const auto admin = drive_admin();
  for (const auto& args : {njson{{"module", "kid"},
                                 {"action", "save_connection"},
                                 {"connection_id", "kid_wake"},
                                 {"label", "kid_wake"},
                                 {"adapter", "anthropic"},
                                 {"secret", "sk-kid-test"}},
                           njson{{"module", "kid"},
                                 {"action", "select_feature"},
                                 {"feature_key", "agents.reply"},
                                 {"connection_id", "kid_wake"},
                                 {"model", "claude-sonnet-5"}}}) {
    const auto done = test::run_builtin(admin, "ai_integration", args);
    ASSERT_TRUE(done) << done.error();
  }
  test::make_local_user(w.kid, "kid_waker", "kid waker", false);
  value_in(w.kid,
           "CREATE bot SET name = 'Kid helper', key = 'kid-helper', db_user = user:agent_kid_helper, "
           "created_by = user:kid_waker;");
  auto settings = w.settings;
  settings.surreal_namespace = "kid";
  settings.surreal_database = w.stage;
  const auto woken =
      run(heartbeat::bot_wake(heartbeat::BotWakeRequest{settings, "user:kid_waker", "Kid helper", "wake up", "30s"}));
  EXPECT_EQ(woken.status, "ok") << woken.error.value_or("");
  EXPECT_EQ(woken.result, std::string("Kid is awake"));
}

// A provider that sends a little and then stalls: the wake ends at its
// cap, the reply settled out of time, not at the provider's time limit.
// The cap runs on a virtual clock, so a slow machine cannot spend it before
// the first text is written. The provider's request is limited to the time
// left as that clock reads it, but that limit runs on the real clock: the
// cap is long, so a loaded machine cannot spend the request's limit before
// the virtual clock reaches the cap (it then failed as a provider that broke
// off).
TEST_F(BotDrive, AHeartbeatWhoseProviderStallsEndsAtItsCap) {
  Server server(script({Answer{Piece{started() + said("Waking up")}, Piece{said(" never sent") + ended(), true}}}));
  bind_to(server);
  const ReleaseAll releasing{server};
  const auto a = drive_asker("drv_pat");
  auto time = std::make_shared<DriveVirtualClock>();
  auto clock = bot_rows::system_turn_clock();
  clock.now = [time] { return time->at(); };
  clock.sleep = [time](async::Clock::duration d) { return time->sleep(d); };
  auto waking =
      std::async(std::launch::async, [&] { return run(heartbeat::bot_wake(wake_of(a, "ping", "300s"), clock)); });
  ASSERT_TRUE(server.wait_held(1));
  const std::string turn = open_turn_of(a);
  const auto reply =
      drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn)).get<std::string>();
  for (int i = 0; i < 6000 && body_of_reply(reply) != "Waking up"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(body_of_reply(reply), "Waking up");
  // Again and again: a wait that starts after the clock moved is woken by the next move.
  for (int i = 0; i < 12000 && waking.wait_for(10ms) != std::future_status::ready; ++i) time->advance(301s);
  ASSERT_EQ(waking.wait_for(0s), std::future_status::ready) << "the wake outlived its cap";
  const auto woken = waking.get();
  EXPECT_EQ(woken.status, "error") << woken.result.value_or("");
  EXPECT_TRUE(woken.error.value_or("").starts_with("bot wake expired turn ")) << woken.error.value_or("");
  const auto last =
      drive_row(fmt::format("RETURN (SELECT <string>reply AS reply, status, created_at FROM bot_turn WHERE actor = {} "
                            "ORDER BY created_at DESC "
                            "LIMIT 1)[0];",
                            a.user));
  EXPECT_EQ(last["status"], "expired") << last.dump();
  EXPECT_EQ(body_of_reply(last.value("reply", "")), fmt::format("Waking up\n\n_{}_", kTimeLimitNotice));
}

// The turn's time limit bounds the steps themselves: a model that stalls
// mid-answer, and an approval nobody gives to a reply waiting in process.
TEST_F(BotDrive, TheDeadlineEndsAStalledModelCallAndAnUnansweredApproval) {
  const auto a = drive_asker("drv_qed");
  for (const bool approval : {false, true}) {
    SCOPED_TRACE(approval ? "an approval nobody gives" : "a stalled model call");
    Server server(approval ? script({asks_for("tu_w", "dt_ask", "wait")})
                           : script({Answer{Piece{started() + said("Half a thought")}, Piece{ended(), true}}}));
    bind_to(server);
    const ReleaseAll releasing{server};
    auto time = std::make_shared<DriveVirtualClock>();
    auto clock = bot_rows::system_turn_clock();
    clock.now = [time] { return time->at(); };
    clock.sleep = [time](async::Clock::duration d) { return time->sleep(d); };
    auto turn = ui_ask(a, approval ? "ask me first" : "think it over");
    turn.deadline_secs = 30;
    const std::string id = turn.turn;
    const std::string reply = turn.reply;
    auto driving = std::async(std::launch::async, [&, turn = std::move(turn)]() mutable {
      return drive_turn_with(a, std::move(turn), false, std::nullopt, caller_with(a, clock));
    });
    // The step under way: the text written, or the turn waiting for its decision.
    bool under_way = false;
    for (int i = 0; i < 3000 && !under_way; ++i) {
      under_way = approval ? turn_status(id) == "waiting-approval" : body_of_reply(reply) == "Half a thought";
      if (!under_way) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(under_way);
    // Again and again: a wait that starts after the clock moved is woken by the next move.
    for (int i = 0; i < 12000 && driving.wait_for(10ms) != std::future_status::ready; ++i) time->advance(30s);
    ASSERT_EQ(driving.wait_for(0s), std::future_status::ready) << "the step outlived the deadline";
    const auto driven = driving.get();
    ASSERT_TRUE(driven) << driven.error().text;
    EXPECT_EQ(bot_rows::outcome_kind(*driven), "expired");
    EXPECT_EQ(turn_status(id), "expired");
    const std::string notice = fmt::format("_{}_", kTimeLimitNotice);
    EXPECT_EQ(body_of_reply(reply), approval ? std::string(kTimeLimitNotice) : "Half a thought\n\n" + notice);
  }
}

// The provider's request is limited to the reply's time left, so a model
// that stalls to the end runs out with the reply: the reply ends for its
// time, not as a provider that broke off. The reply's clock reads the
// steady clock but its sleeps never end, so only that limit ends the wait.
TEST_F(BotDrive, AModelCallThatRunsOutWithTheReplysTimeEndsItForItsTime) {
  Server server(script({Answer{Piece{started()}, Piece{ended(), true}}}));
  bind_to(server);
  const ReleaseAll releasing{server};
  const auto a = drive_asker("drv_qel");
  auto never = std::make_shared<DriveVirtualClock>();
  auto clock = bot_rows::system_turn_clock();
  clock.sleep = [never](async::Clock::duration d) { return never->sleep(d); };
  auto turn = ui_ask(a, "take your time");
  turn.deadline_secs = 3;
  const std::string id = turn.turn;
  const std::string reply = turn.reply;
  const auto driven = drive_turn_with(a, std::move(turn), false, std::nullopt, caller_with(a, clock));
  ASSERT_TRUE(driven) << driven.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*driven), "expired");
  EXPECT_EQ(turn_status(id), "expired");
  EXPECT_EQ(body_of_reply(reply), kTimeLimitNotice);
}

TEST(BotWakeDeadline, TheTimeoutCapsTheReplysSeconds) {
  for (const auto& [timeout, want] : std::vector<std::pair<std::string, std::int64_t>>{{"45s", 45},
                                                                                       {"1m30s", 90},
                                                                                       {"0s", 1},
                                                                                       {"500ms", 1},
                                                                                       {"5m", 300},
                                                                                       {"6m", 300},
                                                                                       {"1h", 300},
                                                                                       {"2M", 300},
                                                                                       {"1h 30m", 300},
                                                                                       {"30", 300},
                                                                                       {"", 300}}) {
    EXPECT_EQ(heartbeat::wake_deadline_cap(timeout), want) << timeout;
  }
}

TEST_F(BotDrive, TheOrphanSweepSettlesRepliesWhoseLeaseRanOut) {
  Server server(script({asks_for("tu_o", "dt_ask", "parked")}));
  bind_to(server);
  const auto a = drive_asker("drv_pia");
  const std::string parked = parked_turn_of(ask_bot(a, "park me"));
  const auto b = drive_asker("drv_quin");
  auto orphan = ui_ask(b, "left behind");
  ASSERT_TRUE(run(bot_rows::claim_turn_lease(b.session, test::admission_world().root_client, orphan.turn, "mcp-gone")));
  ASSERT_TRUE(run(bot_rows::write_reply_text(b.session, orphan.turn, "m", false, "open", "Half an answer", nullptr)));
  drive_row(fmt::format("UPDATE {} SET lease_until = time::now() - 1m;", orphan.turn));

  const auto swept = drive_row("RETURN fn::bot_sweep_orphan_turns();");
  EXPECT_NE(swept["turns"].dump().find(orphan.turn), std::string::npos) << swept.dump();
  EXPECT_EQ(turn_status(orphan.turn), "failed");
  EXPECT_EQ(body_of_reply(orphan.reply), "Half an answer\n\n_The reply failed._");
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE [lease_owner, lease_until] FROM ONLY {};", orphan.turn)),
            njson::parse("[null,null]"));
  EXPECT_EQ(turn_status(parked), "waiting-approval");
}

TEST_F(BotDrive, ArchivingABotSwitchesOnlyItsOwnAgentAccount) {
  const auto a = drive_asker("drv_rae");
  const auto made = run(request::request_query(a.session, "RETURN fn::bot_create({ name: 'Archivist of drv_rae' });"));
  ASSERT_TRUE(made) << made.error().text();
  const std::string key = drive_row("SELECT VALUE key FROM ONLY bot WHERE name = 'Archivist of drv_rae' LIMIT 1;");
  const std::string account =
      drive_row(fmt::format("SELECT VALUE <string>db_user FROM ONLY bot WHERE key = '{}' LIMIT 1;", key));
  EXPECT_EQ(account, fmt::format("user:`bot-{}`", key)) << account;
  const auto enabled = [&] { return drive_row(fmt::format("SELECT VALUE enabled FROM ONLY {};", account)); };
  ASSERT_EQ(enabled(), true);

  const auto archived =
      test::run_builtin(a.context, "archive_bot", {{"module", "root"}, {"name", " Archivist of drv_rae "}});
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(njson::parse(*archived)["agent_user_updated"], true) << *archived;
  EXPECT_EQ(enabled(), false);
  EXPECT_EQ(
      test::shown(test::run_builtin(a.context, "archive_bot", {{"module", "root"}, {"name", "Archivist of drv_rae"}})),
      "error: bot is archived");
  const auto restored =
      test::run_builtin(a.context, "restore_bot", {{"module", "root"}, {"name", "Archivist of drv_rae"}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(njson::parse(*restored)["agent_user_updated"], true) << *restored;
  EXPECT_EQ(enabled(), true);

  // An answer naming an account that is not that bot's own changes nothing.
  const auto& system = admission_world().root_client;
  const auto other_agent =
      drive_row(fmt::format("SELECT VALUE <string>db_user FROM ONLY bot WHERE name = '{}' LIMIT 1;", a.bot));
  for (const auto& answer :
       {fmt::format(R"({{"key":"{}","db_user":"{}"}})", key, a.user),
        fmt::format(R"({{"key":"{}","db_user":"{}"}})", key, other_agent.get<std::string>()),
        fmt::format(R"({{"key":"{}","db_user":"bot:{}"}})", key, key), fmt::format(R"({{"key":"{}"}})", key)}) {
    const auto set = run(bot_tools::set_bot_enabled(system, test::json_value(answer), false));
    ASSERT_TRUE(set) << set.error();
    EXPECT_FALSE(*set) << answer;
  }
  EXPECT_EQ(enabled(), true);
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE enabled FROM ONLY {};", a.user)), true);

  // Names are checked before any database work.
  EXPECT_EQ(test::shown(test::run_builtin(a.context, "archive_bot", {{"module", "root"}, {"name", "   "}})),
            "error: " + std::string(bot_tools::kArchiveNameLengths));
  EXPECT_EQ(test::shown(
                test::run_builtin(a.context, "restore_bot", {{"module", "root"}, {"name", "x"}, {"new_name", " y "}})),
            "error: " + std::string(bot_tools::kRestoreNewNameLengths));
  for (const auto& [failure, shown] : std::vector<std::pair<std::string, std::string>>{
           {"database: An error occurred: no archived bot by that name", "no archived bot by that name"},
           {"database: An error occurred: no bot by that name", "no bot by that name"},
           {"connection refused", std::string(bot_tools::kArchiveStateUnchanged)}}) {
    EXPECT_EQ(bot_tools::bot_archive_refusal_text(failure), shown);
  }
}

boost::asio::awaitable<bool> sweep_until_stopped(config::EnvConfig settings, async::StopSignal stop,
                                                 bots_api::SweepClock clock) {
  co_await bots_api::orphan_turn_sweep(std::move(settings), std::move(stop), std::move(clock));
  co_return true;
}

TEST_F(BotDrive, TheBackgroundSweepRunsAtStartThenEveryFifteenSeconds) {
  Server server(script({}));
  bind_to(server);
  const auto a = drive_asker("drv_ros");
  auto orphan = ui_ask(a, "left behind");
  ASSERT_TRUE(run(bot_rows::claim_turn_lease(a.session, test::admission_world().root_client, orphan.turn, "mcp-gone")));
  drive_row(fmt::format("UPDATE {} SET lease_until = time::now() - 1m;", orphan.turn));

  auto time = std::make_shared<DriveVirtualClock>();
  bots_api::SweepClock clock{[time] { return time->at(); },
                             [time](async::Clock::duration d) { return time->sleep(d); }};
  auto settings = admission_world().settings;
  settings.surreal_namespace = "root";
  settings.surreal_database = admission_world().stage;
  async::StopSignal stop;
  auto sweeping = std::async(std::launch::async, [&] { return run(sweep_until_stopped(settings, stop, clock)); });
  // The first pass needs no tick; then the sweep waits a period.
  ASSERT_TRUE(time->sleeping_past(0s));
  EXPECT_EQ(turn_status(orphan.turn), "failed");
  {
    std::lock_guard lock(time->mutex);
    EXPECT_EQ(time->sleeps, (std::vector<std::pair<long, long>>{{0, 15}}));
  }
  // A second orphan is found on the next tick.
  auto later = ui_ask(a, "left behind too");
  ASSERT_TRUE(run(bot_rows::claim_turn_lease(a.session, test::admission_world().root_client, later.turn, "mcp-gone")));
  drive_row(fmt::format("UPDATE {} SET lease_until = time::now() - 1m;", later.turn));
  time->advance(15s);
  ASSERT_TRUE(time->sleeping_past(15s));
  EXPECT_EQ(turn_status(later.turn), "failed");
  stop.fire();
  EXPECT_TRUE(sweeping.get());
}

TEST(BotsApiRouting, MentionsAndResponders) {
  struct Case {
    std::string text;
    bool mentioned;
  };
  for (const auto& c : std::vector<Case>{{"@Scout", true},
                                         {"hi @SCOUT, look", true},
                                         {"(@scout)", true},
                                         {"ask @scout.", true},
                                         {"x@scout", false},
                                         {"7@scout", false},
                                         {"@scouts", false},
                                         {"@scout_2", false},
                                         {"@scout-team", false},
                                         {"@scouts and then @scout", true},
                                         {"scout", false},
                                         {"\xC3\xA9@scout", false},  // a letter outside ASCII
                                         {"\xD9\xA3@scout", false},  // an Arabic-Indic digit
                                         {"@SCOUT\xC3\x89", false}}) {
    EXPECT_EQ(text::mentions_name(c.text, "scout"), c.mentioned) << c.text;
  }
  EXPECT_TRUE(text::mentions_name("@\xC3\x89LAN ready", "\xC3\xA9lan"));  // full lower-casing of both

  const std::vector<std::pair<std::string, std::string>> two{{"bot:a", "Alpha"}, {"bot:b", "Beta"}};
  EXPECT_EQ(bots_api::choose_responder("dm", "anything", "user:p", {{"bot:a", "Alpha"}}), 0u);
  EXPECT_EQ(bots_api::choose_responder("dm", "anything", "bot:a", {{"bot:a", "Alpha"}}), std::nullopt);
  EXPECT_EQ(bots_api::choose_responder("dm", "hi", "bot:a", two), 1u);
  EXPECT_EQ(bots_api::choose_responder("dm", "hi", "user:p", two), std::nullopt);
  EXPECT_EQ(bots_api::choose_responder("channel", "@beta then @alpha", "user:p", two), 0u);
  EXPECT_EQ(bots_api::choose_responder("channel", "@beta", "bot:b", two), std::nullopt);
  EXPECT_EQ(bots_api::choose_responder("channel", "no mention", "user:p", two), std::nullopt);
  EXPECT_EQ(bots_api::choose_responder("group", "@alpha", "user:p", two), std::nullopt);
}

TEST(BotDriveTexts, ClosingTextsAndFollowUps) {
  EXPECT_EQ(reply_body_with_note("", "", "done"), "The model returned no text.");
  EXPECT_EQ(reply_body_with_note("", "  ", "failed"), "The reply failed.");
  EXPECT_EQ(reply_body_with_note("  ", "Stopped.", "stopped"), "  \n\n_Stopped._");
  EXPECT_EQ(reply_body_with_note("", " Note ", "expired"), " Note ");
  EXPECT_EQ(limit_notice_text(std::nullopt), limit_notice_text(std::string("other")));
  EXPECT_EQ(limit_notice_text(std::string("deadline")), kTimeLimitNotice);

  auto messages = test::json_value(R"([{"role":"assistant","content":"A"}])").items();
  append_followups(messages, {"one", "two"});
  EXPECT_EQ(json::Value::array(messages), test::json_value(R"([{"role":"assistant","content":"A"},
      {"role":"user","content":"one\ntwo"}])"));
  auto after_tools =
      test::json_value(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}])").items();
  append_followups(after_tools, {"three"});
  EXPECT_EQ(json::Value::array(after_tools),
            test::json_value(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"},
      {"type":"text","text":"three"}]}])"));
}

}  // namespace
}  // namespace kavro::bot_turn
