// Bot replies through a database outage: the front stopped and started
// again on storage that keeps its data, while a reply streams (the provider
// goes on sending), while a reply waits in process for its approval, and
// while a reply's own time runs out. Each outage runs its cases together.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bot_rows/turn_records.hpp"
#include "bot_turn/drive.hpp"
#include "bots_api/orphan_sweep.hpp"
#include "db_front.hpp"
#include "drive_world.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::bot_turn {
namespace {

using namespace std::chrono_literals;
using namespace drive_world;
using Answer = Server::Answer;
using Piece = Server::Piece;
using test::admission_world;
using test::run;

// The front keeps its data across the restart the outage ends with.
class LastingFront : public ::testing::Environment {
 public:
  void SetUp() override { test::use_db_front_storage("surrealkv://" + (store_.path() / "db").string()); }

 private:
  test::TempDir store_;
};
[[maybe_unused]] auto* const kLastingFront = ::testing::AddGlobalTestEnvironment(new LastingFront);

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
  std::future<SettleResult> driving;
};

Driven start_drive(const std::string& who, std::vector<Answer> answers, std::optional<std::int64_t> deadline_secs) {
  Driven d;
  d.server = std::make_unique<Server>(std::move(answers));
  // The reply's context takes the endpoint now: each reply keeps its own.
  bind_to(*d.server);
  d.asker = std::make_unique<DriveAsker>(drive_asker(who));
  auto turn = ui_ask(*d.asker, "through the outage");
  if (deadline_secs) turn.deadline_secs = *deadline_secs;
  d.turn = turn.turn;
  d.reply = turn.reply;
  const auto* asker = d.asker.get();
  d.driving = std::async(std::launch::async, [asker, t = std::move(turn)]() mutable {
    return drive_turn_with(*asker, std::move(t), false, std::nullopt);
  });
  return d;
}

bool shows_body(const std::string& reply, std::string_view body) {
  for (int i = 0; i < 6000; ++i) {
    if (body_of_reply(reply) == body) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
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
    // A reply whose time runs out during the outage: its deadline lies
    // well after the front goes down and well before it is back.
    std::optional<Driven> late;
    std::optional<ReleaseAll> release_late;
    constexpr std::int64_t kLateSecs = 12;
    std::chrono::steady_clock::time_point late_deadline;
    if (c.time_runs_out) {
      late_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLateSecs);
      late = start_drive(fmt::format("out_late{}", round),
                         {Answer{Piece{started() + said("Begun")}, Piece{said(" more"), true}, Piece{ended(), true}}},
                         kLateSecs);
      release_late.emplace(*late->server);
      ASSERT_TRUE(shows_body(late->reply, "Begun"));
    }

    // The waiting reply's later model call goes to the endpoint bound last.
    bind_to(*waiting.server);
    bool late_deadline_in_outage = true;
    test::restart_db_front([&] {
      if (late) late_deadline_in_outage = std::chrono::steady_clock::now() < late_deadline;
      // The provider goes on streaming while the database is away.
      streamed.server->release();
      if (late) late->server->release();
      std::this_thread::sleep_for(c.down);
      if (late) std::this_thread::sleep_until(late_deadline + 1s);
    });
    ASSERT_TRUE(late_deadline_in_outage) << "the late reply's deadline passed before the outage began";

    // A lease that ran out while the database was away is no orphan's:
    // its driver lives, and the service's sweep leaves it.
    drive_row(fmt::format("UPDATE {} SET lease_until = time::now() - 1s;", streamed.turn));
    sweep_now();
    EXPECT_EQ(turn_status(streamed.turn), "open");

    // The text streamed during the outage reaches the row once the front is back.
    ASSERT_TRUE(shows_body(streamed.reply, "Before during"));
    streamed.server->release();
    const auto reply = streamed.driving.get();
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(bot_rows::outcome_kind(*reply), "reply");
    EXPECT_EQ(turn_status(streamed.turn), "done");
    EXPECT_EQ(body_of_reply(streamed.reply), "Before during after");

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

}  // namespace
}  // namespace kavro::bot_turn
