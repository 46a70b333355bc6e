// The turn engine's row door, bearer, lease and settlement against the
// front with the kernel schema: real callers admitted to the root module of
// the admission tests' tree, asking bots through fn::bot_ask.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "audit/tool_admission.hpp"
#include "audit_call_world.hpp"
#include "bot_rows/bearer.hpp"
#include "bot_rows/rows.hpp"
#include "bot_rows/turn_records.hpp"
#include "bot_turn/settlement.hpp"
#include "db/connection.hpp"
#include "db/fresh_token.hpp"
#include "json/writer.hpp"
#include "json_text.hpp"
#include "log/log_filter.hpp"
#include "log/logger.hpp"
#include "run_awaitable.hpp"

namespace kavro::bot_turn {
namespace {

using namespace std::chrono_literals;
using test::admission_world;
using test::run;
using test::value_in;

// A member of the root module with a bot of its own to ask.
struct Asker {
  tool_kit::ServiceContext context;
  request::RequestSession session;
  std::string bot;  // the bot's name
  std::shared_ptr<std::atomic<int>> admissions = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(0);  // 0: the system clock

  // A caller whose admissions are counted and whose clock the test may set;
  // `admit_as` admits another caller instead, when given.
  [[nodiscard]] bot_rows::ReplyCaller caller(const tool_kit::ServiceContext* admit_as = nullptr,
                                             bot_rows::TurnClock clock = bot_rows::system_turn_clock()) const {
    auto counted = admissions;
    std::optional<tool_kit::ServiceContext> other;
    if (admit_as != nullptr) other = *admit_as;
    audit::AdmitCaller admit = [counted, other, inner = audit::tool_call_admission()](
                                   const tool_kit::ServiceContext& context, std::string_view module) {
      ++*counted;
      return inner(other ? *other : context, module);
    };
    if (!clock.unix_now || now->load() != 0) {
      clock.unix_now = [n = now] { return std::optional<std::uint64_t>(n->load()); };
    }
    return std::make_shared<const bot_rows::ReplyCallerState>(
        bot_rows::ReplyCallerState{tool_kit::clone_service_context(context), admit, clock});
  }
};

tool_kit::ServiceContext member_context(const std::string& id) {
  const auto& w = admission_world();
  test::make_root_user(id, id, false);
  auto caller = std::make_shared<tool_kit::CallerState>();
  caller->authenticated_module = "root";
  caller->registry_root = "root";
  caller->root_subject = "user:" + id;
  caller->local_subject = caller->root_subject;
  caller->user_record = caller->root_subject;
  static const auto service =
      std::make_shared<const tool_kit::ServiceState>(tool_kit::ServiceState{w.settings, w.root_client, w.stage});
  return tool_kit::ServiceContext{std::move(caller), service, nullptr};
}

Asker asker(const std::string& id) {
  auto context = member_context(id);
  auto session = run(audit::admit_for_tool(context, "root"));
  if (!session) throw std::runtime_error("admission failed: " + session.error());
  const std::string bot = "Bot of " + id;
  std::string key = "bot-" + id;
  std::replace(key.begin(), key.end(), '_', '-');
  value_in(admission_world().registry,
           fmt::format("CREATE bot SET name = '{}', key = '{}', db_user = user:agent_{}, created_by = user:{};", bot,
                       key, id, id));
  return Asker{std::move(context), std::move(*session), bot};
}

bot_rows::ClaimedTurn ask(const Asker& a, std::string_view body = "hello") {
  auto value = run(bot_rows::call_bot_row_function(
      a.session, "RETURN fn::bot_ask($args);",
      bot_rows::bot_ask_args(a.bot, body, "ui", std::nullopt, std::nullopt, false), nullptr));
  if (!value) throw std::runtime_error("ask failed: " + value.error());
  EXPECT_EQ(bot_rows::reply_refusal_from_json(*value).value_or("refusal?"), std::nullopt);
  EXPECT_FALSE(bot_rows::ask_outcome_from_json(*value));
  auto turn = bot_rows::claimed_turn_from_json(*value);
  if (!turn) throw std::runtime_error("not a turn: " + turn.error());
  return std::move(*turn);
}

nlohmann::json row(std::string_view sql) { return value_in(admission_world().registry, sql); }

// The root module's own connection, which holds the leases.
const db::DbClient& system() { return admission_world().root_client; }

std::string reply_body(const bot_rows::ClaimedTurn& t) {
  return row(fmt::format("SELECT VALUE body FROM ONLY {};", t.reply)).get<std::string>();
}

TEST(BotTurnRows, AskClaimWriteAndSettleAReply) {
  const auto a = asker("bt_ann");
  const auto caller = a.caller();
  const auto t = ask(a);
  EXPECT_EQ(t.actor, a.session.principal);
  EXPECT_EQ(t.name, a.bot);
  ASSERT_TRUE(run(bot_rows::claim_turn_lease(a.session, system(), t.turn, "mcp-1-1")));
  ASSERT_TRUE(run(bot_rows::write_reply_text(a.session, t.turn, "model-x", false, "open", "Hello", caller)));
  EXPECT_EQ(reply_body(t), "Hello");
  // A write without a body sends none and leaves the text as it is.
  ASSERT_TRUE(run(bot_rows::write_reply_text(a.session, t.turn, "model-x", false, "open", std::nullopt, caller)));
  EXPECT_EQ(reply_body(t), "Hello");
  const auto budget_open = run(bot_rows::tool_budget_open(a.session, t, caller));
  EXPECT_TRUE(budget_open && *budget_open);
  EXPECT_FALSE(run(bot_rows::reply_stop_requested(a.session, t.turn, caller)));

  const auto settled = run(settle_reply(a.session, t, "model-x", "done", "Hello there", caller, "mcp-1-1"));
  ASSERT_TRUE(settled) << settled.error().text;
  const std::string want = fmt::format(
      R"({{"outcome":"reply","turn":"{}","status":"done","body":"Hello there","parent":null,"depth":0,"wait_deadline":null}})",
      t.turn);
  EXPECT_EQ(bot_rows::ask_outcome_json(*settled), want);
  // Settling again finds the turn final: nothing is written, the state is confirmed.
  const auto again = run(settle_reply(a.session, t, "", "failed", "", caller, "mcp-1-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(bot_rows::ask_outcome_json(*again), want);
  EXPECT_EQ(reply_body(t), "Hello there");
  EXPECT_EQ(a.admissions->load(), 0);
}

// bruno asks alice's bot, the reply parks on an approval and he follows up:
// his words stay in the turn row, which alice (the bot's creator, not in the
// conversation) may read, but only those the conversation shows them to see
// the follow-ups and the parked call's arguments.
TEST(BotTurnRows, TheAskersWordsInATurnReachOnlyTheConversation) {
  const auto alice = asker("bt_priv_alice");
  const auto bruno = asker("bt_priv_bruno");
  auto asked = run(bot_rows::call_bot_row_function(
      bruno.session, "RETURN fn::bot_ask($args);",
      bot_rows::bot_ask_args(alice.bot, "first words", "ui", std::nullopt, std::nullopt, false), nullptr));
  ASSERT_TRUE(asked) << asked.error();
  const auto t = bot_rows::claimed_turn_from_json(*asked);
  ASSERT_TRUE(t) << t.error();
  auto parked = run(bot_rows::call_bot_row_function(
      bruno.session, "RETURN fn::bot_reply_waiting_approval($args);",
      json::Value::object(
          {{"turn", json::Value::string(t->turn), {}},
           {"tool", json::Value::string("write_file"), {}},
           {"module", json::Value::string("root"), {}},
           {"tool_use_id", json::Value::string("tu-1"), {}},
           {"args", json::Value::object({{"text", json::Value::string("QzParkedMarkerArgsXq"), {}}}), {}}}),
      nullptr));
  ASSERT_TRUE(parked) << parked.error();
  auto folded = run(bot_rows::call_bot_row_function(
      bruno.session, "RETURN fn::bot_ask($args);",
      bot_rows::bot_ask_args(alice.bot, "QzFollowupMarkerXq", "ui", std::nullopt, std::nullopt, false), nullptr));
  ASSERT_TRUE(folded) << folded.error();

  // The row by its id, and the reads an index answers or that are sorted,
  // on which this engine leaves field permissions out; each on its own, so
  // that one refused read hides none of the others.
  const std::string bot = row(fmt::format("RETURN <string>{}.bot;", t->turn)).get<std::string>();
  const std::vector<std::string> reads{
      fmt::format("RETURN SELECT <string>id AS id, followups, pending_args FROM ONLY {};", t->turn),
      fmt::format("SELECT followups, pending_args FROM bot_turn WHERE actor = {};", bruno.session.principal),
      fmt::format("SELECT * FROM bot_turn WHERE bot = {} AND channel = {};", bot, t->channel),
      "SELECT followups, pending_args, created_at FROM bot_turn ORDER BY created_at;", "SELECT * FROM bot_turn_words;"};
  const auto read = [&](const request::RequestSession& s) {
    std::string out;
    for (const auto& sql : reads) {
      auto v = run(request::request_query(s, sql));
      out += (v ? json::write_compact(*v) : "error: " + v.error().text()) + "\n";
    }
    return out;
  };
  const auto as_bruno = read(bruno.session);
  EXPECT_NE(as_bruno.find("QzFollowupMarkerXq"), std::string::npos) << as_bruno;
  EXPECT_NE(as_bruno.find("QzParkedMarkerArgsXq"), std::string::npos) << as_bruno;
  const auto as_alice = read(alice.session);
  EXPECT_NE(as_alice.find(t->turn), std::string::npos) << as_alice;  // the row itself stays hers to see
  EXPECT_EQ(as_alice.find("QzFollowupMarkerXq"), std::string::npos) << as_alice;
  EXPECT_EQ(as_alice.find("QzParkedMarkerArgsXq"), std::string::npos) << as_alice;
  auto admin = run(audit::admit_for_tool(test::root_user_context("bt_priv_admin", true), "root"));
  ASSERT_TRUE(admin) << admin.error();
  const auto as_admin = read(*admin);
  EXPECT_NE(as_admin.find("QzFollowupMarkerXq"), std::string::npos) << as_admin;

  // Alice, the bot's creator, may still stop the reply; the asker's words go with it.
  auto stopped =
      run(bot_rows::call_bot_row_function(alice.session, "RETURN fn::bot_stop($args);",
                                          json::Value::object({{"turn", json::Value::string(t->turn), {}}}), nullptr));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(row(fmt::format("SELECT VALUE status FROM ONLY {};", t->turn)), "stopped");
  EXPECT_EQ(row(fmt::format("RETURN count(SELECT * FROM bot_turn_words WHERE actor = {});", bruno.session.principal)),
            0);
}

// A message the send route stored first is the one the ask answers, whether
// it starts a reply or joins the one that waits: it is stored once.
TEST(BotTurnRows, ASentMessageIsStoredOnceWhenItIsAsked) {
  const auto a = asker("bt_once");
  const auto first = ask(a, "first");
  const auto send_and_ask = [&](const std::string& body, const std::string& key) {
    auto sent =
        run(bot_rows::call_bot_row_function(a.session, "RETURN fn::message_send($args);",
                                            json::Value::object({{"channel", json::Value::string(first.channel), {}},
                                                                 {"body", json::Value::string(body), {}},
                                                                 {"key", json::Value::string(key), {}}}),
                                            nullptr));
    EXPECT_TRUE(sent) << sent.error();
    const std::string id = sent ? sent->find("id")->as_string() : "";
    const auto context = json::Value::object(
        {{"channel", json::Value::string(first.channel), {}}, {"message", json::Value::string(id), {}}});
    auto asked = run(bot_rows::call_bot_row_function(
        a.session, "RETURN fn::bot_ask($args);",
        bot_rows::bot_ask_args(a.bot, body, "ui", context, std::nullopt, false), nullptr));
    EXPECT_TRUE(asked) << asked.error();
    return asked ? *asked : json::Value();
  };
  const auto stored = [&](const std::string& body) {
    const auto counted =
        row(fmt::format("RETURN array::len(SELECT VALUE id FROM channel_message WHERE channel = {} AND body = '{}');",
                        first.channel, body));
    EXPECT_TRUE(counted.is_number()) << counted.dump();
    return counted.is_number() ? counted.get<int>() : -1;
  };
  // The reply still runs: the message joins it.
  const auto folded = send_and_ask("QzJoinsTheReplyXq", "key-joins-the-reply-1");
  EXPECT_TRUE(bot_rows::ask_outcome_from_json(folded)) << json::write_compact(folded);
  EXPECT_EQ(stored("QzJoinsTheReplyXq"), 1);
  // Once it has ended, the next message starts a reply of its own.
  ASSERT_TRUE(run(
      bot_rows::call_bot_row_function(a.session, "RETURN fn::bot_close_turn(fn::record_from_text($args.turn), 'done');",
                                      json::Value::object({{"turn", json::Value::string(first.turn), {}}}), nullptr)));
  const auto started = send_and_ask("QzStartsAReplyXq", "key-starts-a-reply-2");
  auto turn = bot_rows::claimed_turn_from_json(started);
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(stored("QzStartsAReplyXq"), 1);
  const auto seqs =
      row(fmt::format("RETURN [(SELECT VALUE seq FROM channel_message WHERE channel = {} AND body = "
                      "'QzStartsAReplyXq')[0], (SELECT VALUE seq FROM ONLY {})];",
                      first.channel, turn->reply));
  ASSERT_TRUE(seqs.is_array() && seqs.size() == 2 && seqs[0].is_number() && seqs[1].is_number()) << seqs.dump();
  EXPECT_LT(seqs[0].get<int>(), seqs[1].get<int>()) << seqs.dump();
}

TEST(BotTurnRows, LeaseHoldersAndClosingNotes) {
  const auto a = asker("bt_bea");
  const auto t = ask(a);
  ASSERT_TRUE(run(bot_rows::claim_turn_lease(a.session, system(), t.turn, "w1")));
  // Another worker's claim is refused, and the reply goes on.
  testing::internal::CaptureStderr();
  const auto taken = run(bot_rows::claim_turn_lease(a.session, system(), t.turn, "w2"));
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(taken);
  EXPECT_EQ(bot_rows::reply_error_text(taken.error()), "reply lease is held by another worker");
  EXPECT_NE(log.find("bot native operation failed"), std::string::npos);
  EXPECT_NE(log.find("operation=bot_claim_lease"), std::string::npos) << log;

  ASSERT_TRUE(run(bot_rows::write_reply_text(a.session, t.turn, "m", false, "open", "Partial answer", nullptr)));
  // Without a lease owner, a leased turn is not settled.
  const auto unowned = run(settle_reply(a.session, t, "m", "done", "x", nullptr, std::nullopt));
  ASSERT_FALSE(unowned);
  EXPECT_EQ(unowned.error().code, ReplyErrc::kUnconfirmed);
  EXPECT_EQ(unowned.error().text, "Could not confirm the reply's final state. Inspect this turn before retrying.");
  EXPECT_EQ(row(fmt::format("SELECT VALUE status FROM ONLY {};", t.turn)), "open");
  // A failure keeps the text written so far, under a note.
  testing::internal::CaptureStderr();
  const auto failed = run(settle_reply(a.session, t, "m", "failed", "Could not take follow-ups.", nullptr, "w1"));
  const auto log2 = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed) << failed.error().text << log2;
  EXPECT_EQ(bot_rows::outcome_kind(*failed), "failed");
  EXPECT_EQ(reply_body(t), "Partial answer\n\n_The reply failed._");
  // Settling a turn of someone else's session is refused before any statement.
  const auto other = asker("bt_bea_other");
  EXPECT_FALSE(run(settle_reply(other.session, t, "m", "done", "x", nullptr, "w1")));
  EXPECT_FALSE(run(settle_reply(a.session, t, "m", "Done", "x", nullptr, "w1")));
}

TEST(BotTurnSettlement, ADatabaseFailureIsSettledFailedOnAFreshSession) {
  auto a = asker("bt_cid");
  const auto t = ask(a);
  ASSERT_TRUE(run(bot_rows::write_reply_text(a.session, t.turn, "m", false, "open", "Half", nullptr)));
  // The turn session's token stops working: the first attempt fails in the database.
  ASSERT_TRUE(db::adopt_bearer_token(a.session.client, "not-a-token"));
  testing::internal::CaptureStderr();
  const auto settled = run(settle_reply(a.session, t, "m", "done", "All good", a.caller(), std::nullopt));
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(settled) << settled.error().text << log;
  EXPECT_EQ(bot_rows::outcome_kind(*settled), "failed");
  EXPECT_EQ(std::get<bot_rows::EndedOutcome>(*settled).status, "failed");
  EXPECT_EQ(reply_body(t), "Half\n\n_The reply failed._");
  EXPECT_EQ(a.admissions->load(), 1);
  EXPECT_NE(log.find("bot reply settlement needs fresh admission"), std::string::npos) << log;

  // Without a caller to readmit: the error text after one warning.
  auto b = asker("bt_cid_two");
  const auto u = ask(b);
  ASSERT_TRUE(db::adopt_bearer_token(b.session.client, "not-a-token"));
  testing::internal::CaptureStderr();
  const auto lost = run(settle_reply(b.session, u, "m", "done", "x", nullptr, std::nullopt));
  const auto log2 = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, ReplyErrc::kUnconfirmed);
  EXPECT_EQ(lost.error().text, "Could not confirm the reply's final state. Inspect this turn before retrying.");
  std::size_t warnings = 0;
  for (auto at = log2.find("settlement needs fresh admission"); at != std::string::npos;
       at = log2.find("settlement needs fresh admission", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(log2.find("readmission refused"), std::string::npos);
  EXPECT_EQ(row(fmt::format("SELECT VALUE status FROM ONLY {};", u.turn)), "open");
}

TEST(BotTurnBearer, ATokenNearExpiryIsReplacedBeforeARowStatement) {
  const auto a = asker("bt_dot");
  const auto t = ask(a);
  const auto token = db::current_token(a.session.client);
  ASSERT_TRUE(token && *token && (*token)->claims.exp);
  const std::uint64_t exp = *(*token)->claims.exp;

  a.now->store(exp - 61);
  ASSERT_TRUE(run(bot_rows::write_reply_text(a.session, t.turn, "m", false, "open", "a", a.caller())));
  EXPECT_EQ(a.admissions->load(), 0);
  // Without a caller even an expiring token is left alone.
  a.now->store(exp - 60);
  ASSERT_TRUE(run(bot_rows::write_reply_text(a.session, t.turn, "m", false, "open", "b", nullptr)));
  EXPECT_EQ((*db::current_token(a.session.client))->text, (*token)->text);
  ASSERT_TRUE(run(bot_rows::write_reply_text(a.session, t.turn, "m", false, "open", "c", a.caller())));
  EXPECT_EQ(a.admissions->load(), 1);
  EXPECT_EQ(reply_body(t), "c");

  // A readmission that yields another principal replaces nothing.
  const auto replaced = *db::current_token(a.session.client);
  ASSERT_TRUE(replaced->claims.exp);
  a.now->store(*replaced->claims.exp - 60);
  const auto before = replaced->text;
  const auto stranger = member_context("bt_dot_stranger");
  testing::internal::CaptureStderr();
  const auto refused = run(bot_rows::write_reply_text(a.session, t.turn, "m", false, "open", "d", a.caller(&stranger)));
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The reply's original caller and module could not be readmitted.");
  EXPECT_EQ((*db::current_token(a.session.client))->text, before);
  EXPECT_NE(log.find("bot turn bearer was not readmitted"), std::string::npos);
  EXPECT_EQ(reply_body(t), "c");
}

// A row statement the database refuses for a write conflict with another
// writer of its rows (a stop beside the drive's write) is sent again: the
// refusal undid it whole, so it lands once.
TEST(BotTurnRows, AStatementRefusedForAWriteConflictIsSentAgainAndLandsOnce) {
  const auto a = asker("bt_cora");
  // The statement writes the row, then works on for a while (a record user
  // may not SLEEP); another writer's write to the row that commits meanwhile
  // makes the statement's own commit conflict.
  row("DEFINE TABLE OVERWRITE conflict_probe SCHEMALESS PERMISSIONS FULL;"
      "DEFINE FUNCTION OVERWRITE fn::conflict_probe($spin: int) { UPDATE conflict_probe:one SET n += 1; "
      "FOR $i IN 0..$spin { LET $h = crypto::sha256(<string>$i); }; RETURN 'landed'; } PERMISSIONS FULL;");
  const std::string statement = "RETURN fn::conflict_probe($args.spin);";
  const auto call = [&](int spin) {
    return run(bot_rows::call_bot_row_function(a.session, statement,
                                               test::json_value(fmt::format(R"({{"spin":{}}})", spin)), a.caller()));
  };
  const auto seconds = [](std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // How long the statement works alone, grown until it is long enough for
  // the other write to fall inside it.
  int spin = 1000;
  std::chrono::steady_clock::duration alone{};
  for (int doubling = 0;; ++doubling) {
    row("UPSERT conflict_probe:one SET n = 0;");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(call(spin));
    alone = std::chrono::steady_clock::now() - started;
    if (alone >= 2s) break;
    ASSERT_LT(doubling, 20) << "the statement still ran only " << seconds(alone) << " s at " << spin
                            << " rounds of its loop";
    spin *= 2;
  }
  // The resend is told in the log at info.
  log::set_filter(*log::LogFilter::parse("warn,kavro_mcp::bot_turn::rows=info"));
  // Each attempt works twice as long as the one before it: a fault that
  // loses the conflict (or its resend) ends the test with what each attempt
  // saw, instead of attempts without end.
  constexpr int kAttempts = 5;
  std::string missed;
  bool conflicted = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    row("UPSERT conflict_probe:one SET n = 0;");
    testing::internal::CaptureStderr();
    std::optional<std::expected<json::Value, std::string>> answer;
    const auto started = std::chrono::steady_clock::now();
    std::thread calling([&] { answer = call(spin); });
    std::this_thread::sleep_for(alone / 2);
    const auto write_sent = std::chrono::steady_clock::now() - started;
    row("UPDATE conflict_probe:one SET n += 10;");
    const auto write_done = std::chrono::steady_clock::now() - started;
    calling.join();
    const auto ran = std::chrono::steady_clock::now() - started;
    const auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer") << log;
    EXPECT_EQ(json::write_sorted(**answer), "\"landed\"");
    EXPECT_EQ(row("SELECT VALUE n FROM ONLY conflict_probe:one;"), 11) << log;
    conflicted = log.find("bot row statement met a write conflict; sent again") != std::string::npos;
    if (conflicted) break;
    // Without the sign of a conflict, the other write fell outside the
    // statement's run (a busy machine) and showed nothing: again. A
    // statement that ran through before the write (its time alone was
    // measured on a slow moment) works twice as long the next time, and the
    // write waits for half of that: an attempt never repeats one that missed.
    missed += fmt::format(
        "attempt {}: the statement ({} rounds) answered after {:.2f} s; the other write was sent at {:.2f} s and "
        "committed at {:.2f} s, {}; no resend was logged\n",
        attempt, spin, seconds(ran), seconds(write_sent), seconds(write_done),
        write_done < ran ? "before the statement answered" : "after the statement had answered");
    spin *= 2;
    alone = 2 * ran;
  }
  EXPECT_TRUE(conflicted) << "no write conflict showed in " << kAttempts << " attempts:\n" << missed;
  log::set_filter(*log::LogFilter::parse("warn"));
}

TEST(BotTurnRows, AFailureIsLoggedRedactedAndCutAndReturnedWhole) {
  const auto a = asker("bt_gil");
  std::string long_tail;
  for (int i = 0; i < 3000; ++i) long_tail += "\xC3\xA9";  // 3000 characters, 6000 bytes
  auto args = test::json_value(R"({"turn":"bot_turn:x_1","message":"password='kvleak-hunter2-qwzmtrpx' )" + long_tail +
                               R"("})");
  testing::internal::CaptureStderr();
  const auto failed = run(bot_rows::call_bot_row_function(a.session, "THROW $args.message;", std::move(args), nullptr));
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("password='kvleak-hunter2-qwzmtrpx' " + long_tail), std::string::npos);
  EXPECT_EQ(log.find("kvleak-hunter2-qwzmtrpx"), std::string::npos);
  EXPECT_NE(log.find("password='[redacted]'"), std::string::npos) << log;
  EXPECT_NE(log.find("turn=bot_turn:x_1"), std::string::npos);
  EXPECT_NE(log.find("operation=inline_bot_operation"), std::string::npos);
  std::size_t kept = 0;
  for (auto at = log.find("\xC3\xA9"); at != std::string::npos; at = log.find("\xC3\xA9", at + 2)) ++kept;
  EXPECT_GT(kept, 1900u);
  EXPECT_LT(kept, 2048u);

  // A turn without tools sends nothing: even an unusable session answers false.
  bot_rows::ClaimedTurn no_tools;
  no_tools.turn = "bot_turn:x_1";
  no_tools.tool_call_budget = 0;
  const auto open = run(bot_rows::tool_budget_open(a.session, no_tools, nullptr));
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
}

TEST(BotTurnRows, HeartbeatFlagThroughTheSystemConnection) {
  const auto a = asker("bt_hal");
  const auto t = ask(a);
  const auto& system = admission_world().root_client;
  EXPECT_EQ(run(bot_rows::turn_heartbeat_flag(system, t.turn)), std::optional<bool>(false));
  ASSERT_TRUE(run(
      db::query_statement(db::QueryBindings(system, "RETURN fn::bot_turn_mark_heartbeat(fn::record_from_text($turn));")
                              .bind("turn", t.turn))));
  EXPECT_EQ(run(bot_rows::turn_heartbeat_flag(system, t.turn)), std::optional<bool>(true));
  EXPECT_EQ(run(bot_rows::turn_heartbeat_flag(system, "bot_turn:missing")), std::nullopt);
}

// What the guard writes and what the read confirms, case by case; each case
// on a fresh turn.
TEST(BotTurnSettlement, GuardAndReadCases) {
  const auto a = asker("bt_ivy");
  struct Case {
    std::string name;
    std::string before;  // run as root on the turn ({turn}, {reply}) before settling
    std::string status, body;
    std::int64_t reply_cap = 500000, result_cap = 500000;
    std::string want;       // the outcome's kind, or "error"
    std::string want_body;  // the reply row's body afterwards
    FailedBody shown = FailedBody::kReplyFailed;
  };
  const std::vector<Case> cases{
      {"a stop's note is not added to a placeholder", "", "stopped", "Stopped.", 500000, 500000, "stopped", "Stopped."},
      {"a stop's note over text", "UPDATE {reply} SET body = 'Some';", "stopped", "Stopped.", 500000, 500000, "stopped",
       "Some\n\n_Stopped._"},
      {"a failure with tools off shows the tools-disabled text", "", "failed", "", 500000, 500000, "failed",
       std::string(kToolsDisabled), FailedBody::kToolsDisabled},
      // The kind decides, not a body that happens to read the same.
      {"any other failure shows the failure text", "", "failed", std::string(kToolsDisabled), 500000, 500000, "failed",
       std::string(kReplyFailed)},
      {"a note past the cap is dropped", "UPDATE {reply} SET body = 'Some text';", "failed", "x", 12, 500000, "failed",
       "Some text"},
      {"the outcome's body is cut to the tool result cap", "", "done", "Hello", 500000, 3, "reply", "Hello"},
      {"a turn a stop already closed", "UPDATE {turn} SET status = 'stopped';", "done", "late", 500000, 500000,
       "stopped", "\xE2\x80\xA6"},
      {"a parked turn without the pending call", "UPDATE {turn} SET status = 'waiting-approval';", "failed", "x",
       500000, 500000, "error", "\xE2\x80\xA6"},
      {"a parked turn with a stop", "UPDATE {turn} SET status = 'waiting-approval', stop = true;", "stopped",
       "Stopped.", 500000, 500000, "stopped", "Stopped."},
      {"a read-back row still holding a pending call", "UPDATE {turn} SET status = 'done', pending_tool = 'query';",
       "done", "x", 500000, 500000, "error", "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ask(a, c.name);
    if (!c.before.empty()) {
      std::string sql = c.before;
      for (const auto& [mark, id] : {std::pair<std::string, std::string>{"{turn}", t.turn}, {"{reply}", t.reply}}) {
        if (auto at = sql.find(mark); at != std::string::npos) sql.replace(at, mark.size(), id);
      }
      row(sql);
    }
    t.reply_char_cap = c.reply_cap;
    t.tool_result_char_cap = c.result_cap;
    const auto settled = run(settle_reply(a.session, t, "m", c.status, c.body, nullptr, std::nullopt, {}, c.shown));
    if (c.want == "error") {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error().code, ReplyErrc::kUnconfirmed);
      EXPECT_EQ(settled.error().text, kUnconfirmed);
    } else {
      ASSERT_TRUE(settled) << settled.error().text;
      EXPECT_EQ(bot_rows::outcome_kind(*settled), c.want);
      if (const auto* reply = std::get_if<bot_rows::ReplyOutcome>(&*settled)) {
        EXPECT_EQ(reply->body, "Hel");
      }
    }
    EXPECT_EQ(reply_body(t), c.want_body);
    // Close what a case left open, so the next ask opens a new turn.
    row(fmt::format("UPDATE {} SET pending_tool = NONE;", t.turn));
    if (c.want == "error") row(fmt::format("UPDATE {} SET status = 'done' WHERE status = 'waiting-approval';", t.turn));
  }
}

// Virtual time for the lease: it moves only when the tool and the lease
// task both sleep, to the earliest wake-up.
struct VirtualTime {
  struct Sleeper {
    std::chrono::seconds due;
    async::Notifier wake;
    bool woken = false;
  };
  std::chrono::seconds now{0};
  std::size_t parties = 2;
  std::vector<std::shared_ptr<Sleeper>> asleep;
  std::vector<std::pair<long, long>> sleeps;  // (at, for) in seconds

  boost::asio::awaitable<void> sleep(async::Clock::duration d) {
    const auto length = std::chrono::duration_cast<std::chrono::seconds>(d);
    sleeps.emplace_back(now.count(), length.count());
    auto me = std::make_shared<Sleeper>();
    me->due = now + length;
    asleep.push_back(me);
    auto waiter = me->wake.prepare();
    advance();
    co_await waiter.wait();
  }

  void advance() {
    // A cancelled sleep (the lease task's, once stopped) stays behind; only
    // the latest sleep of each party counts, so look at the newest ones.
    std::erase_if(asleep, [](const auto& s) { return s->woken; });
    if (asleep.size() < parties) return;
    auto first =
        std::min_element(asleep.begin(), asleep.end(), [](const auto& x, const auto& y) { return x->due < y->due; });
    now = (*first)->due;
    (*first)->woken = true;
    (*first)->wake.notify_one();
  }
};

TEST(BotTurnLease, ClaimsBesideALongToolThenOneBearerRefresh) {
  const auto a = asker("bt_eve");
  const auto t = ask(a);
  const auto token = db::current_token(a.session.client);
  ASSERT_TRUE(token && *token && (*token)->claims.exp);
  const std::uint64_t exp = *(*token)->claims.exp;
  // 25 s from now the turn session's token is 60 s from expiry.
  const std::uint64_t start = exp - 60 - 25;

  auto time = std::make_shared<VirtualTime>();
  bot_rows::TurnClock clock{
      .unix_now = [time, start] { return std::optional<std::uint64_t>(start + time->now.count()); },
      .sleep = [time](async::Clock::duration d) { return time->sleep(d); }};
  const auto caller = a.caller(nullptr, clock);
  auto tool = [](std::shared_ptr<VirtualTime> vt) -> boost::asio::awaitable<std::string> {
    co_await vt->sleep(25s);
    co_return "tool output";
  };
  const auto result = run(bot_rows::run_with_turn_lease(a.session, system(), t.turn, "mcp-7-7", tool(time), caller));
  EXPECT_EQ(result, "tool output");
  // The lease task claimed at 0, 10 and 20 s (each claim is followed by a
  // 10 s wait), the tool slept 25 s, and the stop ended the task.
  const std::vector<std::pair<long, long>> want{{0, 25}, {0, 10}, {10, 10}, {20, 10}};
  auto sleeps = time->sleeps;
  std::sort(sleeps.begin(), sleeps.end(),
            [](auto x, auto y) { return std::tie(x.first, y.second) < std::tie(y.first, x.second); });
  EXPECT_EQ(sleeps, want);
  EXPECT_EQ(row(fmt::format("SELECT VALUE lease_owner FROM ONLY {};", t.turn)), "mcp-7-7");
  // The lease needs no session of the caller's: one admission, for the turn
  // session's refresh.
  EXPECT_EQ(a.admissions->load(), 1);
  EXPECT_NE((*db::current_token(a.session.client))->text, (*token)->text);
  EXPECT_TRUE(run(bot_rows::write_reply_text(a.session, t.turn, "m", false, "open", "after", nullptr)));
}

// The lease belongs to the turn's driver: the asker's own session cannot
// claim it or write it, and the driver's claims still hold it.
TEST(BotTurnLease, OnlyTheDriverHoldsTheLease) {
  const auto a = asker("bt_fay");
  const auto t = ask(a);
  const std::string kForged = "askerLeaseQzvWxyKplm";
  const auto lease = [&] {
    return row(fmt::format("SELECT VALUE [lease_owner, <string>lease_until] FROM ONLY {};", t.turn));
  };
  testing::internal::CaptureStderr();
  auto refused = run(bot_rows::call_bot_row_function(
      a.session, bot_rows::kClaimLeaseSql,
      json::Value::object({{"turn", json::Value::string(t.turn), {}}, {"owner", json::Value::string(kForged), {}}}),
      nullptr));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_FALSE(refused);
  (void)run(request::request_query(
      a.session, fmt::format("UPDATE {} SET lease_owner = '{}', lease_until = time::now() + 1y;", t.turn, kForged)));
  EXPECT_EQ(row(fmt::format("RETURN count(SELECT * FROM bot_turn WHERE lease_owner = '{}');", kForged)), 0);
  // Neither refusal made the asker's session unusable.
  EXPECT_FALSE(a.session.is_uncertain());

  auto tool = []() -> boost::asio::awaitable<int> { co_return 7; };
  EXPECT_EQ(run(bot_rows::run_with_turn_lease(a.session, system(), t.turn, "mcp-8-8", tool(), a.caller())), 7);
  EXPECT_EQ(lease()[0], "mcp-8-8");
  // Without a caller the lease is still held, on the system clock.
  const auto before = lease();
  EXPECT_EQ(run(bot_rows::run_with_turn_lease(a.session, system(), t.turn, "mcp-8-8", tool(), nullptr)), 7);
  EXPECT_EQ(lease()[0], "mcp-8-8");
  EXPECT_NE(lease()[1], before[1]);
  // The asker may still let it go, as a closing write does.
  ASSERT_TRUE(run(
      request::request_query(a.session, fmt::format("UPDATE {} SET lease_owner = NONE, lease_until = NONE;", t.turn))));
  EXPECT_TRUE(lease()[0].is_null());
}

}  // namespace
}  // namespace kavro::bot_turn
