// GitHub device approval against the front and a GitHub fake on 127.0.0.1:
// the published record through pending to ready, the saved credential and
// connection, a cancellation while GitHub is still answering, and the begin
// gate. The poll task runs on a clock whose seconds pass at once.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "github_enrollment/github_enrollment.hpp"
#include "github_world.hpp"
#include "module_git/connection_book.hpp"
#include "run_awaitable.hpp"

namespace kavro::github_enrollment {
namespace {

using njson = nlohmann::json;
using Fake = test::FakeHttpServer;

// Both methods work on now_, so code that measures elapsed time sees exactly one second for each
// sleep. The sleep finishes without suspending, and a poll loop runs through its intervals with no
// real delay.
class InstantPollClock final : public GithubPollClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  boost::asio::awaitable<void> sleep_one_second() override {
    now_ += std::chrono::seconds(1);
    ++sleeps;
    co_return;
  }
  // Starts at the zero of the steady clock. Tests move it forward to place a begin at a chosen
  // second.
  std::chrono::steady_clock::time_point now_{};
  int sleeps = 0;
};

Fake::Reply json_reply(std::string body) { return Fake::Reply{200, std::move(body), {}}; }

// The address in this answer differs from the one the record must show: the first test expects a
// page on the configured GitHub host instead. The interval of 5 s sets the first waits between
// polls.
constexpr std::string_view kDeviceAnswer =
    R"({"device_code":"dev-code-123456","user_code":"WDJB-MJHT","verification_uri":"https://example.org","interval":5,"expires_in":900})";

class GithubApproval : public test::GithubWorld {
 protected:
  // Fields without a value are missing from the result and are not null, so the exact comparisons
  // below also prove that a field was cleared. With no record at all the result is null.
  static njson record() {
    return world_
        ->sql(
            "RETURN SELECT state, attempt, user_code, verification_uri, account_login, detail, connection_id "
            "FROM ONLY github_enrollment:current;")
        .back();
  }
};

TEST_F(GithubApproval, ApprovedAttemptSavesTheConnection) {
  std::mutex m;
  int polls = 0;
  njson pending_seen;
  Fake fake([&](const Fake::Request& r) {
    if (r.target == "/login/device/code") return json_reply(std::string(kDeviceAnswer));
    if (r.target == "/user") {
      // The login is given only for the newly granted token, so a saved login shows that the
      // account was asked with that token.
      if (r.header("Authorization") != "Bearer ghu_device_token1") return Fake::Reply{401, "{}", {}};
      return json_reply(R"({"login":"octo-cat"})");
    }
    std::lock_guard hold(m);
    if (++polls == 1) {
      // The record is read inside the first poll, because it is already final when the start call
      // returns to the test. It therefore has to be published before GitHub is polled.
      pending_seen = record();
      return json_reply(R"({"error":"authorization_pending"})");
    }
    if (polls == 2) return json_reply(R"({"error":"slow_down"})");
    return json_reply(
        R"({"access_token":"ghu_device_token1","refresh_token":"ghr_device_ref1","expires_in":28800,"refresh_token_expires_in":15811200})");
  });
  point_github_at(fake);
  auto clock = std::make_shared<InstantPollClock>();
  auto session = world_->session_as("boss");
  auto started = test::run(start_github_approval(session, "approval-a", clock));
  ASSERT_TRUE(started) << started.error();

  EXPECT_EQ(pending_seen["state"], "pending");
  EXPECT_EQ(pending_seen["attempt"], 1);
  EXPECT_EQ(pending_seen["user_code"], "WDJB-MJHT");
  EXPECT_EQ(pending_seen["verification_uri"], "http://127.0.0.1:" + std::to_string(fake.port()) + "/login/device");
  EXPECT_EQ(pending_seen["connection_id"], "connection:github");
  // Five sleeps come before the first poll and five before the second. The slow_down answer raises
  // the interval to ten for the third, 20 in all.
  EXPECT_EQ(clock->sleeps, 5 + 5 + 10) << "slow_down adds five seconds";

  // The user code and its address are gone from the finished record; a leftover would make the
  // objects differ.
  EXPECT_EQ(record(), (njson{{"state", "ready"},
                             {"attempt", 1},
                             {"account_login", "octo-cat"},
                             {"detail",
                              "Connected. Choose this connection for a repository before pulling or "
                              "publishing."},
                             {"connection_id", "connection:github"}}));
  const auto stored = secret("GITHUB_connection_github");
  ASSERT_TRUE(stored.is_string()) << stored.dump();
  auto user = module_git::parse_github_app_user(stored.get<std::string>());
  ASSERT_TRUE(user.has_value()) << user.error();
  EXPECT_EQ(user->kind, "github_app_user");
  EXPECT_EQ(user->access_token, "ghu_device_token1");
  EXPECT_EQ(user->refresh_token, "ghr_device_ref1");
  EXPECT_EQ(user->generation, 1U);
  EXPECT_EQ(user->account_login, "octo-cat");
  EXPECT_TRUE(user->expires_at.has_value());
  // The device code and the NEXT secret serve only the running attempt and must not outlive it.
  EXPECT_TRUE(secret("GITHUB_DEVICE_CODE").is_null());
  EXPECT_TRUE(secret("GITHUB_CONNECTION_GITHUB_NEXT").is_null());
  auto book = module_git::read_connection_book(world_->module_dir());
  ASSERT_TRUE(book.has_value());
  ASSERT_TRUE(book->entries.contains("connection:github"));
  EXPECT_EQ(book->entries["connection:github"].name, "GitHub (@octo-cat)");
  // The book holds the name of the secret and not the token, so a later renewal can replace the
  // token without touching the book.
  EXPECT_EQ(book->entries["connection:github"].credential, "secret:GITHUB_connection_github");

  const auto requests = fake.requests();
  // Guards the two index accesses below. The first request asks for the device code and the second
  // is the first poll.
  ASSERT_GE(requests.size(), 2U);
  EXPECT_EQ(requests[0].body, "client_id=Iv1.test_client");
  EXPECT_EQ(requests[1].body,
            "client_id=Iv1.test_client&device_code=dev-code-123456&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-"
            "type%3Adevice_code");

  // A second begin for the module within five seconds of the first (on the
  // approval's clock, which began at its zero) changes nothing.
  auto soon = std::make_shared<InstantPollClock>();
  // The first begin was at second 0 although its clock has since reached 20, so this one comes 4 s
  // after it. The gate counts from the begin and not from the end of the attempt.
  soon->now_ += std::chrono::seconds(4);
  const auto again = test::run(start_github_approval(session, "approval-a", soon));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kBeginTooSoon);
  EXPECT_EQ(record()["state"], "ready");
}

TEST_F(GithubApproval, CancelWhileGithubAnswersKeepsThePreviousSecret) {
  world_->sql("CREATE module_env SET name = 'GITHUB_connection_github', value = 'old-token', group = 'git';");
  std::mutex m;
  std::condition_variable wake;
  // Two flags under one mutex fix the order: user_asked tells the test that the token is granted
  // and the account request is open, and released lets the handler answer.
  bool user_asked = false;
  bool released = false;
  Fake fake([&](const Fake::Request& r) {
    if (r.target == "/login/device/code") return json_reply(std::string(kDeviceAnswer));
    if (r.target == "/user") {
      std::unique_lock hold(m);
      user_asked = true;
      wake.notify_all();
      // Waiting gives up the mutex, so the test can take it to set released. Until then the
      // approval hangs on this answer.
      wake.wait(hold, [&] { return released; });
      return json_reply(R"({"login":"octo-cat"})");
    }
    return json_reply(R"({"access_token":"ghu_device_token1","expires_in":28800})");
  });
  point_github_at(fake);
  auto clock = std::make_shared<InstantPollClock>();
  // The start call blocks until the attempt is over, so it runs on its own thread with its own
  // session while this thread cancels.
  auto approval = std::async(std::launch::async, [clock] {
    auto session = world_->session_as("boss");
    return test::run(start_github_approval(session, "approval-b", clock));
  });
  {
    std::unique_lock hold(m);
    // The limit turns a missing account request into a failed assertion where a plain wait would
    // never end.
    ASSERT_TRUE(wake.wait_for(hold, std::chrono::seconds(60), [&] { return user_asked; }));
  }
  auto canceller = world_->session_as("boss");
  auto cancelled = test::run(cancel_github_approval(canceller));
  ASSERT_TRUE(cancelled) << cancelled.error();
  {
    // The answer is let go only after the cancellation has finished, so the approval always meets
    // a record that is already cancelled.
    std::lock_guard hold(m);
    released = true;
    wake.notify_all();
  }
  auto started = approval.get();
  // The start call still succeeds: how an attempt ended is told by the record and not by this
  // result.
  ASSERT_TRUE(started) << started.error();

  // The begin made attempt 1 and the cancellation raised the number to 2. The account and the
  // connection id are absent from the record.
  EXPECT_EQ(record(), (njson{{"state", "cancelled"},
                             {"attempt", 2},
                             {"detail", "GitHub approval was cancelled. No connection was saved."}}));
  // The new token was already granted at this point, yet it must not replace the secret that the
  // connection had before.
  EXPECT_EQ(secret("GITHUB_connection_github"), "old-token");
  EXPECT_TRUE(secret("GITHUB_DEVICE_CODE").is_null());
  EXPECT_TRUE(secret("GITHUB_CONNECTION_GITHUB_NEXT").is_null());
  auto book = module_git::read_connection_book(world_->module_dir());
  ASSERT_TRUE(book.has_value());
  EXPECT_FALSE(book->entries.contains("connection:github"));
}

// An account GitHub will not show, or a login outside GitHub's rule, ends
// the attempt as "error" with nothing saved.
TEST_F(GithubApproval, AnUnusableAccountEndsTheAttemptAsError) {
  int user_status = 401;
  std::string login = "octo-cat";
  Fake fake([&](const Fake::Request& r) {
    if (r.target == "/login/device/code") return json_reply(std::string(kDeviceAnswer));
    // The body holds a login even with status 401, so the status alone has to stop the first case.
    if (r.target == "/user") return Fake::Reply{static_cast<unsigned>(user_status), njson{{"login", login}}.dump(), {}};
    return json_reply(R"({"access_token":"ghu_device_token1","expires_in":28800})");
  });
  point_github_at(fake);
  auto session = world_->session_as("boss");
  const std::string error_detail = "GitHub approval did not finish. No connection was saved.";
  const struct {
    int status;
    std::string login;
    const char* key;
  } cases[] = {
      {401, "octo-cat", "approval-f"}, {200, std::string(40, 'a'), "approval-g"}, {200, "octo_cat", "approval-h"}};
  // A login of 40 characters is one over GitHub's limit of 39, and an underscore is not allowed in
  // one. Each case has its own key: every clock starts at zero, so under a shared key the next
  // begin would fall within the five seconds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    user_status = c.status;
    login = c.login;
    // The start succeeds although the attempt fails later; only the record shows the error.
    ASSERT_TRUE(test::run(start_github_approval(session, c.key, std::make_shared<InstantPollClock>())));
    EXPECT_EQ(record()["state"], "error");
    EXPECT_EQ(record()["detail"], error_detail);
    EXPECT_TRUE(secret("GITHUB_connection_github").is_null());
    EXPECT_TRUE(secret("GITHUB_DEVICE_CODE").is_null());
  }
}

TEST_F(GithubApproval, RefusedStartsAndTheUnconfiguredInstallation) {
  std::string device = R"({"device_code":"dev-code-123456","user_code":"abcd-1234"})";
  Fake fake([&](const Fake::Request&) { return json_reply(device); });
  point_github_at(fake);
  auto session = world_->session_as("boss");
  // No clock is passed, and none is needed: the device answer is refused before any polling
  // starts.
  EXPECT_EQ(test::run(start_github_approval(session, "approval-c")).error(),
            "GitHub did not start approval. Try again, or use a token instead.");
  device = "not json";
  EXPECT_EQ(test::run(start_github_approval(session, "approval-d")).error(), "GitHub returned an unreadable response.");
  // Both refusals come before the first write, so there is not even a record in state error.
  EXPECT_TRUE(record().is_null()) << "nothing written";

  ::unsetenv("KAVRO_GITHUB_APP_CLIENT_ID");
  // A missing client id is no failure of the call. It succeeds and publishes the state with
  // attempt 0, so no attempt was counted, and the request count below stays at the two from the
  // refused starts.
  ASSERT_TRUE(test::run(start_github_approval(session, "approval-e")));
  EXPECT_EQ(record(), (njson{{"state", "unconfigured"},
                             {"attempt", 0},
                             {"detail", "GitHub approval is not set up on this installation. Use a token instead."}}));
  EXPECT_EQ(fake.requests().size(), 2U);
}

}  // namespace
}  // namespace kavro::github_enrollment
