// The MCP protocol server: the official SDK client against it under every
// version the SDK offers, and the protocol rules checked on the wire.

#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http_server/server_fixture.hpp"
#include "mcp/mcp_http_service.hpp"
#include "mcp/protocol_version.hpp"
#include "proc/process_runner.hpp"
#include "source_dir.hpp"
#include "test_http.hpp"
#include "test_tools.hpp"

namespace kavro::mcp {
namespace {

namespace asio = boost::asio;
using njson = nlohmann::json;
using kavro::test::http_call;
using kavro::test::HttpAnswer;
using kavro::test::HttpCall;

std::filesystem::path peer_dir() { return kavro::test::source_dir() / "tools/mcp-peer"; }

// Runs the MCP service behind a real HTTP server, so that tests can reach it over the wire and
// also look at its sessions directly. The service gets a copy of stop, and firing the fixture's
// own ends its sessions, which lets a test do so while the server goes on answering.
struct McpServerFixture {
  explicit McpServerFixture(bool json_response = false, std::vector<std::string> origins = {"https://app.example"}) {
    McpServiceConfig config;
    config.factory = [](http::Request&) -> std::expected<std::shared_ptr<ServerHandler>, std::string> {
      return std::make_shared<test::TestTools>();
    };
    config.stop = stop;
    config.allowed_hosts = {"localhost", "127.0.0.1", "[::1]"};
    config.allowed_origins = std::move(origins);
    config.json_response = json_response;
    service = std::make_shared<McpHttpService>(std::move(config));
    http::Router router;
    // The route holds its own share of the service, so a request being handled does not depend on
    // the fixture's pointer.
    router.any("/mcp", [svc = service](http::Request& r) { return svc->handle(r); });
    server = std::make_unique<http::test::ServerFixture>(std::move(router).into_handler());
  }
  ~McpServerFixture() {
    // The stop comes first because it ends the streams that sessions hold open; the server is then
    // taken down without a handler still busy on one.
    stop.fire();
    server.reset();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp"; }
  int port() const { return server->port(); }

  async::StopSignal stop;
  std::shared_ptr<McpHttpService> service;
  std::unique_ptr<http::test::ServerFixture> server;
};

// Runs the SDK client to its end and parses each non-empty line of its output as one JSON report.
// Failures are thrown, not asserted, because the ASSERT macros work only in functions that return
// void; the exception then fails the calling test and carries the client's output.
std::vector<njson> run_sdk_client(const std::string& url) {
  proc::Command cmd;
  cmd.program = "node";
  cmd.args = {(peer_dir() / "sdk-client.mjs").string(), url};
  cmd.env = proc::base_environment();
  // The child gets a base environment with HOME and NODE_OPTIONS added, not simply whatever the
  // test process has.
  proc::inherit(cmd.env, {"HOME", "NODE_OPTIONS"});
  cmd.cwd = peer_dir();
  cmd.timeout = std::chrono::seconds(120);
  auto out = proc::run(cmd);
  if (!out) throw std::runtime_error("cannot run node: " + out.error().detail);
  if (!out->success()) throw std::runtime_error("sdk client failed:\n" + out->out + "\n" + out->err);
  std::vector<njson> reports;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) reports.push_back(njson::parse(line));
  }
  return reports;
}

// Checks one report of the SDK client, which covers a session from negotiation to termination. A
// failed ASSERT leaves only this function, so the caller's loop still goes on to the next report.
void expect_full_session(const njson& r, bool with_progress) {
  SCOPED_TRACE(r.dump());
  ASSERT_FALSE(r.contains("failure"));
  const auto offered = r["offered"].get<std::string>();
  // A version the server supports must come back unchanged; for one it does not know, the server
  // answers with its fallback and the session goes on under that.
  EXPECT_EQ(r["negotiated"], is_supported_version(offered) ? offered : std::string(kFallbackVersion));
  EXPECT_EQ(r["session"], "yes");
  EXPECT_EQ(r["server"]["name"], "kavro-test");
  EXPECT_EQ(r["instructions"], "test instructions");
  EXPECT_EQ(r["tools"], njson::array({"echo", "progress"}));
  EXPECT_EQ(r["echo"], "hi there");
  EXPECT_EQ(r["progress_result"], "done");
  // The progress list is compared only when the caller asks for it, which the run with plain JSON
  // answers does not; the tool's final result is checked in both.
  if (with_progress) {
    EXPECT_EQ(r["progress"], njson::array({1, 2}));
  }
  EXPECT_EQ(r["missing_tool"]["error"], -32602);
  EXPECT_NE(r["missing_tool"]["message"].get<std::string>().find("tool not found"), std::string::npos);
  EXPECT_EQ(r["ping"], "ok");
  EXPECT_EQ(r["prompts"], 0);
  EXPECT_EQ(r["resources"], 0);
  EXPECT_EQ(r["unknown"]["error"], -32601);
  EXPECT_NE(r["unknown"]["message"].get<std::string>().find("frobnicate/now"), std::string::npos);
  EXPECT_EQ(r["terminated"], "yes");
}

TEST(McpServer, SdkClientRunsAWholeSessionUnderEveryVersionItOffers) {
  McpServerFixture f;
  auto reports = run_sdk_client(f.url());
  // A run that reported nothing would pass the loop below unseen, so a least number of reports is
  // required first.
  ASSERT_GE(reports.size(), 4u);
  for (const auto& r : reports) expect_full_session(r, true);
  EXPECT_EQ(f.service->sessions().size(), 0u) << "every session was ended by DELETE";
}

TEST(McpServer, SdkClientWithJsonAnswers) {
  McpServerFixture f(true);
  auto reports = run_sdk_client(f.url());
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) expect_full_session(r, false);
}

// The first JSON-RPC message of an answer, JSON or event stream.
njson first_message(const HttpAnswer& a) {
  // The header is looked up with count() first, because at() throws when it is missing. An event
  // stream is read up to its first data line, so a message split over several data lines would not
  // parse; a stream without data gives null.
  if (a.headers.count("content-type") && a.headers.at("content-type").starts_with("text/event-stream")) {
    std::istringstream lines(a.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("data: ")) return njson::parse(line.substr(6));
    }
    return nullptr;
  }
  return njson::parse(a.body);
}

// The content type is header 0 and the accept header is 1. TransportRefusals overwrites them by
// index, so this order must stay, and extra headers go behind them.
HttpCall post(const njson& message, std::vector<std::pair<std::string, std::string>> extra = {}) {
  HttpCall c{"POST",
             "/mcp",
             {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}},
             message.dump()};
  for (auto& h : extra) c.headers.push_back(h);
  return c;
}

njson rpc(int id, std::string method, njson params = njson::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}

// Opens a session by hand and returns its id, or an empty string if the answer had none. It has to
// use EXPECT because it returns a value, so callers go on after a failure. No initialized
// notification is sent, and the tests rely on the server serving the session all the same.
std::string open_session(int port, std::string version = "2025-06-18") {
  auto a = http_call(port, post(rpc(1, "initialize",
                                    {{"protocolVersion", version},
                                     {"capabilities", njson::object()},
                                     {"clientInfo", {{"name", "raw"}, {"version", "1"}}}})));
  EXPECT_EQ(a.status, 200);
  return a.headers["mcp-session-id"];
}

// The two _meta fields that 2026-07-28 requires of a request. With them in place a request needs
// neither an initialize nor a session header.
njson meta() {
  return {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
          {"io.modelcontextprotocol/clientCapabilities", njson::object()}};
}

TEST(McpServer, RefusesForeignHostAndOrigin) {
  McpServerFixture f;
  auto init = rpc(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", njson::object()}});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  // The port in Host plays no part: localhost:8080 passes although the server listens elsewhere,
  // while a foreign name with the server's real port is refused. An origin has to match as a
  // whole, so http instead of https is enough for a 403. Without an Origin header the request is
  // accepted.
  const Case cases[] = {
      {"loopback host", {}, 200},
      {"localhost with port", {{"host", "localhost:8080"}}, 200},
      {"ipv6 loopback", {{"host", "[::1]:9"}}, 200},
      {"foreign host", {{"host", "evil.example"}}, 403},
      {"rebinding host with allowed port", {{"host", "attacker.example:" + std::to_string(f.port())}}, 403},
      {"allowed origin", {{"origin", "https://app.example"}}, 200},
      {"foreign origin", {{"origin", "https://evil.example"}}, 403},
      {"origin differing in scheme", {{"origin", "http://app.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = http_call(f.port(), post(init, c.headers));
    EXPECT_EQ(a.status, c.want);
    if (c.want == 403) {
      // A refusal must come before a session is made, so no id may be handed out with it.
      EXPECT_EQ(a.headers.count("mcp-session-id"), 0u);
    }
  }
}

TEST(McpServer, ProtocolRulesAndDefaultAnswers) {
  McpServerFixture f;
  const auto sid = open_session(f.port());
  ASSERT_EQ(sid.size(), 32u);
  const std::pair<std::string, std::string> session{"mcp-session-id", sid};
  // Messages are compared in full, so the order in which the missing fields are named counts too.
  const std::string missing_both =
      "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
      "io.modelcontextprotocol/clientCapabilities";
  // One request and the answer it must get. A null want_result switches the row to the error code
  // and message, so a row that expects success leaves those two at their defaults.
  struct Case {
    const char* name;
    njson message;
    std::vector<std::pair<std::string, std::string>> headers;
    njson want_result;  // null: expect an error
    int want_code = 0;
    std::string want_message;
  };
  // The rules in force depend on the request, not just on the session, which was opened under
  // 2025-06-18. A plain ping gets an empty result, but the same ping with a 2026-07-28 _meta is an
  // unknown method. The version header alone has the same reach: it makes tools/list demand the
  // _meta that it otherwise does without.
  const std::vector<Case> cases = {
      {"ping", rpc(2, "ping"), {session}, njson::object()},
      {"completion",
       rpc(3, "completion/complete"),
       {session},
       {{"completion", {{"values", njson::array()}, {"hasMore", false}}}}},
      {"prompts", rpc(4, "prompts/list"), {session}, {{"prompts", njson::array()}}},
      {"resources", rpc(5, "resources/list"), {session}, {{"resources", njson::array()}}},
      {"templates", rpc(6, "resources/templates/list"), {session}, {{"resourceTemplates", njson::array()}}},
      {"prompts/get", rpc(7, "prompts/get"), {session}, nullptr, -32601, "prompts/get"},
      {"tasks/cancel", rpc(8, "tasks/cancel"), {session}, nullptr, -32601, "tasks/cancel"},
      {"logging", rpc(9, "logging/setLevel", {{"level", "info"}}), {session}, nullptr, -32601, "logging/setLevel"},
      {"discover without _meta", rpc(10, "server/discover"), {session}, nullptr, -32602, missing_both},
      {"discover with half a _meta",
       rpc(11, "server/discover", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}}),
       {session},
       nullptr,
       -32602,
       "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"},
      {"2026 ping", rpc(12, "ping", {{"_meta", meta()}}), {session}, nullptr, -32601, "ping"},
      {"2026 list without _meta",
       rpc(13, "tools/list"),
       {session, {"mcp-protocol-version", "2026-07-28"}},
       nullptr,
       -32602,
       missing_both},
      {"_meta naming an unknown version",
       rpc(14, "tools/list", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2099-01-01"}}}}),
       {session},
       nullptr,
       -32602,
       "Unsupported protocol version: 2099-01-01"},
      {"tool call without name",
       rpc(15, "tools/call", njson::object()),
       {session},
       nullptr,
       -32602,
       "tools/call needs a tool name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = http_call(f.port(), post(c.message, c.headers));
    // Protocol errors travel inside a normal HTTP answer, so the rows with an error code expect
    // status 200 as well.
    ASSERT_EQ(a.status, 200) << a.body;
    auto m = first_message(a);
    // The id must come back with errors too, since that is how a client matches an answer to its
    // request.
    EXPECT_EQ(m["id"], c.message["id"]);
    if (!c.want_result.is_null()) {
      EXPECT_EQ(m["result"], c.want_result) << m.dump();
    } else {
      EXPECT_EQ(m["error"]["code"], c.want_code) << m.dump();
      EXPECT_EQ(m["error"]["message"], c.want_message);
    }
  }

  // Discovery with a complete _meta needs no session.
  auto a = http_call(f.port(), post(rpc(20, "server/discover", {{"_meta", meta()}})));
  ASSERT_EQ(a.status, 200);
  auto m = first_message(a);
  EXPECT_EQ(m["result"]["supportedVersions"],
            njson::array({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
  EXPECT_EQ(m["result"]["serverInfo"]["name"], "kavro-test");
  // Under 2026-07-28 a request with its _meta runs without a session.
  a = http_call(f.port(),
                post(rpc(21, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "x"}}}, {"_meta", meta()}})));
  // The call names no session and was preceded by no initialize of its own, yet the tool runs and
  // its text comes back.
  EXPECT_EQ(first_message(a)["result"]["content"][0]["text"], "x");
}

TEST(McpServer, TransportRefusals) {
  McpServerFixture f;
  const auto sid = open_session(f.port());
  struct Case {
    const char* name;
    HttpCall call;
    int want;
  };
  auto no_accept = post(rpc(2, "ping"), {{"mcp-session-id", sid}});
  // Index 1 is the accept header that post() puts in; replacing it leaves a client that takes JSON
  // but no event stream.
  no_accept.headers[1].second = "application/json";
  auto bad_type = post(rpc(2, "ping"), {{"mcp-session-id", sid}});
  bad_type.headers[0].second = "text/plain";
  // The rows run in order against one session, and the last ones use it up: DELETE gives 200, a
  // second DELETE 404, and a ping after it 404. A row that needs a live session must therefore
  // stand before them.
  const std::vector<Case> cases = {
      {"no session header", post(rpc(2, "ping")), 400},
      {"unknown session", post(rpc(2, "ping"), {{"mcp-session-id", "feedface"}}), 404},
      {"unsupported version header",
       post(rpc(2, "ping"), {{"mcp-session-id", sid}, {"mcp-protocol-version", "1999-01-01"}}), 400},
      {"accept without event-stream", no_accept, 406},
      {"not json", bad_type, 415},
      {"parse error",
       HttpCall{"POST",
                "/mcp",
                {{"content-type", "application/json"},
                 {"accept", "application/json, text/event-stream"},
                 {"mcp-session-id", sid}},
                "{\"jsonrpc\":"},
       400},
      {"repeated member",
       HttpCall{"POST",
                "/mcp",
                {{"content-type", "application/json"},
                 {"accept", "application/json, text/event-stream"},
                 {"mcp-session-id", sid}},
                R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})"},
       400},
      {"notification only",
       post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, {{"mcp-session-id", sid}}), 202},
      {"GET without event-stream", HttpCall{"GET", "/mcp", {{"accept", "application/json"}, {"mcp-session-id", sid}}},
       406},
      {"PUT", HttpCall{"PUT", "/mcp", {{"mcp-session-id", sid}}}, 405},
      {"DELETE", HttpCall{"DELETE", "/mcp", {{"mcp-session-id", sid}}}, 200},
      {"DELETE again", HttpCall{"DELETE", "/mcp", {{"mcp-session-id", sid}}}, 404},
      {"after DELETE", post(rpc(3, "ping"), {{"mcp-session-id", sid}}), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_call(f.port(), c.call).status, c.want);
  }
  // Row 5 is the parse error, so a row inserted above it would shift this index. The session has
  // been deleted by now, and the answer must still be about the broken JSON, not the lost session.
  auto err = first_message(http_call(f.port(), cases[5].call));
  EXPECT_EQ(err["error"]["code"], -32700);
}

TEST(McpServer, StopEndsSessionsAndTheirStreams) {
  McpServerFixture f;
  const auto sid = open_session(f.port());
  // The GET blocks for as long as the stream is open, so it needs a thread of its own while the
  // test watches the session.
  auto stream = std::async(std::launch::async, [&] {
    return http_call(f.port(), HttpCall{"GET", "/mcp", {{"accept", "text/event-stream"}, {"mcp-session-id", sid}}});
  });
  // The stop must find the stream open: one that came after it would find
  // the session gone instead.
  // (A failure fires the stop too: the stream's future waits for its end.)
  const auto session = f.service->sessions().find(sid);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The claim on the session's stream is the sign that the GET has arrived. Each round waits 10 ms
  // on the future, which also notices a stream that ended early, and after two minutes the loop
  // gives up.
  while (session != nullptr && !session->stream_claimed()) {
    ASSERT_EQ(stream.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout)
        << "the stream ended before it opened: " << stream.get().status;
    if (std::chrono::steady_clock::now() > guard) break;
  }
  if (session == nullptr || !session->stream_claimed()) {
    // The future from std::async waits in its destructor, and it is destroyed before the fixture
    // that would fire the stop. Returning without this line could therefore hang on a stream that
    // is still open.
    f.stop.fire();
    FAIL() << (session == nullptr ? "the session is not there" : "the stream never opened");
  }
  // The stream must stay open by itself for a while, so that its end below can be put down to the
  // stop.
  EXPECT_EQ(stream.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  f.stop.fire();
  auto a = stream.get();
  EXPECT_EQ(a.status, 200);
  // The HTTP server is still running after the stop and answers, but the session is gone.
  EXPECT_EQ(http_call(f.port(), post(rpc(2, "ping"), {{"mcp-session-id", sid}})).status, 404);
}

}  // namespace
}  // namespace kavro::mcp
