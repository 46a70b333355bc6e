// kavro_mcp through a database outage: the front stopped and started again,
// on storage that keeps its data. Eight connections of the official SDK
// client on one grant ride out twenty seconds of it: none signs in again or
// loses its grant, and each works again once the front is back. Every route
// that checks a credential asks for a retry meanwhile, and refuses only a
// credential it refused.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_server/oauth_config.hpp"
#include "codec/base64.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "hosted_git/hosted_id.hpp"
#include "kernel_fixture.hpp"
#include "lasting_front.hpp"
#include "oauth/token_issue.hpp"
#include "oauth/user_sessions.hpp"
#include "oauth_world.hpp"
#include "run_awaitable.hpp"
#include "service/app_router.hpp"
#include "service_process.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::test {
namespace {

namespace stdfs = std::filesystem;
using njson = nlohmann::json;

// The front keeps its data across the restart the outage ends with.
[[maybe_unused]] auto* const kLastingFront = ::testing::AddGlobalTestEnvironment(new LastingFront);

// The peer's last line: {"report": ...}.
njson peer_report(const std::string& output) {
  for (auto end = output.size(); end > 0;) {
    const auto start = output.rfind('\n', end - 1);
    const auto from = start == std::string::npos ? 0 : start + 1;
    auto line = njson::parse(output.substr(from, end - from), nullptr, false);
    if (line.is_object() && line.contains("report")) return line["report"];
    if (start == std::string::npos) break;
    end = start;
  }
  return njson();
}

TEST(DatabaseOutage, EightSdkConnectionsOfOneGrantWorkAgainOnceTheFrontIsBack) {
  TempDir dir;
  const TestDatabase where{"root", "outage"};
  define_strict_database(where);
  load_kernel(where, dir.path());
  copy_template_declarations(dir.path());
  expect_ok(root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  add_person(where, "alice", "alice@example.org", "alice password");
  admit_root_account(where, "alice");

  const int port = free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto env = service_env(dir.path(), port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = origin;
  env["MCP_APP_ORIGIN"] = "http://127.0.0.1:" + std::to_string(free_port());
  ServiceProcess service(KAVRO_MCP_PROGRAM, {}, env, dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();

  const auto signals = dir.path() / "signals";
  stdfs::create_directories(signals);
  std::map<std::string, std::string> node_env{
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}};
  if (const char* home = std::getenv("HOME")) node_env["HOME"] = home;
  const auto peers = source_dir() / "tools/mcp-peer";
  ServiceProcess peer(
      "/usr/bin/node",
      {(peers / "sdk-outage.mjs").string(), origin + "/mcp", "alice@example.org", "alice password", signals.string()},
      node_env, peers.string());
  ASSERT_TRUE(peer.wait_for(R"({"ready":true})", std::chrono::seconds(180))) << peer.output() << service.output();

  const auto stopped = std::chrono::steady_clock::now();
  bool met = false;
  bool up_seen = false;
  restart_db_front([&] {
    std::ofstream(signals / "down").put('\n');
    // Every connection has had its answer while the front was down.
    met = peer.wait_for(R"({"met":true})", std::chrono::seconds(180));
    // As long as the outage that signed such clients out for good.
    std::this_thread::sleep_until(stopped + std::chrono::seconds(20));
    // The outage ends for the peer while the front is still down: every
    // answer it counts as met during the outage came before the front
    // was started again.
    std::ofstream(signals / "up").put('\n');
    up_seen = peer.wait_for(R"({"up_seen":true})", std::chrono::seconds(180));
  });
  ASSERT_TRUE(met) << peer.output();
  ASSERT_TRUE(up_seen) << peer.output();
  ASSERT_EQ(peer.wait_exit(std::chrono::seconds(300)), 0) << peer.output() << service.output();

  const auto report = peer_report(peer.output());
  ASSERT_TRUE(report.is_object()) << peer.output();
  ASSERT_EQ(report["connections"].size(), 8u) << report.dump();
  for (const auto& connection : report["connections"]) {
    // Asked to try again, never to sign in again; then back at work.
    EXPECT_EQ(connection["during"], njson::array({"http 503"})) << report.dump();
    EXPECT_EQ(connection["after"], "ok") << report.dump();
  }
  EXPECT_EQ(report["sign_ins_after_the_first"], 0) << report.dump();
  EXPECT_EQ(report["tokens_saved_after_the_first"], 0) << report.dump();
  // A refresh that meets the outage is a fault to retry, and the refresh
  // token it presented still works afterwards.
  EXPECT_EQ(report["refresh_during_outage"], njson::parse(R"({"status":503,"error":"temporarily_unavailable"})"));
  EXPECT_EQ(report["refresh_after_outage"]["status"], 200) << report.dump();
  EXPECT_NE(service.output().find("MCP session authority lookup failed"), std::string::npos);
}

// How a route takes the caller's credential.
enum class Presented : std::uint8_t { kBearer, kUpgrade, kRefresh, kRevoke, kGitBasic };

struct RouteCase {
  std::string method;
  std::string target;
  Presented presented = Presented::kBearer;
  std::string body;
  // The answer to a credential the service refuses; 0 where the route
  // needs a module the test does not make.
  int refused = 401;
  std::string content_type = "application/json";
};

// Every route of the service that checks a caller's credential, from the
// route table: the web app's module API and its live channel, the
// authorization server's token-taking endpoints, the per-module endpoint,
// hosted git, and the web APIs behind the bearer gate. Bodies are ones the
// route reads before it checks the caller.
std::vector<RouteCase> authenticated_routes() {
  std::vector<RouteCase> routes{
      {"GET", "/api/app/root/info"},
      {"PATCH", "/api/app/root/info", Presented::kBearer, R"({"name":"Root two","expected_name":"Root"})"},
      {"GET", "/api/app/root/icon"},
      {"PUT", "/api/app/root/icon", Presented::kBearer, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 401,
       "image/png"},
      {"DELETE", "/api/app/root/icon"},
      {"GET", "/api/app/root/children/kid/icon"},
      {"GET", "/api/app/root/ancestors/0/icon"},
      {"GET", "/api/app/root/instance-configuration"},
      {"POST", "/api/app/root/instance-configuration", Presented::kBearer, R"({"action":"RemoveBackupDestination"})"},
      {"GET", "/api/app/root/configuration"},
      {"POST", "/api/app/root/configuration", Presented::kBearer, R"({"action":"apply_schema"})"},
      {"GET", "/api/app/root/credential-home"},
      {"POST", "/api/app/root/build-web-app", Presented::kBearer, "{}"},
      {"POST", "/api/app/root/pack", Presented::kBearer, R"({"repository":"https://example.org/desk.git"})"},
      {"POST", "/api/app/root/children", Presented::kBearer, R"({"child":"Kid"})"},
      {"DELETE", "/api/app/root/children/kid", Presented::kBearer,
       R"({"confirm_name":"Kid","confirm_incarnation":"00000000-0000-4000-8000-000000000000"})"},
      // A refused credential is told on the channel itself that its sign-in
      // ended, as a websocket client learns nothing from a refused upgrade.
      {"GET", "/api/app/root/rpc", Presented::kUpgrade, "", 101},
      {"POST", "/mcp", Presented::kBearer,
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
       R"("clientInfo":{"name":"routes","version":"1"}}})"},
      {"POST", "/token", Presented::kRefresh, "", 400},
      {"POST", "/revoke", Presented::kRevoke, "", 200},
      {"POST", "/modules/kid/mcp", Presented::kBearer, "{}", 0},
      {"GET", "/git/core.git/info/refs?service=git-upload-pack", Presented::kGitBasic},
      {"POST", "/git/core.git/git-upload-pack", Presented::kGitBasic},
  };
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/files/upload"},
           {"GET", "/api/files/body?path=notes/a.md"},
           {"GET", "/api/files/original?path=notes/a.png"},
           {"GET", "/api/files/conversion?path=notes/a.pdf"},
           {"POST", "/api/files/convert"},
           {"GET", "/api/files/capabilities?path=notes&kind=folder"},
           {"POST", "/api/files/capabilities"},
           {"POST", "/api/files/move"},
           {"POST", "/api/files/edit"},
           {"DELETE", "/api/files/path"},
           {"GET", "/api/git"},
           {"POST", "/api/git"},
           {"GET", "/api/git/tokens"},
           {"POST", "/api/git/tokens"},
           {"POST", "/api/git/tokens/some-token/revoke"},
           {"GET", "/api/ai"},
           {"POST", "/api/ai"},
           {"POST", "/api/bots/ask"},
           {"POST", "/api/bots/send"},
           {"POST", "/api/bots/stop"},
           {"POST", "/api/bots/approve"},
           {"GET", "/api/web/module-api/desk/items"},
       }) {
    routes.push_back({method, path, Presented::kBearer, "{}"});
  }
  for (const char* web : {"bots/list", "bots/read", "bots/outcome", "bots/archive", "bots/restore", "bots/create",
                          "bots/edit", "conversations/open", "conversations/name", "conversations/list",
                          "conversations/history", "conversations/seen", "accounts/create", "bots/mcp/list",
                          "bots/mcp/save", "bots/mcp/remove", "bots/mcp/oauth/begin", "bots/mcp/oauth/finish"}) {
    routes.push_back({"POST", "/api/web/" + std::string(web), Presented::kBearer, "{}"});
  }
  return routes;
}

struct Credentials {
  std::string access;
  std::string refresh;
  std::string git;
  // The access token /revoke is asked to end. A revocation that meets a
  // hung database may still land once the database runs again, as it was
  // asked to: it ends a token of its own, so the others can be asked with
  // after the outage.
  std::string revoked;
};

// How long a route's answer is waited for: a hang guard far past the
// seconds a database that answers nothing holds a request, and short of the
// HTTP client's own five-minute limit, which a route that waits it out meets.
constexpr std::chrono::seconds kAnswerGuard{120};

HttpCall call_for(const RouteCase& route, const Credentials& with) {
  HttpCall call{route.method, route.target, {}, route.body};
  call.answer_within = kAnswerGuard;
  switch (route.presented) {
    case Presented::kBearer:
      call.headers = {{"authorization", "Bearer " + with.access},
                      {"content-type", route.content_type},
                      {"accept", "application/json, text/event-stream"}};
      break;
    case Presented::kUpgrade:
      call.headers = {{"connection", "Upgrade"},
                      {"upgrade", "websocket"},
                      {"sec-websocket-version", "13"},
                      {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                      {"sec-websocket-protocol", "cbor, kavro-bearer." + with.access}};
      break;
    case Presented::kRefresh:
      call.headers = {{"content-type", "application/x-www-form-urlencoded"}};
      call.body = "grant_type=refresh_token&client_id=kavro-test-client&refresh_token=" + with.refresh;
      break;
    case Presented::kRevoke:
      call.headers = {{"content-type", "application/x-www-form-urlencoded"}};
      call.body = "client_id=kavro-test-client&token=" + with.revoked;
      break;
    case Presented::kGitBasic:
      call.headers = {{"authorization", "Basic " + codec::base64_encode("git:" + with.git)}};
      break;
  }
  return call;
}

// Each route's answer, all asked at once: during an outage every one of
// them waits out the database client's connection retries.
std::vector<HttpAnswer> ask_every_route(int port, const std::vector<RouteCase>& routes, const Credentials& with) {
  std::vector<std::future<HttpAnswer>> asked;
  for (const auto& route : routes) {
    asked.push_back(std::async(std::launch::async, [port, call = call_for(route, with)] {
      try {
        return http_call(port, call);
      } catch (const std::exception& e) {
        return HttpAnswer{0, {}, e.what()};
      }
    }));
  }
  std::vector<HttpAnswer> answers;
  for (auto& a : asked) answers.push_back(a.get());
  return answers;
}

// How often a 503 is asked again before the asking gives up: a guard against
// a service that never serves again, far past the few retries a front
// working off what it held through a hang takes on a loaded machine.
constexpr int kRetryGuard = 40;

// The answer a client that honours Retry-After ends with: each 503 is asked
// again after the seconds it names, and any other answer is the outcome. A
// refusal is never asked again. The failure names what ended the asking: a
// 503 that named no wait, or one still given after kRetryGuard retries.
std::expected<HttpAnswer, std::string> answer_after_retries(int port, const HttpCall& call) {
  for (int retries = 0;; ++retries) {
    auto answer = http_call(port, call);
    if (answer.status != 503) return answer;
    const auto named = answer.headers.find("retry-after");
    if (named == answer.headers.end()) return std::unexpected("a 503 without retry-after: " + answer.body);
    const auto& wait = named->second;
    int seconds = -1;
    const auto [end, ec] = std::from_chars(wait.data(), wait.data() + wait.size(), seconds);
    if (ec != std::errc() || end != wait.data() + wait.size() || seconds < 0) {
      return std::unexpected("a 503 whose retry-after names no seconds (" + wait + "): " + answer.body);
    }
    if (retries == kRetryGuard) {
      return std::unexpected("still 503 after " + std::to_string(retries) + " retries: " + answer.body);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

// A person's token pair, issued as the service issues one.
std::pair<std::string, std::string> token_pair(const TestDatabase& where, const std::filesystem::path& root,
                                               const std::string& origin, const std::string& id) {
  auth_server::OAuthConfig config;
  config.issuer = origin;
  config.public_origin = origin;
  config.client_id = "kavro-test-client";
  config.client_secret = "a-test-secret-of-at-least-32-bytes-long";
  const auto state = service::make_authorization_state(config, test_env_config(where, root.string()),
                                                       connect_test_client(where, root.string()));
  auto session = run(oauth::sign_in_user(state, id + "@example.org", id + " password", std::nullopt));
  if (!session) throw std::runtime_error("sign-in of " + id + " failed: " + std::to_string(session.error().status));
  const auto pair = oauth::issue_token_pair(state, *session, config.client_id);
  return {pair.access_token, pair.refresh_token};
}

// Every route that checks a credential answers 503 with a time to retry
// while the database is out of reach, whoever presents what; a credential
// the service refuses gets the route's refusal (401; the token endpoint's
// invalid_grant; the revocation endpoint's 200 for a token it will not
// honour). No route takes a check that could not be made for a refusal.
// A database that hangs instead of refusing is met alike. Once the
// database is back, the credentials asked with during the outage work for a
// client that asks again as each 503 tells it.
TEST(DatabaseOutage, EveryAuthenticatedRouteAsksForARetryAndRefusesOnlyARefusedCredential) {
  TempDir dir;
  const TestDatabase where{"root", "routes"};
  define_strict_database(where);
  load_kernel(where, dir.path());
  copy_template_declarations(dir.path());
  expect_ok(root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  for (const char* id : {"alice", "bo"})
    add_person(where, id, std::string(id) + "@example.org", std::string(id) + " password");
  for (const char* id : {"alice", "bo"}) admit_root_account(where, id);
  expect_ok(root_sql(where, "UPDATE user:alice SET is_admin = true;"));

  const int port = free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto env = service_env(dir.path(), port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = origin;
  env["MCP_APP_ORIGIN"] = "http://127.0.0.1:" + std::to_string(free_port());
  ServiceProcess service(KAVRO_MCP_PROGRAM, {}, env, dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();

  const auto routes = authenticated_routes();
  const auto [alice_access, alice_refresh] = token_pair(where, dir.path(), origin, "alice");
  const auto [bo_access, bo_refresh] = token_pair(where, dir.path(), origin, "bo");
  // Bo's tokens stand until the account is disabled.
  expect_ok(root_sql(where, "UPDATE user:bo SET enabled = false;"));
  // A hosted git token of the right form that was never issued.
  const Credentials refused{
      bo_access, bo_refresh,
      hosted_git::format_git_token(hosted_git::new_hosted_id(), hosted_git::new_git_token_secret()), bo_access};
  const auto refusals = ask_every_route(port, routes, refused);
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].refused == 0) continue;
    SCOPED_TRACE(routes[i].method + " " + routes[i].target);
    EXPECT_EQ(refusals[i].status, routes[i].refused) << refusals[i].body;
    if (routes[i].target.starts_with("/api/") && !routes[i].target.starts_with("/api/app/")) {
      EXPECT_EQ(nlohmann::json::parse(refusals[i].body, nullptr, false),
                nlohmann::json::parse(R"({"ok":false,"error":"invalid bearer token","code":"unauthenticated"})"));
    }
  }

  const Credentials standing{alice_access, alice_refresh, refused.git,
                             token_pair(where, dir.path(), origin, "alice").first};
  const auto expect_retry_everywhere = [&](const std::vector<HttpAnswer>& during) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
      SCOPED_TRACE(routes[i].method + " " + routes[i].target);
      EXPECT_EQ(during[i].status, 503) << during[i].body;
      EXPECT_TRUE(during[i].headers.contains("retry-after")) << during[i].body;
      if (routes[i].target.starts_with("/api/") && !routes[i].target.starts_with("/api/app/")) {
        const auto body = nlohmann::json::parse(during[i].body, nullptr, false);
        EXPECT_EQ(body.is_object() ? body.value("code", "") : "", "unavailable") << during[i].body;
      }
    }
    // The tokens asked with during the outage still work. The front may
    // still be working off the requests it held, which a request meeting it
    // then is told to retry: the client retries as it is told.
    const auto info = answer_after_retries(port, call_for(routes.front(), standing));
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->status, 200) << info->body;
  };

  {
    SCOPED_TRACE("the database refuses connections");
    std::vector<HttpAnswer> during;
    restart_db_front([&] { during = ask_every_route(port, routes, standing); });
    expect_retry_everywhere(during);
  }
  {
    // Its port takes connections and nothing answers them: each route's
    // wait ends in an answer while the database still hangs, or the test's
    // own call gives up on it (status 0).
    SCOPED_TRACE("the database hangs");
    std::vector<HttpAnswer> during;
    freeze_db_front([&] { during = ask_every_route(port, routes, standing); });
    expect_retry_everywhere(during);
  }
}

}  // namespace
}  // namespace kavro::test
