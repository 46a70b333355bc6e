// The app server's pure pieces: module paths, app routes, the RPC URL
// derivations, the configuration script's text and the response builders.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "serve/browser_config.hpp"
#include "serve/file_responses.hpp"
#include "serve/module_path.hpp"

namespace kavro::place {
namespace {

// Each leading `modules/<name>` pair adds one name to the chain, and the first segment that
// completes no pair ends it. In "/modules/a/modules" the first pair gives {a}; the second
// `modules` has no name after it and so becomes the rest. Repeated and trailing slashes drop out,
// but `..` is not resolved: "/a/../b" keeps it in the rest, for the caller to deal with.
TEST(ModulePathTest, PairsOfModulesFromTheFront) {
  struct Case {
    std::string_view path;
    std::vector<std::string> chain;
    // mount begins and ends with a slash and rest begins with none, so joining the two gives the
    // path with its extra slashes removed.
    std::string_view mount, rest;
  };
  const Case cases[] = {
      {"/", {}, "/", ""},
      {"", {}, "/", ""},
      {"/modules/a/modules/b/x/y.js", {"a", "b"}, "/modules/a/modules/b/", "x/y.js"},
      {"//modules//a/", {"a"}, "/modules/a/", ""},
      {"/modules/a/modules", {"a"}, "/modules/a/", "modules"},
      {"/modules", {}, "/", "modules"},
      {"/files/modules/a", {}, "/", "files/modules/a"},
      {"/modules//a//", {"a"}, "/modules/a/", ""},
      {"/settings//profile/", {}, "/", "settings/profile"},
      {"/a/../b", {}, "/", "a/../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto mp = serve::parse_module_path(c.path);
    EXPECT_EQ(mp.chain, c.chain);
    EXPECT_EQ(mp.mount, c.mount);
    EXPECT_EQ(mp.rest, c.rest);
  }
}

// The input is the rest of a parsed module path. The predicate does no tidying of its own:
// "settings/" is no route here, although parse_module_path would already have dropped that slash.
TEST(ModulePathTest, AppRoutes) {
  struct Case {
    std::string rest;
    bool route;
  };
  // `settings` takes one further segment without a dot, while `files` takes deeper paths and dots.
  // A callback id starts with a lower-case letter, so "abc1" passes and "1abc" and "Abc" fail. The
  // two generated rows fix its length limit: 32 characters pass, 33 do not.
  const Case cases[] = {
      {"", true},
      {"index.html", true},
      {"settings", true},
      {"login", true},
      {"settings/profile", true},
      {"settings/", false},
      {"settings/a.b", false},
      {"settings/a/b", false},
      {"files/a/b.md", true},
      {"views/x", true},
      {"bots/connections", true},
      {"bots/connections/callback/abc1", true},
      {"bots/connections/callback/1abc", false},
      {"bots/connections/callback/Abc", false},
      {"bots/connections/callback/" + std::string(32, 'a'), true},
      {"bots/connections/callback/" + std::string(33, 'a'), false},
      {"bots/x", false},
      {"__web_app", false},
      {"__web_app/x/a.js", false},
      {"app.js", false},
      {"favicon.ico", false},
      {"assets/app.js", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    EXPECT_EQ(serve::is_app_route(c.rest), c.route);
  }
}

TEST(BrowserConfigTest, DatabaseRpcUrl) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"wss://h", "wss://h/rpc"},
      {"wss://h///", "wss://h/rpc"},
      {"wss://h/rpc", "wss://h/rpc"},
      {"wss://h/rpc/", "wss://h/rpc"},
      {"wss://h/rpcx", "wss://h/rpcx/rpc"},
      {"///", "/rpc"},
      {"", "/rpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(serve::database_rpc_url(c.in), c.out);
  }
}

TEST(BrowserConfigTest, AppRpcUrl) {
  struct Case {
    std::string_view base, module, out;
  };
  const Case cases[] = {
      {"https://h/", "root", "wss://h/api/app/root/rpc"},
      {"http://h", "a", "ws://h/api/app/a/rpc"},
      {"wss://h", "a", "wss://h/api/app/a/rpc"},
      {"ws://h//", "a", "ws://h/api/app/a/rpc"},
      // Only the first occurrence of each scheme text changes.
      {"https://h/https://x/http://y", "a", "wss://h/https://x/ws://y/api/app/a/rpc"},
      {"http://h/http://x", "a", "ws://h/http://x/api/app/a/rpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(serve::app_rpc_url(c.base, c.module), c.out);
  }
}

TEST(BrowserConfigTest, ScriptEscapesOnlyWhatJsonRequires) {
  // One value holds a quote, a backslash, `</`, a control character, a tab and a two-byte UTF-8
  // letter; the last and `</` must come through unchanged. A C++ hex escape swallows every hex
  // digit that follows it, so keep something else right after `\x1f` when editing this.
  const std::string database = "m\"a\\i</n\x1f\t\xc3\xa9";
  const std::string state_ns = "local:root:" + database;
  // The values go in by position. The two empty optionals behave differently: the module name
  // leaves out its line, while the provisioned flag is written as `undefined`.
  const auto script = serve::render_config_script(
      serve::BrowserConfig{state_ns, "root", std::nullopt, "root", "root", database, std::nullopt, "wss://h/rpc",
                           "wss://h/api/app/root/rpc", "https://h", "c", "https://h"});
  EXPECT_NE(script.find("  database: \"m\\\"a\\\\i</n\\u001f\\t\xc3\xa9\",\n"), std::string::npos) << script;
  EXPECT_NE(script.find("  browserStateNamespace: \"local:root:m\\\"a\\\\i</n\\u001f\\t\xc3\xa9\",\n"),
            std::string::npos);
  EXPECT_NE(script.find("  provisioned: undefined,\n"), std::string::npos);
  // Sixteen lines: the opening one, fourteen keys and the closing one.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 16);
}

TEST(BrowserConfigTest, ExportAndModuleScripts) {
  serve::ServingConfig serving;
  // The trailing slashes show which values are trimmed. Both RPC URLs and mcpHttpUrl lose them,
  // but the issuer keeps both, because OAuth clients compare an issuer as an exact string.
  serving.surreal_public_url = "wss://h/";
  serving.mcp_public_url = "https://m//";
  serving.oauth_issuer = "https://m//";
  serving.oauth_client_id = "cid";
  serving.env.surreal_database = "main";
  const auto exported = serve::export_config_script(serving, "docs", serve::ExportBinding{"mod7", "inc", "docs"});
  // Comparing the whole text fixes the key order and the bare `undefined` of the token lines. The
  // root module comes from the binding, whose second value, "inc", appears nowhere in the script.
  EXPECT_EQ(exported,
            "window.__KAVRO__ = {\n"
            "  browserStateNamespace: \"export:docs:main\",\n"
            "  moduleTarget: \"docs\",\n"
            "  rootModule: \"mod7\",\n"
            "  namespace: \"docs\",\n"
            "  database: \"main\",\n"
            "  provisioned: true,\n"
            "  surrealUrl: \"wss://h/rpc\",\n"
            "  appRpcUrl: \"wss://m/api/app/docs/rpc\",\n"
            "  mcpOAuthIssuer: \"https://m//\",\n"
            "  mcpOAuthClientId: \"cid\",\n"
            "  mcpHttpUrl: \"https://m\",\n"
            "  mcpToken: undefined,\n"
            "  mcpRefreshToken: undefined,\n"
            "  mcpTokenExpiresAt: undefined\n"
            "};\n");
  const auto module = serve::module_config_script(serving, "a", false);
  EXPECT_NE(module.find("  browserStateNamespace: \"local:a:main\",\n"), std::string::npos);
  EXPECT_NE(module.find("  rootModule: \"root\",\n"), std::string::npos);
  EXPECT_NE(module.find("  provisioned: false,\n"), std::string::npos);
  EXPECT_EQ(module, serve::module_config_script(serving, "a", false));
  // Without a name the key is missing altogether, not written as `undefined`.
  EXPECT_EQ(module.find("moduleName"), std::string::npos);  // absence-marker: structural (a key of the script)
  // The name people gave the module, for its page before the sign-in.
  const auto named = serve::module_config_script(serving, "a", false, "Zed \"Caf\xc3\xa9\"");
  // The search text spans three lines, so it also fixes the place of the name: after moduleTarget
  // and before rootModule.
  EXPECT_NE(named.find("  moduleTarget: \"a\",\n  moduleName: \"Zed \\\"Caf\xc3\xa9\\\"\",\n  rootModule:"),
            std::string::npos)
      << named;
  EXPECT_EQ(std::count(named.begin(), named.end(), '\n'), 17);
}

TEST(FileResponsesTest, ContentTypes) {
  struct Case {
    std::string_view path, type;
  };
  // The match is case-sensitive, so "a.JS" falls back to the octet stream. The dot must be in the
  // file name itself: "v1.2/app" has one only in its folder and falls back too.
  const Case cases[] = {
      {"a.js", "application/javascript; charset=utf-8"},
      {"a.mjs", "application/javascript; charset=utf-8"},
      {"a.JS", "application/octet-stream"},
      {"s.css", "text/css; charset=utf-8"},
      {"i.html", "text/html; charset=utf-8"},
      {"i.htm", "text/html; charset=utf-8"},
      {"d.json", "application/octet-stream"},
      {"i.svg", "application/octet-stream"},
      {"v1.2/app", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(serve::content_type_for_path(c.path), c.type);
  }
}

TEST(FileResponsesTest, HashRouteRedirect) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  auto with = serve::hash_route_redirect("/modules/a/", "auth/callback", "code=1&state=%2F");
  EXPECT_EQ(with.status, 302);
  EXPECT_EQ(with.headers,
            (Headers{{"location", "/modules/a/#/auth/callback?code=1&state=%2F"}, {"cache-control", "no-store"}}));
  // An empty query and an absent one both leave out the `?`.
  EXPECT_EQ(serve::hash_route_redirect("/", "auth/callback", "").headers.front().second, "/#/auth/callback");
  EXPECT_EQ(serve::hash_route_redirect("/", "callback", std::nullopt).headers.front().second, "/#/callback");
}

TEST(FileResponsesTest, UncachedResponseByMethod) {
  auto get = serve::uncached_response("GET", "x", serve::kJavaScriptType);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "x");
  auto head = serve::uncached_response("HEAD", "x", serve::kJavaScriptType);
  EXPECT_EQ(head.status, 200);
  // HEAD must carry the very headers of GET and differ only in its empty body.
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_TRUE(head.body.empty());
  auto post = serve::uncached_response("POST", "x", serve::kJavaScriptType);
  EXPECT_EQ(post.status, 405);
  EXPECT_TRUE(post.headers.empty());
  EXPECT_TRUE(post.body.empty());
}

}  // namespace
}  // namespace kavro::place
