// GitHub approval through the module_git actions against the front and a
// GitHub fake on 127.0.0.1: begin_github and cancel_github answer with the
// working copy's status, and removing the GitHub connection clears its
// stored app credential and approval secrets and sets the record to idle.

#include <gtest/gtest.h>

#include <mutex>

#include "github_world.hpp"
#include "module_tools/module_git.hpp"
#include "run_awaitable.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;
using Fake = test::FakeHttpServer;

// The credential in JSON form, which removing the connection clears; a plain token under the same
// name stays.
constexpr std::string_view kAppUser =
    R"({"kind":"github_app_user","access_token":"ghu_stored","generation":1,"account_login":"octo"})";

// Runs GitRequests through module_git_body and reads the approval record straight from the
// database, so an answer and its stored effect can be compared.
class GithubThroughModuleGit : public test::GithubWorld {
 protected:
  // A field stored as none is missing from this JSON rather than null, which matters when the
  // whole record is compared.
  static njson record() {
    return world_->sql("RETURN SELECT state, attempt, detail FROM ONLY github_enrollment:current;").back();
  }
  // Runs the action to its end and parses its text answer as JSON; a refusal comes back as the
  // error's text for the assertion to print.
  static std::expected<njson, std::string> git(GitRequest request) {
    auto session = world_->session_as("boss");
    auto ran = test::run(module_tools::module_git_body(std::move(request), session, ServiceContext{}));
    if (!ran) return std::unexpected(ran.error().text);
    return njson::parse(*ran);
  }
};

TEST_F(GithubThroughModuleGit, BeginAndCancelAnswerWithTheStatus) {
  std::mutex m;
  njson pending_seen;
  // The device code request gets a code; any other request is taken for the poll and denied, which
  // ends the approval. The record is read before that denial goes out, so pending_seen holds the
  // state during the wait.
  Fake fake([&](const Fake::Request& r) {
    if (r.target == "/login/device/code") {
      return Fake::Reply{
          200, R"({"device_code":"dev-code-7890123","user_code":"ABCD-EFGH","interval":1,"expires_in":900})", {}};
    }
    std::lock_guard hold(m);
    pending_seen = record();
    return Fake::Reply{200, R"({"error":"access_denied"})", {}};
  });
  point_github_at(fake);
  GitRequest begin;
  begin.action = GitAction::kBeginGithub;
  auto begun = git(begin);
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ((*begun)["configured"], false);
  // This needs the poll to have come before begin_github answered; otherwise pending_seen would
  // still be null.
  EXPECT_EQ(pending_seen["state"], "pending");
  EXPECT_NE(record()["state"], "pending");

  // The pending record is written directly, so cancelling needs no approval under way. Cancelling
  // also counts the attempt up, here from 7 to 8.
  world_->sql("UPSERT github_enrollment:current SET state = 'pending', attempt = 7, detail = 'waiting';");
  GitRequest cancel;
  cancel.action = GitAction::kCancelGithub;
  auto cancelled = git(cancel);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->contains("credential_connections"));
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(record()["attempt"], 8);
}

TEST_F(GithubThroughModuleGit, RemovingTheGithubConnectionSetsTheRecordIdle) {
  const struct {
    std::string stored;
    bool kept;
  } cases[] = {{std::string(kAppUser), false}, {"a-plain-token", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // SetUp runs once for the whole test, so each case has to empty the tables itself.
    world_->sql("DELETE module_env; DELETE github_enrollment;");
    // dump() quotes and escapes the stored text, so the JSON credential goes in as a string and
    // not as an object.
    world_->sql("CREATE module_env SET name = 'GITHUB_connection_github', value = " + njson(c.stored).dump() +
                ", group = 'git'; CREATE module_env SET name = 'GITHUB_DEVICE_CODE', value = 'dc', group = 'git'; "
                "CREATE module_env SET name = 'GITHUB_CONNECTION_GITHUB_NEXT', value = 'nx', group = 'git'; "
                "UPSERT github_enrollment:current SET state = 'ready', attempt = 3, detail = 'connected';");
    GitRequest remove;
    remove.action = GitAction::kRemoveConnection;
    remove.connection_id = "connection:github";
    auto removed = git(remove);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ((*removed)["removed_connections"], njson::array({"connection:github"}));
    // Both cases report the connection as removed and lose the two approval secrets, and the
    // attempt goes from 3 to 4; only the plain token's row survives.
    EXPECT_EQ(secret("GITHUB_connection_github"), c.kept ? njson(c.stored) : njson(nullptr));
    EXPECT_TRUE(secret("GITHUB_DEVICE_CODE").is_null());
    EXPECT_TRUE(secret("GITHUB_CONNECTION_GITHUB_NEXT").is_null());
    // An empty detail is stored as none.
    EXPECT_EQ(record(), (njson{{"state", "idle"}, {"attempt", 4}}));
  }
}

}  // namespace
}  // namespace kavro::tool_kit
