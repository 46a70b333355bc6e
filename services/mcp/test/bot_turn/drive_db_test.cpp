// Bot replies driven to their end against the front with the kernel schema
// and a scripted messages endpoint on 127.0.0.1: the bot_ask body, the
// drive loop and the model call step, with virtual time for the deadline
// and the lease.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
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
#include "bot_turn/bot_ask.hpp"
#include "bot_turn/drive.hpp"
#include "bot_turn/rows.hpp"
#include "bot_turn/turn_records.hpp"
#include "fake_messages_server.hpp"
#include "json/reader.hpp"
#include "json_text.hpp"
#include "run_awaitable.hpp"
#include "tools/reply_context.hpp"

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

// ---- the provider's events ----
std::string sse(std::string_view type, const njson& data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data.dump());
}
std::string started(int input_tokens = 3) {
  return sse("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", input_tokens}}}}}});
}
std::string said(std::string_view text) {
  return sse("content_block_delta",
             {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
std::string ended(std::string_view reason = "end_turn", int output_tokens = 2) {
  return sse("message_delta", {{"type", "message_delta"},
                               {"delta", {{"stop_reason", reason}}},
                               {"usage", {{"output_tokens", output_tokens}}}}) +
         sse("message_stop", {{"type", "message_stop"}});
}
std::string provider_error(std::string_view message) {
  return sse("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", message}}}});
}

// ---- the world ----
// A member of the root module with a bot to ask, and the root's agent
// replies bound to the test's scripted endpoint.
struct DriveAsker {
  tools::ServiceContext context;
  session::RequestSession session;
  std::string bot;
  std::string user;
};

DriveAsker drive_asker(const std::string& id) {
  auto context = test::root_user_context(id, false);
  auto session = run(audit::admit_for_tool(context, "root"));
  if (!session) throw std::runtime_error("admission failed: " + session.error());
  const std::string bot = "Helper of " + id;
  std::string key = "helper-" + id;
  std::replace(key.begin(), key.end(), '_', '-');
  value_in(admission_world().registry,
           fmt::format("CREATE bot SET name = '{}', key = '{}', db_user = user:agent_{}, created_by = user:{};", bot, key,
                       id, id));
  return DriveAsker{std::move(context), std::move(*session), bot, "user:" + id};
}

const tools::ServiceContext& drive_admin() {
  static const auto admin = test::root_admin_context("drv_admin");
  return admin;
}

// The reply bound to `server`: the operator's base address is the server,
// and a connection saved now takes it as its endpoint.
void bind_to(const Server& server) {
  static int bindings = 0;
  ::setenv("KAVRO_AI_ANTHROPIC_BASE", server.base_url().c_str(), 1);
  const auto& admin = drive_admin();
  const std::string id = fmt::format("drive_{}", ++bindings);
  const auto saved = test::run_builtin(admin, "ai_integration",
                                       {{"module", "root"},
                                        {"action", "save_connection"},
                                        {"connection_id", id},
                                        {"label", id},
                                        {"adapter", "anthropic"},
                                        {"secret", "sk-drive-test"}});
  ASSERT_TRUE(saved) << saved.error();
  const auto selected = test::run_builtin(admin, "ai_integration",
                                          {{"module", "root"},
                                           {"action", "select_feature"},
                                           {"feature_key", "agents.reply"},
                                           {"connection_id", id},
                                           {"model", "claude-sonnet-5"}});
  ASSERT_TRUE(selected) << selected.error();
}

void unbind_replies() {
  const auto& admin = drive_admin();
  const auto cleared = test::run_builtin(
      admin, "ai_integration",
      {{"module", "root"}, {"action", "select_feature"}, {"feature_key", "agents.reply"}, {"connection_id", ""}});
  ASSERT_TRUE(cleared) << cleared.error();
}

njson drive_row(std::string_view sql) { return value_in(admission_world().registry, sql); }

std::string body_of_reply(const std::string& reply) {
  return drive_row(fmt::format("SELECT VALUE body FROM ONLY {};", reply)).get<std::string>();
}

std::string open_turn_of(const DriveAsker& a) {
  const auto found = drive_row(fmt::format(
      "RETURN (SELECT <string>id AS id, status, created_at FROM bot_turn WHERE actor = {} ORDER BY created_at DESC "
      "LIMIT 1)[0];",
      a.user));
  EXPECT_EQ(found.value("status", ""), "open") << found.dump();
  return found.value("id", "");
}

ReplyCaller caller_with(const DriveAsker& a, TurnClock clock = system_turn_clock()) {
  return std::make_shared<const ReplyCallerState>(
      ReplyCallerState{tools::clone_service_context(a.context), tools::tool_call_admission(), std::move(clock)});
}

std::expected<std::string, std::string> ask_bot(const DriveAsker& a, std::string body, ReplyCaller caller = nullptr) {
  if (!caller) caller = caller_with(a);
  return run(run_bot_ask(BotAskRequest{a.bot, std::move(body), std::nullopt}, a.session, caller, std::nullopt));
}

// A turn asked as a person would (fn::bot_ask with source "ui"), ready to be
// driven by the test itself.
ClaimedTurn ui_ask(const DriveAsker& a, std::string_view body) {
  auto value = run(call_bot_row_function(a.session, kBotAskSql,
                                         bot_ask_args(a.bot, body, "ui", std::nullopt, std::nullopt, false), nullptr));
  if (!value) throw std::runtime_error("ask failed: " + value.error());
  auto turn = claimed_turn_from_json(*value);
  if (!turn) throw std::runtime_error("not a turn: " + turn.error());
  return std::move(*turn);
}

SettleResult drive_turn(const DriveAsker& a, ClaimedTurn turn, ReplyCaller caller) {
  auto context = run(tools::build_reply_context(tools::reply_request_of(turn), a.session, a.context));
  if (!context) throw std::runtime_error("no reply context: " + context.error());
  DriveInputs inputs;
  inputs.session = &a.session;
  inputs.request = tools::reply_model_request(*context);
  inputs.model = context->connection.model;
  inputs.caller = std::move(caller);
  inputs.stop_signal = register_stop_signal(turn.turn);
  const std::string id = turn.turn;
  inputs.turn = std::move(turn);
  auto out = run(drive_reply(std::move(inputs)));
  unregister_stop_signal(id);
  return out;
}

// Lets every held piece go before the asking thread is joined, so a failed
// assertion never leaves the test waiting on the server.
struct ReleaseAll {
  Server& server;
  ~ReleaseAll() {
    for (int i = 0; i < 8; ++i) server.release();
  }
};

njson outcome_of(const std::expected<std::string, std::string>& asked) {
  if (!asked) return njson{{"error", asked.error()}};
  return njson::parse(*asked);
}

class BotDrive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::put_on_disk(admission_world().registry, "system/declaration.json", "{}\n");
  }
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
  const auto reply = drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn)).get<std::string>();
  EXPECT_EQ(body_of_reply(reply), "Hello");
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE [status, lease_owner, tokens_used] FROM ONLY {};", turn)),
            njson::parse(R"(["done",null,5])"));
  ASSERT_EQ(server.requests(), 1);
  const auto sent = njson::parse(server.bodies().at(0));
  EXPECT_EQ(sent["model"], "claude-sonnet-5");
  EXPECT_EQ(sent["messages"].back()["role"], "user");
  EXPECT_NE(sent["messages"].back().dump().find("Say hello"), std::string::npos) << sent.dump();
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
    const auto stopped = run(session::request_query(
        a.session, "RETURN fn::bot_stop($args);",
        {{"args", json::Value::object({json::Member{"turn", json::Value::string(turn.turn), {}}})}}));
    ASSERT_TRUE(stopped) << stopped.error().text();
    const auto reply = turn.reply;
    const auto settled = drive_turn(a, std::move(turn), caller_with(a));
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(outcome_kind(*settled), "stopped");
    EXPECT_EQ(body_of_reply(reply), "Stopped.");
    EXPECT_EQ(server.requests(), 0);
  }
  // The stop path's signal while the model streams: the text so far, then the note.
  auto asking = std::async(std::launch::async, [&] { return ask_bot(a, "go on"); });
  const ReleaseAll releasing{server};
  ASSERT_TRUE(server.wait_held(1));
  const std::string turn = open_turn_of(a);
  const auto reply = drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn)).get<std::string>();
  // The first text reached the row at once.
  for (int i = 0; i < 300 && body_of_reply(reply) != "Partial answer"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(body_of_reply(reply), "Partial answer");
  ASSERT_TRUE(signal_stop(turn)) << turn;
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
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(outcome_kind(*settled), "expired");
  EXPECT_EQ(body_of_reply(reply),
            "Long\n\n_This reply reached its token budget \xE2\x80\x94 an admin can raise Reply length budget under "
            "Settings \xE2\x86\x92 Bots._");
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
  auto clock = system_turn_clock();
  clock.now = [reads, start] { return (*reads)++ == 0 ? start : start + 2h; };
  const auto settled = drive_turn(a, std::move(turn), caller_with(a, clock));
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(outcome_kind(*settled), "expired");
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
  const auto reply = drive_row(fmt::format("RETURN <string>(SELECT VALUE reply FROM ONLY {});", turn)).get<std::string>();
  const auto shows = [&](std::string_view want) {
    for (int i = 0; i < 300 && body_of_reply(reply) != want; ++i) std::this_thread::sleep_for(10ms);
    return body_of_reply(reply);
  };
  EXPECT_EQ(shows("First"), "First");
  // The person's follow-up, folded into the running reply.
  auto second = run(audit::admit_for_tool(a.context, "root"));
  ASSERT_TRUE(second) << second.error();
  const auto folded = run(call_bot_row_function(*second, kBotAskSql,
                                                bot_ask_args(a.bot, "  and more ", "ui", std::nullopt, std::nullopt, false),
                                                nullptr));
  ASSERT_TRUE(folded) << folded.error();
  ASSERT_TRUE(ask_outcome_from_json(*folded));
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

  // True once someone sleeps past `t`.
  bool sleeping_past(std::chrono::seconds t) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] {
      return std::any_of(asleep.begin(), asleep.end(), [&](const Sleeper& s) { return s.due > t; });
    });
  }
};

TEST_F(BotDrive, ASilentStreamKeepsItsLease) {
  Server server(script({Answer{Piece{started()}, Piece{said("Late") + ended(), true}}}));
  bind_to(server);
  const auto a = drive_asker("drv_gus");
  auto time = std::make_shared<DriveVirtualClock>();
  auto clock = system_turn_clock();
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
  auto after_tools = test::json_value(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}])").items();
  append_followups(after_tools, {"three"});
  EXPECT_EQ(json::Value::array(after_tools),
            test::json_value(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"},
      {"type":"text","text":"three"}]}])"));
}

}  // namespace
}  // namespace kavro::bot_turn
