// The built service's stop with a connection of each kind held open: every
// one is told and ended within the drain, whatever its handler waits on,
// and the service exits 0.

#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_api/app_live.hpp"
#include "auth_world.hpp"
#include "codec/cbor.hpp"
#include "codec/cbor_value.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "oauth/token_issue.hpp"
#include "oauth/user_sessions.hpp"
#include "run_awaitable.hpp"
#include "service/app_router.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "ws/ws_client.hpp"
#include "ws_frames.hpp"

namespace kavro::service {
namespace {

using codec::CborValue;
using njson = nlohmann::json;

// The probe's drain deadline: the engine call below outlasts it, so a stop
// that waits on that call fails at it.
constexpr const char* kDeadlineMs = "20000";
constexpr std::string_view kHeldMarker = "kvstop-held-qwzmtrpx";

CborValue query_frame(std::string id, std::string text) {
  std::vector<CborValue> params;
  params.push_back(CborValue::text(std::move(text)));
  return CborValue::map({{CborValue::text("id"), CborValue::text(std::move(id))},
                         {CborValue::text("method"), CborValue::text("query")},
                         {CborValue::text("params"), CborValue::array(std::move(params))}});
}

// A bearer of the service for `who` of the root, minted as its sign-in does.
std::string bearer_of(const test::TestDatabase& where, const std::filesystem::path& dir, const std::string& origin,
                      const std::string& who) {
  auth_server::OAuthConfig config;
  config.issuer = origin;
  config.public_origin = origin;
  config.client_id = test::kAuthClient;
  config.client_secret = test::kAuthSecret;
  const auto state = make_authorization_state(config, test::test_env_config(where, dir.string()),
                                              test::connect_test_client(where, dir.string()));
  auto session = test::run(oauth::sign_in_user(state, who + "@example.org", who + " password", std::nullopt));
  if (!session) throw std::runtime_error("sign-in of " + who + " failed: " + std::to_string(session.error().status));
  return oauth::issue_token_pair(state, *session, test::kAuthClient).access_token;
}

// A live channel whose query waits in the database engine (it answers its
// health all the while, as a wedged call does), an MCP session's event
// stream, an idle keep-alive connection and one whose request head is half
// sent, then SIGTERM: the channel is closed with 1001 and its relay let go
// although the query never answers, the stream ends, the others are
// closed, and the service stops safe, nothing forced.
TEST(ServiceStop, EveryConnectionEndsWithinTheDrainWhateverItsHandlerAwaits) {
  test::TempDir dir;
  const int port = test::free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The root module's namespace, in a database no other test of the program uses.
  const test::TestDatabase where{"root", "servicestop"};
  test::root_world_of_alice_and_bruno(where, dir.path());
  auto env = test::service_env(dir.path(), port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = origin;
  env["MCP_OAUTH_CLIENT_ID"] = test::kAuthClient;
  env["KAVRO_LOG"] = "info,kavro_mcp::app_api::app_live=debug";
  test::ServiceProcess service(KAVRO_MCP_PROBE_PROGRAM, {kDeadlineMs}, env, dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();
  const auto bearer = bearer_of(where, dir.path(), origin, "alice");

  // An MCP session's event stream, open and quiet.
  const std::pair<std::string, std::string> authorization{"authorization", "Bearer " + bearer};
  auto init = test::http_call(port, test::HttpCall{"POST",
                                                   "/mcp",
                                                   {authorization,
                                                    {"content-type", "application/json"},
                                                    {"accept", "application/json, text/event-stream"}},
                                                   std::string(test::kMcpInitialize)});
  ASSERT_EQ(init.status, 200) << init.body;
  test::RawConnection events(port);
  events.send("GET /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\naccept: text/event-stream\r\nauthorization: Bearer " + bearer +
              "\r\nmcp-session-id: " + init.headers["mcp-session-id"] + "\r\nmcp-protocol-version: 2025-06-18\r\n\r\n");
  ASSERT_GE(events.receive_at_least(12), 12U) << "no head of the event stream";

  test::RawConnection idle(port);
  idle.send("GET /api/nowhere HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(idle.read_response().status, 404);
  test::RawConnection half_sent(port);
  half_sent.send("GET /api/nowhere HTTP/1.1\r\nhost: 127.0");

  const auto held_in_engine = [&] {
    const auto rows = test::expect_ok(
        test::root_sql(where, "RETURN count(SELECT * FROM view WHERE name = '" + std::string(kHeldMarker) + "');"));
    return rows.back() == 1;
  };
  ws::WsClientOptions options;
  options.subprotocol = "cbor, kavro-bearer." + bearer;
  const auto url = "ws://127.0.0.1:" + std::to_string(port) + "/api/app/root/rpc";
  const auto channel_end = test::run([&]() -> boost::asio::awaitable<std::string> {
    auto client = co_await ws::WsClient::connect(url, options);
    if (!client) co_return "connect: " + client.error();
    auto first = query_frame("first", "RETURN 8310274;");
    if (!co_await client->write(codec::cbor_encode_value(first), false)) co_return "first: not sent";
    auto answer = co_await test::next_cbor_frame(*client);
    if (!answer.contains("result") || answer["result"][0]["result"] != 8310274) co_return "first: " + answer.dump();
    // The row is written (and seen by others) before the call sleeps.
    auto held = query_frame("held", "CREATE view SET name = '" + std::string(kHeldMarker) +
                                        "', renderer = 'table', query = 'SELECT * FROM repo_node', "
                                        "visibility = 'module'; RETURN sleep(40s);");
    if (!co_await client->write(codec::cbor_encode_value(held), false)) co_return "held: not sent";
    bool in_engine = false;
    for (int i = 0; i < 600 && !in_engine; ++i) {
      in_engine = held_in_engine();
      if (!in_engine) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!in_engine) co_return "the held query never reached the engine";
    service.signal(SIGTERM);
    for (;;) {
      auto read = co_await client->read();
      if (read) continue;  // nothing answers "held"; anything else is a notification
      if (read.error().kind != ws::WsEnd::Kind::kClosed) co_return "ended without a close: " + read.error().error;
      co_return ws::close_text(read.error().close);
    }
  }());
  EXPECT_EQ(channel_end, "code 1001, reason `the server is stopping`") << service.output();
  EXPECT_EQ(idle.receive_at_least(1), 0U) << "the idle connection was answered, not closed";
  EXPECT_EQ(half_sent.receive_at_least(1), 0U) << "the half-sent request was answered, not closed";
  // The stream's end comes, then the connection's.
  EXPECT_GT(events.receive_at_least(std::size_t{1} << 20), 12U);

  EXPECT_EQ(service.wait_exit(), 0) << service.output();
  const auto out = service.output();
  EXPECT_NE(out.find("MCP_SHUTDOWN_SAFE reason=SIGTERM"), std::string::npos) << out;
  EXPECT_EQ(out.find("HTTP_DRAIN_DEADLINE"), std::string::npos) << out;
  // The held query's outcome is not known: the channel says so as it ends.
  EXPECT_NE(out.find(std::string(app_api::kAppLiveUnresolved)), std::string::npos) << out;
}

}  // namespace
}  // namespace kavro::service
