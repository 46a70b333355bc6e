// Bot replies through a database outage: the front stopped and started
// again on storage that keeps its data, while a reply streams (the provider
// goes on sending), while a reply waits in process for its approval, and
// while a reply's own time runs out. Each outage runs its cases together.

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/timer.hpp"
#include "bot_rows/bearer.hpp"
#include "bot_rows/rows.hpp"
#include "bot_rows/turn_records.hpp"
#include "bot_turn/drive.hpp"
#include "bot_turn/reply_start.hpp"
#include "bot_turn/settlement.hpp"
#include "bots_api/orphan_sweep.hpp"
#include "db_front.hpp"
#include "drive_world.hpp"
#include "lasting_front.hpp"
#include "run_awaitable.hpp"

namespace kavro::bot_turn {
namespace {

using namespace std::chrono_literals;
using namespace drive_world;
using Answer = Server::Answer;
using Piece = Server::Piece;
using test::admission_world;
using test::run;

// The front keeps its data across the restart the outage ends with.
[[maybe_unused]] auto* const kLastingFront = ::testing::AddGlobalTestEnvironment(new test::LastingFront);

class BotOutage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { declare_drive_tools(); }
  void TearDown() override { ::unsetenv("KAVRO_AI_ANTHROPIC_BASE"); }
};

// One reply driven in a thread of its own through the outage; a test that
// fails midway stops it rather than waiting for it for good.
struct Driven {
  Driven() = default;
  Driven(Driven&&) = default;
  Driven& operator=(Driven&&) = default;
  ~Driven() {
    if (driving.valid()) (void)bot_rows::signal_stop(turn);
  }

  std::unique_ptr<DriveAsker> asker;
  std::unique_ptr<Server> server;
  std::string turn;
  std::string reply;
  bot_rows::ReplyCaller caller;  // the reply's: how it waits for the database
  std::future<SettleResult> driving;
};

// The reply runs on `clock` when one is given, else on the steady clock.
Driven start_drive(const std::string& who, std::vector<Answer> answers, std::optional<std::int64_t> deadline_secs,
                   std::optional<bot_rows::TurnClock> clock = std::nullopt) {
  Driven d;
  d.server = std::make_unique<Server>(std::move(answers));
  // The reply's context takes the endpoint now: each reply keeps its own.
  bind_to(*d.server);
  d.asker = std::make_unique<DriveAsker>(drive_asker(who));
  d.caller = clock ? caller_with(*d.asker, std::move(*clock)) : caller_with(*d.asker);
  auto turn = ui_ask(*d.asker, "through the outage");
  if (deadline_secs) turn.deadline_secs = *deadline_secs;
  d.turn = turn.turn;
  d.reply = turn.reply;
  const auto* asker = d.asker.get();
  d.driving = std::async(std::launch::async, [asker, t = std::move(turn), caller = d.caller]() mutable {
    return drive_turn_with(*asker, std::move(t), false, std::nullopt, std::move(caller));
  });
  return d;
}

// A reply's clock: the steady clock moved on by `ahead`, which the test
// sets. Its deadline passes when the test moves it, never before, so no load
// can bring the deadline ahead of the outage.
using Ahead = std::shared_ptr<std::atomic<async::Clock::rep>>;
bot_rows::TurnClock clock_moved_by(Ahead ahead) {
  auto clock = bot_rows::system_turn_clock();
  clock.now = [ahead = std::move(ahead)] { return async::Clock::now() + async::Clock::duration(ahead->load()); };
  return clock;
}

// Polls `holds` every 10 ms for up to 120 s: the waits inside the outage,
// where a failed assertion would leave the front down.
bool comes_to_hold(const std::function<bool()>& holds) {
  for (int i = 0; i < 12000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool shows_body(const std::string& reply, std::string_view body) {
  for (int i = 0; i < 6000; ++i) {
    if (body_of_reply(reply) == body) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The streamed reply's last piece let go: the reply ends done with `body`.
void expect_done_once_released(Driven& streamed, std::string_view body) {
  streamed.server->release();
  const auto reply = streamed.driving.get();
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*reply), "reply");
  EXPECT_EQ(turn_status(streamed.turn), "done");
  EXPECT_EQ(body_of_reply(streamed.reply), body);
}

// Freezes the front once no request waits in it unread: a request of an
// earlier step still on its way thaws it for a moment, and it is tried again.
bool freeze_when_idle() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    test::freeze_db_front();
    std::this_thread::sleep_for(300ms);
    if (!test::db_front_holds_unread_request()) return true;
    test::thaw_db_front();
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

// The held text pieces of a reply the tests catch with a write on its way.
std::vector<Piece> held_texts(std::string_view first) {
  std::vector<Piece> pieces{Piece{started() + said(first)}};
  for (const char* more : {" a", " b", " c", " d", " e"}) pieces.push_back(Piece{said(more), true});
  pieces.push_back(Piece{said(" after") + ended(), true});
  return pieces;
}

// Freezes the front with one of the reply's requests on its way: the front
// frozen idle and one held piece of text let go, whose write then reaches
// it and waits unread. When none comes, the front was frozen while it still
// owed the reply the answer to its last write (after the write landed, the
// answer not yet sent), which holds the reply: that request is the one on
// its way. Either way a kill takes the request's answer with it. False when
// the front never went quiet.
bool freeze_with_a_request_on_its_way(Server& server) {
  if (!freeze_when_idle()) return false;
  server.release();
  for (int i = 0; i < 1000 && !test::db_front_holds_unread_request(); ++i) std::this_thread::sleep_for(10ms);
  return true;
}

boost::asio::awaitable<bool> sweep_once(config::EnvConfig settings) {
  co_await bots_api::sweep_orphan_turns_once(settings);
  co_return true;
}

// The sweep pass the service runs every 15 s, over the root module.
void sweep_now() {
  auto settings = admission_world().settings;
  settings.surreal_namespace = "root";
  settings.surreal_database = admission_world().stage;
  ASSERT_TRUE(run(sweep_once(std::move(settings))));
}

// The turn's lease runs out (a stand-in for the time passing), and the
// service's sweep leaves the turn open: its driver lives. The live drive may
// renew the lease meanwhile; a write the database refused for that conflict
// changed nothing, and is sent again.
void expect_kept_by_the_sweep(const std::string& turn) {
  for (int attempt = 1;; ++attempt) {
    try {
      drive_row(fmt::format("UPDATE {} SET lease_until = time::now() - 1s;", turn));
      break;
    } catch (const std::exception& e) {
      if (attempt == 20 || std::string_view(e.what()).find("can be retried") == std::string_view::npos) throw;
    }
  }
  sweep_now();
  EXPECT_EQ(turn_status(turn), "open");
}

TEST_F(BotOutage, RepliesAndApprovalWaitsRideOutTheDatabaseGoingAway) {
  struct Case {
    std::chrono::seconds down;
    bool time_runs_out;  // a reply whose deadline passes while the database is away joins the outage
  };
  int round = 0;
  for (const auto& c : {Case{5s, false}, Case{20s, true}}) {
    SCOPED_TRACE(fmt::format("{} s outage", c.down.count()));
    ++round;
    // A reply waiting in process for the asker's approval of a tool, first:
    // its wait has begun well before the front goes down.
    auto waiting =
        start_drive(fmt::format("out_wait{}", round),
                    {Answer{Piece{started() + tool_use(0, "tu_out", "dt_ask", {{"text", "held"}}) + ended("tool_use")}},
                     Answer{Piece{started() + said("Approved and done") + ended()}}},
                    std::nullopt);
    ASSERT_TRUE(shows_status(waiting.turn, "waiting-approval"));
    // A streamed reply: its first text written, the rest still coming.
    auto streamed = start_drive(fmt::format("out_stream{}", round),
                                {Answer{Piece{started() + said("Before")}, Piece{said(" during"), true},
                                        Piece{said(" after") + ended(), true}}},
                                std::nullopt);
    const ReleaseAll release_streamed{*streamed.server};
    ASSERT_TRUE(shows_body(streamed.reply, "Before"));
    // A reply whose time runs out during the outage, on a clock of its own:
    // its deadline passes only once the test moves that clock on, which it
    // does while the database is away and the reply waits for it.
    std::optional<Driven> late;
    std::optional<ReleaseAll> release_late;
    const auto ahead = std::make_shared<std::atomic<async::Clock::rep>>(0);
    async::Clock::rep late_bound = 0;
    constexpr std::int64_t kLateSecs = 600;
    if (c.time_runs_out) {
      late = start_drive(fmt::format("out_late{}", round),
                         {Answer{Piece{started() + said("Begun")}, Piece{said(" more"), true}, Piece{ended(), true}}},
                         kLateSecs, clock_moved_by(ahead));
      release_late.emplace(*late->server);
      ASSERT_TRUE(shows_body(late->reply, "Begun"));
      // Its wait for the database is bounded by its deadline until it settles.
      late_bound = late->caller->reach->until.load();
    }

    // The waiting reply's later model call goes to the endpoint bound last.
    bind_to(*waiting.server);
    bool late_found_no_database = true;
    bool late_gave_up = true;
    test::restart_db_front([&] {
      const auto back_at = std::chrono::steady_clock::now() + c.down;
      // The provider goes on streaming while the database is away.
      streamed.server->release();
      if (late) {
        late->server->release();
        // The late reply's next text write finds no database and waits for
        // it; its time runs out during that wait, and the outage lasts until
        // the reply has given up its steps: its wait's bound moves on to its
        // settlement's, past the deadline it held, or its drive has ended.
        const auto& wait = *late->caller->reach;
        late_found_no_database = comes_to_hold([&] { return wait.unreached.load(); });
        ahead->store(async::Clock::duration(std::chrono::seconds(kLateSecs)).count());
        late_gave_up = comes_to_hold(
            [&] { return wait.until.load() != late_bound || late->driving.wait_for(0s) == std::future_status::ready; });
      }
      std::this_thread::sleep_until(back_at);
    });
    ASSERT_TRUE(late_found_no_database) << "the late reply never waited for the database";
    ASSERT_TRUE(late_gave_up) << "the late reply never gave up its steps";

    // The text streamed during the outage reaches the row once the front is back.
    ASSERT_TRUE(shows_body(streamed.reply, "Before during"));

    // A lease that ran out while the database was away is no orphan's:
    // its driver lives, and the service's sweep leaves it. Only once the
    // write held through the outage has landed: this stand-in for the
    // lease running out writes the same row, and the two conflicted.
    expect_kept_by_the_sweep(streamed.turn);
    expect_done_once_released(streamed, "Before during after");

    // The approval given after the outage still reaches the waiting reply.
    EXPECT_TRUE(bot_rows::deliver_approval(waiting.turn, false));
    const auto approved = waiting.driving.get();
    ASSERT_TRUE(approved) << approved.error().text;
    EXPECT_EQ(bot_rows::outcome_kind(*approved), "reply");
    EXPECT_EQ(turn_status(waiting.turn), "done");
    EXPECT_EQ(body_of_reply(waiting.reply), "Approved and done");

    if (late) {
      const auto ended_late = late->driving.get();
      ASSERT_TRUE(ended_late) << ended_late.error().text;
      EXPECT_EQ(bot_rows::outcome_kind(*ended_late), "failed");
      EXPECT_EQ(turn_status(late->turn), "failed");
      EXPECT_EQ(drive_row(fmt::format("SELECT VALUE failure_note FROM ONLY {};", late->turn)),
                std::string(kDatabaseUnreached));
      EXPECT_EQ(body_of_reply(late->reply).rfind("Begun", 0), 0u) << body_of_reply(late->reply);
    }
  }
}

// A reply whose text write is on its way when the front is killed: the
// front is frozen first, with the write waiting in it (unread, or unanswered),
// and then killed, which drops it with its connection. What became of the
// write is unknown to the reply; it sends the write again once the front is
// back (a text written again is harmless) and goes on to its end as if
// nothing had happened.
TEST_F(BotOutage, AReplyWhoseWriteWasOnItsWayWhenTheFrontWasKilledEndsOnceItIsBack) {
  auto streamed = start_drive("out_lost", {Answer{held_texts("Before")}}, std::nullopt);
  const ReleaseAll release{*streamed.server};
  ASSERT_TRUE(shows_body(streamed.reply, "Before"));
  // Frozen with a request of the reply's on its way, as the provider goes
  // on; killed then, and down a few seconds more.
  const bool on_its_way = freeze_with_a_request_on_its_way(*streamed.server);
  test::restart_db_front([] { std::this_thread::sleep_for(5s); }, SIGKILL);
  ASSERT_TRUE(on_its_way) << "the front never went quiet";
  for (int i = 0; i < 8; ++i) streamed.server->release();
  expect_done_once_released(streamed, "Before a b c d e after");
}

// The same lost write, in a reply whose time runs out while the database is
// away: the write cannot be made good, which leaves the reply's session
// uncertain, and the reply fails. Its settlement needs the caller admitted
// afresh, which waits for the database as the reply's statements do, so
// the reply is settled once the front is back, and says the database was
// away; it is not left open for the sweep to take for a driver's.
TEST_F(BotOutage, AReplyLeftUncertainByTheOutageIsSettledOnceTheFrontIsBack) {
  const auto ahead = std::make_shared<std::atomic<async::Clock::rep>>(0);
  constexpr std::int64_t kSecs = 600;
  auto late = start_drive("out_uncertain", {Answer{held_texts("Begun")}}, kSecs, clock_moved_by(ahead));
  const ReleaseAll release{*late.server};
  ASSERT_TRUE(shows_body(late.reply, "Begun"));
  const auto bound = late.caller->reach->until.load();
  const bool on_its_way = freeze_with_a_request_on_its_way(*late.server);
  bool settling = false;
  test::restart_db_front(
      [&] {
        // The reply's time runs out while it waits; its settlement begins
        // (its wait's bound moves on), and the front stays away a while
        // longer, or until the drive has given up.
        ahead->store(async::Clock::duration(std::chrono::seconds(kSecs)).count());
        settling = comes_to_hold([&] { return late.caller->reach->until.load() != bound; });
        for (int i = 0; i < 2000 && late.driving.wait_for(0s) != std::future_status::ready; ++i) {
          std::this_thread::sleep_for(10ms);
        }
      },
      SIGKILL);
  ASSERT_TRUE(on_its_way) << "the front never went quiet";
  ASSERT_TRUE(settling) << "the reply never began its settlement";
  const auto ended = late.driving.get();
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*ended), "failed");
  EXPECT_EQ(turn_status(late.turn), "failed");
  // Its note names the database: its time ran out while the database was
  // away, or, where a loaded machine read the lost write's end only after
  // the clock had moved on, the write's answer went with the database.
  const auto row = drive_row(fmt::format("SELECT VALUE [failure_note, lease_owner] FROM ONLY {};", late.turn));
  EXPECT_TRUE(row == njson::array({std::string(kDatabaseUnreached), nullptr}) ||
              row == njson::array({std::string(kDatabaseLost), nullptr}))
      << row.dump();
  EXPECT_EQ(body_of_reply(late.reply).rfind("Begun", 0), 0u) << body_of_reply(late.reply);
}

// The front hangs (stopped, not ended) while replies are written, longer
// than a request waits for a database that answers nothing, not even its
// health check, and longer than a lease lasts. A request given up to the
// hang may still run once the front goes on, and goes out again as one
// whose answer was lost. A streamed reply keeps its turn: once the front
// goes on its text lands, the sweep leaves it, and it ends done. A reply
// whose time runs out during the hang ends failed once the front answers,
// saying the database was out of reach. Neither is left open for the sweep
// to take for a gone driver's.
TEST_F(BotOutage, RepliesRideOutAHungDatabase) {
  auto streamed = start_drive(
      "hang_stream",
      {Answer{Piece{started() + said("Before")}, Piece{said(" during"), true}, Piece{said(" after") + ended(), true}}},
      std::nullopt);
  const ReleaseAll release_streamed{*streamed.server};
  ASSERT_TRUE(shows_body(streamed.reply, "Before"));
  const auto ahead = std::make_shared<std::atomic<async::Clock::rep>>(0);
  constexpr std::int64_t kLateSecs = 600;
  auto late = start_drive("hang_late",
                          {Answer{Piece{started() + said("Begun")}, Piece{said(" more"), true}, Piece{ended(), true}}},
                          kLateSecs, clock_moved_by(ahead));
  const ReleaseAll release_late{*late.server};
  ASSERT_TRUE(shows_body(late.reply, "Begun"));
  const auto late_bound = late.caller->reach->until.load();

  bool late_waited = false;
  bool late_gave_up = false;
  {
    const auto frozen_at = std::chrono::steady_clock::now();
    test::freeze_db_front();
    struct Thaw {
      ~Thaw() { test::thaw_db_front(); }
    } thaw;
    // Both replies' next text writes go to the hung front.
    streamed.server->release();
    late.server->release();
    // The late reply's write is given up to the hang, and the reply waits
    // for the database; its time runs out during that wait.
    const auto& wait = *late.caller->reach;
    late_waited = comes_to_hold([&] { return wait.unreached.load(); });
    ahead->store(async::Clock::duration(std::chrono::seconds(kLateSecs)).count());
    late_gave_up = comes_to_hold(
        [&] { return wait.until.load() != late_bound || late.driving.wait_for(0s) == std::future_status::ready; });
    // The hang outlasts the streamed reply's lease.
    std::this_thread::sleep_until(frozen_at + std::chrono::seconds(bot_rows::kLeaseSecs + 5));
  }
  EXPECT_TRUE(late_waited) << "the late reply never waited for the hung database";
  ASSERT_TRUE(late_gave_up) << "the late reply never gave up its steps";

  ASSERT_TRUE(shows_body(streamed.reply, "Before during"));
  expect_kept_by_the_sweep(streamed.turn);
  expect_done_once_released(streamed, "Before during after");

  const auto ended_late = late.driving.get();
  ASSERT_TRUE(ended_late) << ended_late.error().text;
  EXPECT_EQ(bot_rows::outcome_kind(*ended_late), "failed");
  EXPECT_EQ(drive_row(fmt::format("SELECT VALUE [status, failure_note, lease_owner] FROM ONLY {};", late.turn)),
            njson::array({"failed", std::string(kDatabaseUnreached), nullptr}));
  EXPECT_EQ(body_of_reply(late.reply).rfind("Begun", 0), 0u) << body_of_reply(late.reply);
}

// A reply the database kept from starting: its question stored and its
// turn claimed, the front then went away (killed, or hung) before the
// reply's context was read. The start fails, in words that say the
// database was the cause, and the turn is settled failed with them once
// the database is back (the settlement waits for it).
TEST_F(BotOutage, AReplyTheDatabaseKeptFromStartingSaysSo) {
  const std::string words(kStartDatabaseAway);
  for (const bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "hung" : "killed");
    const auto asker = drive_asker(hang ? "start_hung" : "start_killed");
    const auto caller = caller_with(asker);
    const auto turn = ui_ask(asker, "asked before the outage");
    const auto unbound = caller->reach->until.load();
    std::future<std::expected<ReplyContext, UnstartedReply>> starting;
    bool settling = false;
    // The start runs while the database is away; its settlement begins (its
    // wait's bound moves on) once the failure's cause is known, and the
    // database comes back then.
    const auto start_while_away = [&] {
      starting = std::async(std::launch::async,
                            [&] { return run(prepare_reply(asker.session, turn, asker.context, caller)); });
      settling = comes_to_hold([&] { return caller->reach->until.load() != unbound; });
    };
    if (hang) {
      ASSERT_TRUE(freeze_when_idle()) << "the front never went quiet";
      struct Thaw {
        ~Thaw() { test::thaw_db_front(); }
      } thaw;
      start_while_away();
    } else {
      test::restart_db_front(start_while_away, SIGKILL);
    }
    ASSERT_TRUE(settling) << "the reply's settlement never began";
    const auto started = starting.get();
    ASSERT_FALSE(started) << "the reply started";
    EXPECT_EQ(started.error().text, std::string(kFailedBeforeStart) + " " + words);
    const auto& settled = started.error().settled;
    ASSERT_TRUE(settled) << settled.error().text;
    EXPECT_EQ(bot_rows::outcome_kind(*settled), "failed");
    EXPECT_EQ(drive_row(fmt::format("SELECT VALUE [status, failure_note] FROM ONLY {};", turn.turn)),
              njson::array({"failed", words}));
  }
}

// A row statement of no reply (a web call's) whose database went away with
// it on its way says so, apart from a refusal: the web APIs answer it as
// the database being away (503), not as the module refusing.
TEST_F(BotOutage, AStatementTheDatabaseTookWithItIsToldFromARefusal) {
  const auto asker = drive_asker("out_told");
  const auto turn = ui_ask(asker, "told apart");
  const auto state = [&](std::string_view id) {
    return run(bot_rows::call_bot_row_function_telling(
        asker.session, bot_rows::kReplyStateSql,
        json::Value::object({json::Member{"turn", json::Value::string(std::string(id)), {}}}), nullptr));
  };
  const auto refused = state("bot_turn:kvnone_qzxwv");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().database_away) << refused.error().text;

  ASSERT_TRUE(freeze_when_idle()) << "the front never went quiet";
  auto asking = std::async(std::launch::async, [&] { return state(turn.turn); });
  const bool on_its_way = comes_to_hold(test::db_front_holds_unread_request);
  test::restart_db_front([] {}, SIGKILL);
  ASSERT_TRUE(on_its_way) << "no request reached the frozen front";
  const auto lost = asking.get();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().database_away) << lost.error().text;
  EXPECT_TRUE(asker.session.is_uncertain());
}

}  // namespace
}  // namespace kavro::bot_turn
