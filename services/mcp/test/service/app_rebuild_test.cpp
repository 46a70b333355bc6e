// POST /api/app/{module}/build-web-app against the built kavro_mcp over the
// module app tree (no Web App toolchain behind it): the body and module
// refusals without an audit row, and build refusals answered by their text
// and recorded in a build_web_app row with the web app as origin.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "module_app_world.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;
using test::app_call;
using test::module_app_world;
using test::value_of;

test::HttpAnswer rebuild(const std::string& module, const std::string& bearer, const std::string& body) {
  return app_call("POST", "/api/app/" + module + "/build-web-app", bearer, {{"content-type", "application/json"}},
                  body);
}

njson rebuild_rows() {
  return value_of(module_app_world().registry,
                  "SELECT outcome, error, inputs, outputs, at FROM mcp_audit WHERE tool = 'build_web_app' ORDER BY "
                  "at;");
}

TEST(AppRebuild, RefusalsAndRecordedBuildFailures) {
  const auto& w = module_app_world();
  const auto ada = w.bearer("ada");
  const auto before = rebuild_rows().size();
  const struct {
    std::string body;
    int status;
    std::string text;
  } refusals[] = {
      {"[]", 400, "The build request is not valid."},
      {R"({"x":1})", 400, "The build request is not valid."},
      {"null", 400, "The build request is not valid."},
      {R"({"module":"other"})", 403, "The build request does not match this module."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    const auto got = rebuild("root", ada, r.body);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.body, r.text);
  }
  EXPECT_EQ(rebuild_rows().size(), before);
  EXPECT_EQ(rebuild("root", "", "{}").status, 401);

  // A member is refused by the build's own check; this service has no
  // toolchain, so an administrator's build fails as a host prerequisite.
  const auto member = rebuild("root", w.bearer("max"), "{}");
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.body,
            "build_web_app: administrator_required: your current admitted account must administer this exact module");
  const auto host = rebuild("root", ada, R"({"module":"root"})");
  EXPECT_EQ(host.status, 400);
  EXPECT_TRUE(
      host.body.starts_with("build_web_app: toolchain_unavailable: this host's launcher supplied no Web App "
                            "toolchain path."))
      << host.body;
  const auto rows = rebuild_rows();
  ASSERT_EQ(rows.size(), before + 2) << rows.dump();
  const auto& last = rows.back();
  EXPECT_EQ(last["outcome"], "error");
  EXPECT_EQ(last["error"]["message"], host.body);
  EXPECT_EQ(last["inputs"]["module"], "root");
  EXPECT_EQ(last["inputs"]["tool"], "build_web_app");
  EXPECT_EQ(last["inputs"]["_kavro_origin"], "web_app");
}

}  // namespace
}  // namespace kavro::oauth_sse
