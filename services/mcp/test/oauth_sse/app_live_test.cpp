// The app live channel against the built kavro_mcp over the module app tree:
// Chromium opens the socket with the bearer as a subprotocol entry and talks
// CBOR through the bound relay; the upgrade refusals are checked with raw
// requests.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "module_app_world.hpp"
#include "node_peer.hpp"
#include "app_api/app_live.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;
using test::app_call;
using test::module_app_world;

// Every handshake starts from these four headers, so a request in this file differs from the
// accepted one only by its module path and what it passes in `extra`. The entries are appended,
// not merged: naming one of the four again would list it twice.
std::vector<std::pair<std::string, std::string>> upgrade(std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> headers{{"connection", "Upgrade"},
                                                           {"upgrade", "websocket"},
                                                           {"sec-websocket-version", "13"},
                                                           {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

TEST(AppLive, AChromiumPageQueriesAsTheSignedInUserThroughTheRelay) {
  const auto& w = module_app_world();
  // Remembering the output length limits the search at the end to what the service prints from
  // here on.
  const auto before = w.service->output().size();
  const auto report = test::run_node_peer(
      "oauth-peer", "live-channel.mjs",
      {w.origin, "root", w.bearer("ada"), "RETURN $auth.email;", "elsewhere"});
  // Fatal, like the size check below, because indexing a const JSON value at a key or position it
  // lacks is undefined behaviour.
  ASSERT_EQ(report.value("opened", false), true) << report.dump();
  EXPECT_EQ(report["protocol"], "cbor");
  ASSERT_EQ(report["answers"].size(), 2U) << report.dump();
  const auto& query = report["answers"][0];
  EXPECT_EQ(query["id"], "q1");
  // The result holds one entry per statement, so the single RETURN is entry 0. Its value is the
  // address behind ada's bearer, which shows the query ran with her identity.
  EXPECT_EQ(query["result"][0]["result"], "ada@example.org") << query.dump();
  const auto& refused = report["answers"][1];
  EXPECT_EQ(refused["id"], "u1");
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_EQ(refused["error"]["message"], "This operation is not available on a bound web app connection");
  // The next check is for a line that must be absent, which cannot be waited for. The pause gives
  // the service half a second to print it late; without it the test could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(w.service->output().find(std::string(app::kAppLiveUnresolved), before), std::string::npos)
      << w.service->output().substr(before);
}

TEST(AppLive, UpgradeRefusals) {
  const auto& w = module_app_world();
  const auto ada = w.bearer("ada");
  const struct {
    std::string name;
    std::string module;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"no cbor entry", "root", {{"sec-websocket-protocol", "kavro-bearer." + ada}}},
      {"upper-case CBOR", "root", {{"sec-websocket-protocol", "CBOR, kavro-bearer." + ada}}},
      {"two bearer entries", "root", {{"sec-websocket-protocol", "cbor, kavro-bearer." + ada + ", kavro-bearer." + ada}}},
      {"bare bearer entry", "root", {{"sec-websocket-protocol", "cbor, kavro-bearer."}}},
      {"bearer beside authorization", "root",
       {{"sec-websocket-protocol", "cbor, kavro-bearer." + ada}, {"authorization", "Bearer " + ada}}},
      {"no bearer at all", "root", {{"sec-websocket-protocol", "cbor"}}},
      {"another module header", "root",
       {{"sec-websocket-protocol", "cbor, kavro-bearer." + ada}, {"kavro-module", "alpha"}}},
      {"invalid module path", "Bad", {{"sec-websocket-protocol", "cbor, kavro-bearer." + ada}}},
      {"a token nobody signed", "root", {{"sec-websocket-protocol", "cbor, kavro-bearer.forged"}}},
  };
  // All nine cases expect the same 401 with an empty body, so a caller cannot tell which rule
  // refused it. Even the path /api/app/Bad/rpc gets no answer of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = app_call("GET", "/api/app/" + c.module + "/rpc", "", upgrade(c.headers));
    EXPECT_EQ(got.status, 401);
    EXPECT_TRUE(got.body.empty());
  }
  // Entries in any order, blanks around them; the 101 names "cbor" only.
  const auto accepted = app_call("GET", "/api/app/root/rpc", "",
                                 upgrade({{"sec-websocket-protocol", " kavro-bearer." + ada + " ,cbor,other"}}));
  EXPECT_EQ(accepted.status, 101) << accepted.body;
  // The lookup is guarded because at() throws on a missing key; a missing header reads as "" and
  // fails the comparison instead.
  EXPECT_EQ(accepted.headers.count("sec-websocket-protocol") ? accepted.headers.at("sec-websocket-protocol") : "",
            "cbor");
}

}  // namespace
}  // namespace kavro::oauth_sse
