// /api/git against the built kavro_mcp over the module app tree: the view of
// the root's git working copy by GET and by a status POST, and the refusals
// before any work.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "module_app_world.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;
using test::app_call;
using test::module_app_world;

// The bodies are compared as raw text, so key order and formatting must agree as well as the
// values.
TEST(ModuleGitApi, GetAndAStatusPostGiveTheSameView) {
  const auto ada = module_app_world().bearer("ada");
  const auto got = app_call("GET", "/api/git", ada);
  ASSERT_EQ(got.status, 200) << got.body;
  const auto posted =
      app_call("POST", "/api/git", ada, {{"content-type", "application/json"}}, R"({"action":"status"})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(got.body, posted.body);
  const auto view = njson::parse(got.body);
  EXPECT_FALSE(view.contains("publication"));
  EXPECT_FALSE(view.contains("repository"));
  EXPECT_TRUE(view["upstream_branch"].is_null());
  EXPECT_EQ(view["configured"], false);
  // Checked on the text because parsing loses the order: njson keeps object keys sorted, so the
  // parsed view can't show which key came first.
  EXPECT_TRUE(got.body.starts_with(R"({"upstream_branch":null,"upstream_connection":null,)")) << got.body;
}

TEST(ModuleGitApi, RefusalsBeforeAnyWork) {
  const std::string forbidden =
      R"({"ok":false,"error":"Only this module's administrators can manage Git sources.","code":"forbidden"})";
  const auto max = module_app_world().bearer("max");
  // A read and a write get the same 403 body, so the refusal depends on the account and not on the
  // action.
  for (const auto* body : {R"({"action":"status"})", R"({"action":"commit","message":"x"})"}) {
    SCOPED_TRACE(body);
    const auto refused = app_call("POST", "/api/git", max, {{"content-type", "application/json"}}, body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, forbidden);
  }
  EXPECT_EQ(app_call("GET", "/api/git", max).body, forbidden);
  const auto ada = module_app_world().bearer("ada");
  // An unknown action and, below, a missing one both answer 422, even for an administrator.
  EXPECT_EQ(app_call("POST", "/api/git", ada, {{"content-type", "application/json"}}, R"({"action":"fly"})").status,
            422);
  EXPECT_EQ(app_call("POST", "/api/git", ada, {{"content-type", "application/json"}}, R"({})").status, 422);
  // The body is the valid status request from above; the content type alone turns it into a 415.
  EXPECT_EQ(app_call("POST", "/api/git", ada, {{"content-type", "text/plain"}}, R"({"action":"status"})").status, 415);
  // The empty bearer leaves the header out, so this is 401 for no sign-in, where max, signed in
  // without the right, gets 403.
  EXPECT_EQ(app_call("GET", "/api/git", "").status, 401);
  // A runner refusal is classified: commit without a message is rejected.
  const auto rejected =
      app_call("POST", "/api/git", ada, {{"content-type", "application/json"}}, R"({"action":"commit"})");
  // The action is a known one, so this passes the 422 check and fails later, with 400 and a code
  // of its own.
  EXPECT_EQ(rejected.status, 400) << rejected.body;
  EXPECT_EQ(njson::parse(rejected.body)["code"], "rejected");
}

}  // namespace
}  // namespace kavro::oauth_sse
