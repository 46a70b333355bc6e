// serve_app_request in process, for what the program's own test cannot
// start yet: the serve-export binding's redirects, and redirect targets that
// keep or drop the received query exactly.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "run_awaitable.hpp"
#include "serve/app_server_state.hpp"
#include "serve/request_routing.hpp"
#include "temp_dir.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.generation_dir = tmp.path() / "generation";
    stdfs::create_directories(state.generation_dir / "dist");
    std::ofstream(state.generation_dir / "dist" / "index.html") << "index";
    state.config_script = "script";
    // No web app builds beside a child generations folder that has none.
    state.serving.child_generations_dir = tmp.path() / "placement" / "child-generations";
  }

  http::Response ask(std::string method, std::string target) {
    http::Request request(std::move(method), std::move(target), {}, http::string_body(""));
    auto response = test::run(serve::serve_app_request(state, request));
    // A file's bytes come as the cache keeps them; the wire carries either.
    if (response.body.empty() && response.shared_body) response.body = *response.shared_body;
    return response;
  }

  test::TempDir tmp;
  serve::AppServerState state;
};

TEST_F(RoutingTest, CallbackRedirectsKeepTheQueryAsSent) {
  struct Case {
    std::string target, location;
  };
  const Case cases[] = {
      {"/auth/callback?code=1&state=%2F+x", "/#/auth/callback?code=1&state=%2F+x"},
      {"/auth/callback?", "/#/auth/callback"},
      {"/auth/callback", "/#/auth/callback"},
      {"//auth//callback/?a", "/#/auth/callback?a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = ask("GET", c.target);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.get("location").value_or(""), c.location);
    EXPECT_EQ(r.headers.get("cache-control").value_or(""), "no-store");
  }
}

TEST_F(RoutingTest, ExportBindingSendsTheRootToTheExportedModule) {
  state.export_binding = serve::ExportBinding{"mod7", "0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c", "docs"};
  for (const char* target : {"/", "/config.js", "/settings/profile", "/assets/app.js?x=1"}) {
    SCOPED_TRACE(target);
    const auto r = ask("GET", target);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.get("location").value_or(""), "/modules/docs/");
  }
  EXPECT_EQ(ask("HEAD", "/").status, 302);
  EXPECT_EQ(ask("POST", "/").status, 405);
}

TEST_F(RoutingTest, RootScriptAndFilesByMethod) {
  const auto script = ask("GET", "/config.js?v=2");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "script");
  const auto head = ask("HEAD", "/config.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(ask("GET", "/views/x?y=1").body, "index");
  EXPECT_EQ(ask("PUT", "/config.js").status, 405);
  // A refused method carries nothing but the headers every answer has.
  const auto refused = ask("PUT", "/config.js");
  for (const auto& [name, value] : refused.headers.fields()) {
    EXPECT_TRUE(name == "content-security-policy" || name == "x-content-type-options" || name == "referrer-policy")
        << name;
  }
}

}  // namespace
}  // namespace kavro::place
