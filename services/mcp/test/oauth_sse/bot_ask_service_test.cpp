// Asking a bot through the built kavro_mcp: the official MCP SDK client
// calls use_tool with the template's bot_ask declaration, the service drives
// the reply against a scripted messages endpoint on 127.0.0.1 and answers
// with the outcome.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "fake_messages_server.hpp"
#include "kernel_fixture.hpp"
#include "node_peer.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;
using Messages = ai::test::FakeMessagesServer;

// The blank line at the end closes the event; without it the next event's lines would run into
// this one. dump() without an indent writes no line breaks, so the data fits on one line.
std::string stream_event(std::string_view type, const njson& data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data.dump());
}

TEST(BotAskService, AnSdkClientAsksABotAndGetsItsReply) {
  // The reply text comes in two deltas, "Hel" and "lo", so the "Hello" expected below appears only
  // if the service joins them in order.
  const std::string events =
      stream_event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 4}}}}}}) +
      stream_event("content_block_delta",
                   {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}}) +
      stream_event("content_block_delta",
                   {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "lo"}}}}) +
      stream_event("message_delta",
                   {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}}) +
      stream_event("message_stop", {{"type", "message_stop"}});
  Messages model(std::vector<Messages::Answer>{Messages::Answer{Messages::Piece{events}}});

  test::TempDir dir;
  const test::TestDatabase where{"root", "botask1"};
  // The order matters up to the start of the service: the kernel goes into a defined database,
  // alice must exist before she is admitted and made an administrator, and the bot row refers to
  // her as its creator.
  test::define_strict_database(where);
  test::load_kernel(where, dir.path());
  test::copy_template_declarations(dir.path());
  test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  test::add_account(where, "alice", "alice@example.org", "alice password");
  test::admit_root_account(where, "alice");
  test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));
  test::expect_ok(test::root_sql(
      where, "CREATE bot SET name = 'Greeter', key = 'greeter', db_user = user:agent_greeter, created_by = user:alice;"));

  // The port is chosen before the service starts because the public origin in its environment and
  // the URL given to the client must both contain it.
  const int port = test::free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto env = test::service_env(dir.path(), port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = origin;
  env["MCP_OAUTH_CLIENT_ID"] = test::kAuthClient;
  // Sends the service's model requests to the scripted server above.
  env["KAVRO_AI_ANTHROPIC_BASE"] = model.base_url();
  test::ServiceProcess service(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env, dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();

  const auto use = [](std::string tool, njson args) {
    return njson{{"name", "use_tool"}, {"arguments", {{"tool", std::move(tool)}, {"module", "root"}, {"args", args}}}};
  };
  // The calls build on each other: the connection is saved, then selected for the feature, and
  // only then is the bot asked. Answers are read back by position, so 0 and 1 are the set-up, 2 is
  // the reply and 3 is the refusal. The last body has 8001 characters, one over the limit.
  const njson plan = njson::array(
      {use("ai_integration", {{"action", "save_connection"},
                              {"connection_id", "claude"},
                              {"label", "Claude"},
                              {"adapter", "anthropic"},
                              {"secret", "sk-service-test"}}),
       use("ai_integration", {{"action", "select_feature"},
                              {"feature_key", "agents.reply"},
                              {"connection_id", "claude"},
                              {"model", "claude-sonnet-5"}}),
       use("bot_ask", {{"name", "Greeter"}, {"body", "Say hello"}}),
       use("bot_ask", {{"name", "Greeter"}, {"body", std::string(8001, 'x')}})});
  const auto report =
      test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs", {origin + "/mcp", "alice@example.org", "alice password",
                                                             plan.dump()});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service.output();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(report["answers"][i][0]["isError"], false) << report.dump();

  const auto& asked = report["answers"][2][0];
  ASSERT_EQ(asked["isError"], false) << asked.dump() << service.output();
  const std::string text = asked["content"][0]["text"];
  const auto outcome = njson::parse(text);
  // The turn's id is known only at run time, so it is taken from the answer and put into the
  // expected text. Comparing the whole string also fixes the order of the keys and rules out extra
  // ones; the doubled braces are fmt's escape for single ones.
  const std::string turn = outcome.value("turn", "");
  EXPECT_EQ(text, fmt::format(R"({{"outcome":"reply","turn":"{}","status":"done","body":"Hello","parent":null,)"
                              R"("depth":0,"wait_deadline":null}})",
                              turn));
  // Reads the reply through the turn record itself, so the answer must also have been stored, not
  // just returned.
  EXPECT_EQ(test::expect_ok(test::root_sql(where, fmt::format("SELECT VALUE reply.body FROM ONLY {};", turn)))[0],
            "Hello");
  // One request for two asks: the body that was too long was refused before the model was
  // contacted.
  EXPECT_EQ(model.requests(), 1);

  const auto& too_long = report["answers"][3][0];
  EXPECT_EQ(too_long["isError"], true);
  EXPECT_EQ(too_long["content"][0]["text"], "bot_ask: name must be 1..64 and body 1..8000 characters");
}

}  // namespace
}  // namespace kavro::oauth_sse
