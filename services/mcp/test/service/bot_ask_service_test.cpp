// Asking a bot through the built kavro_mcp: the official MCP SDK client
// calls use_tool with the template's bot_ask declaration, the service drives
// the reply against a scripted messages endpoint on 127.0.0.1 and answers
// with the outcome.

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "codec/cbor.hpp"
#include "codec/cbor_value.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "fake_messages_server.hpp"
#include "kernel_fixture.hpp"
#include "node_peer.hpp"
#include "run_awaitable.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"
#include "text/utf8.hpp"
#include "ws/ws_client.hpp"
#include "ws_frames.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;
using Messages = ai::test::FakeMessagesServer;

// Builds one server-sent event: an event line, a data line and the blank line that ends it. dump()
// without an indent writes the JSON on one line and escapes line ends inside strings, so a text
// with "\n" in it still fits the single data line. For "message_stop" the result is "event:
// message_stop", then "data: " with the JSON object, then an empty line.
std::string stream_event(std::string_view type, const njson& data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data.dump());
}

// The built service over a root module of its own with the kernel schema and
// the template's declarations: alice administers it, the other accounts are
// members, `bot` is alice's; agent replies go to `model`. The SDK client
// binds "agents.reply" as alice before `then`'s calls run.
struct BotAskWorld {
  test::TempDir dir;
  test::TestDatabase where;
  // Picked once in the constructor and kept for the life of the world, so a second start() listens
  // where `origin` already points.
  int port = 0;
  std::string origin;
  int page_port = 0;  // a web page's port on 127.0.0.1, whose origin the service allows
  std::unique_ptr<test::ServiceProcess> service;

  // Prepares the database first and launches the service last, so the process finds its schema,
  // accounts and bot in place. `accounts` must contain "alice", since the statements below name
  // user:alice as administrator and as the bot's creator. The bot's name goes into quoted SQL and
  // its key into a record id, so pass plain words. The constructor returns without waiting for the
  // service to be ready: a test must wait for the start line in its output before the first call.
  BotAskWorld(std::string db, const std::vector<std::string>& accounts, std::string_view bot, const Messages& model)
      : where{"root", std::move(db)} {
    test::define_strict_database(where);
    test::load_kernel(where, dir.path());
    test::copy_template_declarations(dir.path());
    test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
    // Every account first: the registry's form of the table wants fields a bare account lacks.
    for (const auto& who : accounts) test::add_account(where, who, who + "@example.org", who + " password");
    for (const auto& who : accounts) test::admit_root_account(where, who);
    test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));
    // The same key goes into the bot's row and into the id of its own database user: "Greeter"
    // gives "greeter" and user:agent_greeter.
    const auto key = db_key(bot);
    test::expect_ok(test::root_sql(
        where, fmt::format("CREATE bot SET name = '{}', key = '{}', db_user = user:agent_{}, created_by = user:alice;",
                           bot, key, key)));
    port = test::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    env = test::service_env(dir.path(), port, where);
    env["KAVRO_PUBLIC_ORIGIN"] = origin;
    env["MCP_OAUTH_CLIENT_ID"] = test::kAuthClient;
    // Points the provider's base address at the scripted endpoint, so a reply asks the fake model
    // and its requests can be counted.
    env["KAVRO_AI_ANTHROPIC_BASE"] = model.base_url();
    page_port = test::free_port();
    // An origin is scheme, host and port together, so this one differs from the service's own
    // although both are on 127.0.0.1.
    env["MCP_ALLOWED_ORIGINS"] = "http://127.0.0.1:" + std::to_string(page_port);
    start();
  }

  // Also restarts a service that has ended, with the same environment, port and database. The
  // reset comes first because a plain assignment would build the new process object while the old
  // one still existed, and both are meant for the same port.
  void start() {
    service.reset();
    service =
        std::make_unique<test::ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env, dir.path().string());
  }

  // Kept as a member, not a constructor local, so that a later start() runs with the same settings
  // as the first.
  std::map<std::string, std::string> env;

  // Lowercases byte by byte. The cast to unsigned char is required: std::tolower has undefined
  // behaviour for a negative value other than EOF, which a plain char can hold. Spaces and
  // punctuation pass through unchanged.
  static std::string db_key(std::string_view bot) {
    std::string key;
    for (const char c : bot) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  }

  // Wraps a tool's arguments in the use_tool envelope, with the module fixed to root. The result
  // is one step of the peer's plan. A test may add members beside "name" and "arguments", such as
  // "timeoutMs" or "whenFile", to steer the peer and not the tool.
  static njson use(std::string tool, njson args) {
    return njson{{"name", "use_tool"}, {"arguments", {{"tool", std::move(tool)}, {"module", "root"}, {"args", args}}}};
  }
  // alice's calls through use_tool in root.
  njson use_as_alice(const njson& plan) const {
    // Blocks until the peer process has run the whole plan. Its report holds "answers" in step
    // order, and the tests read step i as report["answers"][i][0]. A "failure" member means the
    // run itself went wrong, so tests check for it before reading answers.
    return test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                               {origin + "/mcp", "alice@example.org", "alice password", plan.dump()});
  }
  // alice's bot_ask calls, after binding the reply model.
  njson ask_as_alice(std::vector<njson> calls) const {
    // These two steps come before the caller's, so the first bot_ask answer is at index 2, not 0.
    // The connection is saved before the feature selects it by its id. With an empty `calls` the
    // plan is just the binding, which is how several tests prepare the model before asking by
    // another road.
    njson plan = njson::array({use("ai_integration", {{"action", "save_connection"},
                                                      {"connection_id", "claude"},
                                                      {"label", "Claude"},
                                                      {"adapter", "anthropic"},
                                                      {"secret", "sk-service-test"}}),
                               use("ai_integration", {{"action", "select_feature"},
                                                      {"feature_key", "agents.reply"},
                                                      {"connection_id", "claude"},
                                                      {"model", "claude-sonnet-5"}})});
    for (auto& call : calls) plan.push_back(use("bot_ask", std::move(call)));
    return use_as_alice(plan);
  }
  // Signs `who` in through the SDK peer and returns the access token, for requests made without
  // the SDK client. A sign-in answer without a token gives an empty string instead of throwing, so
  // a test can assert on it where it depends on the bearer.
  std::string bearer_of(const std::string& who) const {
    const auto signed_in =
        test::run_node_peer("mcp-peer", "sdk-sign-in.mjs", {origin + "/mcp", who + "@example.org", who + " password"});
    return signed_in.value("access_token", "");
  }
  // Returns the whole answer without judging its status, because many callers expect a refusal and
  // compare its body or headers.
  test::HttpAnswer post(const std::string& bearer, const std::string& path, const njson& body) const {
    return test::http_call(
        port,
        test::HttpCall{
            "POST", path, {{"authorization", "Bearer " + bearer}, {"content-type", "application/json"}}, body.dump()});
  }
};

// Sends two questions in one session: one that is answered and one that is too long. The scripted
// reply arrives as the two deltas "Hel" and "lo", so "Hello" in the outcome and in the database
// shows that the service joins them in order.
TEST(BotAskService, AnSdkClientAsksABotAndGetsItsReply) {
  const std::string events =
      stream_event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 4}}}}}}) +
      stream_event(
          "content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}}) +
      stream_event(
          "content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "lo"}}}}) +
      stream_event(
          "message_delta",
          {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}}) +
      stream_event("message_stop", {{"type", "message_stop"}});
  // One Answer serves one request to the model, and its Pieces are written in order. The model is
  // declared before the world in each test: the world's constructor needs its address, and since
  // locals are destroyed in reverse order the service goes away before the endpoint it talks to.
  Messages model(std::vector<Messages::Answer>{Messages::Answer{Messages::Piece{events}}});

  BotAskWorld world("botask1", {"alice"}, "Greeter", model);
  // The constructor only launched the process; calls made before this line appears could find
  // nothing listening.
  ASSERT_TRUE(world.service->wait_for("KAVRO MCP OAuth SSE server started")) << world.service->output();
  const auto& where = world.where;
  // The second body has 8001 characters, one more than the limit of 8000, so it meets the length
  // rule at its edge.
  const auto report = world.ask_as_alice(
      {{{"name", "Greeter"}, {"body", "Say hello"}}, {{"name", "Greeter"}, {"body", std::string(8001, 'x')}}});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << world.service->output();
  // Answers 0 and 1 belong to the binding steps. If either failed, the errors of the later bot_ask
  // calls would be misleading.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(report["answers"][i][0]["isError"], false) << report.dump();

  const auto& asked = report["answers"][2][0];
  ASSERT_EQ(asked["isError"], false) << asked.dump() << world.service->output();
  const std::string text = asked["content"][0]["text"];
  const auto outcome = njson::parse(text);
  const std::string turn = outcome.value("turn", "");
  // Compares the text itself and not the parsed object, so the order of the members and the
  // explicit nulls are checked too. The turn's id is new on each run and is therefore taken from
  // the answer. Doubled braces are fmt's way of writing a single one.
  EXPECT_EQ(text, fmt::format(R"({{"outcome":"reply","turn":"{}","status":"done","body":"Hello","parent":null,)"
                              R"("depth":0,"wait_deadline":null}})",
                              turn));
  // The turn is a full record id, so it can stand directly after FROM ONLY. This checks that the
  // stored conversation holds the same text the caller was given.
  EXPECT_EQ(test::expect_ok(test::root_sql(where, fmt::format("SELECT VALUE reply.body FROM ONLY {};", turn)))[0],
            "Hello");
  // Two questions but one request: the overlong one was refused without asking the model.
  EXPECT_EQ(model.requests(), 1);

  const auto& too_long = report["answers"][3][0];
  EXPECT_EQ(too_long["isError"], true);
  EXPECT_EQ(too_long["content"][0]["text"], "bot_ask: name must be 1..64 and body 1..8000 characters");
}

// One piece of reply text. The pieces of a reply share content block 0, so the service appends
// them to each other.
std::string text_event(std::string_view text) {
  return stream_event(
      "content_block_delta",
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
// Opens a reply and carries no text. It goes before the first text_event of an answer.
std::string start_event() {
  return stream_event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 4}}}}}});
}
// Closes a reply normally: the stop reason first, then the event that ends the message. An answer
// without these two is still unfinished for the service, which the tests with held pieces rely on.
std::string end_events() {
  return stream_event(
             "message_delta",
             {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}}) +
         stream_event("message_stop", {{"type", "message_stop"}});
}

// A reply belongs to its conversation: when the SDK client that asked
// through bot_ask drops its connection, or cancels the call, mid-reply, the
// call stops waiting and the reply still runs to its end, whole in the
// conversation. The provider holds the rest of each answer until the
// service has given up the call, so the reply cannot have ended first.
TEST(BotAskService, AReplyRunsToItsEndWhenItsMcpAskerGoesAway) {
  // One way for the asker to leave. `entry` is both the member of the peer's answer that confirms
  // it and the name of the signal file, so the two cases never share a file. `rest` differs per
  // case, so a stored body shows which answer it came from.
  struct Case {
    std::string how;  // the peer's step member
    std::string entry;
    std::string rest;
  };
  const std::vector<Case> cases{{"dropAfterMs", "dropped", " and the rest after a drop"},
                                {"cancelAfterMs", "cancelled", " and the rest after a cancel"}};
  std::vector<Messages::Answer> answers;
  for (const auto& c : cases) {
    // The first piece goes out at once. The second is marked true, which makes the model hold it
    // until release(), so the reply is begun but cannot end.
    answers.push_back(Messages::Answer{Messages::Piece{start_event() + text_event("First part")},
                                       Messages::Piece{text_event(c.rest) + end_events(), true}});
  }
  Messages model(answers);
  BotAskWorld world("botask6", {"alice"}, "Teller", model);
  ASSERT_TRUE(world.service->wait_for("KAVRO MCP OAuth SSE server started")) << world.service->output();
  // Only binds the model. The later plans therefore hold just the bot_ask step, and its answer is
  // at index 0.
  ASSERT_FALSE(world.ask_as_alice({}).contains("failure"));
  const auto& where = world.where;
  // Counts alice's closed audit rows whose error tells of a cancelled tool call. The count covers
  // the whole test, so after the first case it is no longer zero; each case compares it with the
  // value taken before its own call.
  const auto given_up = [&] {
    const auto rows = test::expect_ok(test::root_sql(
        where,
        "SELECT VALUE error FROM mcp_audit WHERE user = user:alice AND outcome != 'open' AND error != NONE;"))[0];
    int n = 0;
    for (const auto& e : rows) n += e.dump().find("tool call cancelled") != std::string::npos ? 1 : 0;
    return n;
  };
  // How many held pieces earlier cases have used up. wait_held counts over the model's whole life,
  // so the first case waits for 1 and the second for 2.
  int held = 0;
  const test::TempDir signals;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const int before = given_up();
    // The asker goes away once the reply has begun (the model wrote its first
    // part and waits): before that, a loaded machine may not have started it.
    const auto begun = signals.path() / c.entry;
    njson step = BotAskWorld::use("bot_ask", {{"name", "Teller"}, {"body", "tell it all"}});
    // Zero milliseconds: the asker leaves without further delay once the file named in the next
    // member exists.
    step[c.how] = 0;
    step["whenFile"] = begun.string();
    bool reached = false;
    // A second thread is needed because use_as_alice blocks until the peer is finished, while the
    // signal file has to appear during that run. The file is written even when wait_held gives up,
    // so the peer is not left waiting for it; `reached` then reports the failure.
    std::thread tell([&] {
      reached = model.wait_held(held + 1);
      std::ofstream(begun).put('\n');
    });
    const auto report = world.use_as_alice(njson::array({step}));
    // Joined before any assertion. A failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the program. The join also makes the plain bool `reached`
    // readable here without a lock.
    tell.join();
    ASSERT_TRUE(reached) << report.dump() << world.service->output();
    ++held;
    ASSERT_FALSE(report.contains("failure")) << report.dump() << world.service->output();
    EXPECT_EQ(report["answers"][0][0][c.entry], true) << report.dump();
    // Waits up to 600 × 100 ms, about a minute, for the audit row. The model still holds the rest
    // of the answer at this point, so the call was given up while its reply was unfinished.
    for (int i = 0; i < 600 && given_up() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(given_up(), before) << world.service->output();
    // The asker left before it was told a turn, so the turn is found as alice's newest. created_at
    // is selected as well because the ordering needs it, and the cast to string lets the id be
    // read as JSON text.
    const auto turn = test::expect_ok(test::root_sql(
        where,
        "RETURN (SELECT <string>id AS id, created_at FROM bot_turn WHERE actor = user:alice ORDER BY created_at "
        "DESC LIMIT 1)[0].id;"))[0]
                          .get<std::string>();
    // Must come after the check above. Released earlier, the reply could end before the service
    // gave up the call, and the case would prove nothing.
    model.release();
    const auto state = [&] {
      return test::expect_ok(
          test::root_sql(where, fmt::format("SELECT VALUE [status, reply.body] FROM ONLY {};", turn)))[0];
    };
    for (int i = 0; i < 600 && state()[0] == "open"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Status and text are read in one query, so they belong to the same state of the turn. The
    // first case expects "First part and the rest after a drop".
    EXPECT_EQ(state(), njson::array({"done", "First part" + c.rest})) << world.service->output();
  }
  // One request per case: the lost asker did not make the service ask the model again.
  EXPECT_EQ(model.requests(), 2);
}

// Run by hand (about 11 minutes): a reply that streams for ten minutes,
// asked through bot_ask by the SDK client, which waits longer than its own
// fetch does: the fetch gives up after 300 s without a byte, the client ends
// its session, and the reply still ends done with its whole text.
//   mcp_service_tests --gtest_also_run_disabled_tests
//     --gtest_filter='*ATenMinuteReplyOutlivesItsSdkClient'
TEST(BotAskService, DISABLED_ATenMinuteReplyOutlivesItsSdkClient) {
  // 600 s at 500 characters a second make a reply of 300,000 characters, sent as 100 events of
  // five digits each second.
  constexpr int kSeconds = 600;
  constexpr int kCharsPerSecond = 500;
  std::string whole;
  // The opening piece is not held, so the reply begins at once and each later piece waits for a
  // release.
  Messages::Answer answer{Messages::Piece{start_event(), false}};
  for (int s = 0; s < kSeconds; ++s) {
    std::string piece;
    // Numbers the groups through the whole reply: second 2, event 7 gives "00207". The highest is
    // 599 × 100 + 99 = 59999, below the modulus, so no group occurs twice and a lost, repeated or
    // swapped event changes the text. The loop below must use the same formula, since it builds
    // the text expected in the end.
    for (int i = 0; i < kCharsPerSecond / 5; ++i) piece += text_event(fmt::format("{:05}", (s * 100 + i) % 100000));
    for (int i = 0; i < kCharsPerSecond / 5; ++i) whole += fmt::format("{:05}", (s * 100 + i) % 100000);
    answer.push_back(Messages::Piece{std::move(piece), true});
  }
  // The ending is held as well, which makes 601 held pieces: 600 of text and this one.
  answer.push_back(Messages::Piece{end_events(), true});
  Messages model(std::vector<Messages::Answer>{answer});
  BotAskWorld world("botask8", {"alice"}, "Novelist", model);
  ASSERT_TRUE(world.service->wait_for("KAVRO MCP OAuth SSE server started")) << world.service->output();
  ASSERT_FALSE(world.ask_as_alice({}).contains("failure"));
  // Lets one held piece go each second from a thread of its own, while the test is blocked in the
  // peer. `thread` is declared last on purpose: members are initialised in order, and its lambda
  // reads `model` and `stop` as soon as it starts.
  struct Pacer {
    Messages& model;
    std::atomic<bool> stop{false};
    std::thread thread{[this] {
      auto next = std::chrono::steady_clock::now();
      // Runs to kSeconds inclusive, 601 releases, to match the 600 text pieces and the ending.
      // With `<` the ending would stay held and the turn would not finish.
      for (int s = 0; s <= kSeconds && !stop; ++s) {
        // Moves a fixed schedule forward instead of sleeping for a second each time, so small
        // delays don't add up over ten minutes.
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        model.release();
      }
    }};
    // Stops and joins even when an assertion leaves the test early. The thread looks at `stop`
    // between rounds, so this can take about a second.
    ~Pacer() {
      stop = true;
      thread.join();
    }
  };
  Pacer pacer{model};
  const auto asked_at = std::chrono::steady_clock::now();
  njson step = BotAskWorld::use("bot_ask", {{"name", "Novelist"}, {"body", "write a long story"}});
  // One hour, well beyond the reply's ten minutes, so this limit is not what ends the client's
  // wait.
  step["timeoutMs"] = 3600 * 1000;
  const auto report =
      test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                          {world.origin + "/mcp", "alice@example.org", "alice password", njson::array({step}).dump()},
                          std::chrono::seconds(2 * kSeconds));
  // This time is printed and not asserted: it depends on the client's own fetch, and the promise
  // under test is about the stored reply.
  const auto gave_up_after = std::chrono::steady_clock::now() - asked_at;
  std::fprintf(stderr, "the SDK client gave up after %.1f s: %s\n",
               std::chrono::duration<double>(gave_up_after).count(), report.dump().substr(0, 300).c_str());
  const auto turn = test::expect_ok(test::root_sql(
      world.where,
      "RETURN (SELECT <string>id AS id, created_at FROM bot_turn WHERE actor = user:alice ORDER BY created_at "
      "DESC LIMIT 1)[0].id;"))[0]
                        .get<std::string>();
  // Asks for the length and not the text, so that polling once a second doesn't carry up to
  // 300,000 characters each time.
  const auto state = [&] {
    return test::expect_ok(test::root_sql(
        world.where, fmt::format("SELECT VALUE [status, string::len(reply.body)] FROM ONLY {};", turn)))[0];
  };
  for (int i = 0; i < 2 * kSeconds && state()[0] == "open"; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto ended_after = std::chrono::steady_clock::now() - asked_at;
  std::fprintf(stderr, "the turn ended %s after %.1f s with %s characters\n", state()[0].dump().c_str(),
               std::chrono::duration<double>(ended_after).count(), state()[1].dump().c_str());
  // size() counts bytes and string::len counts characters; they agree here because the text is
  // digits alone.
  EXPECT_EQ(state(), njson::array({"done", whole.size()})) << world.service->output().substr(0, 4000);
  EXPECT_EQ(test::expect_ok(test::root_sql(world.where, fmt::format("SELECT VALUE reply.body FROM ONLY {};", turn)))[0],
            whole);
}

// A reply longer than a tool result may carry still answers one JSON object:
// its body shortened to fit, marked so, with the whole text's length, while
// the conversation keeps the whole text.
TEST(BotAskService, ALongReplyAnswersOneObjectThatSaysItWasShortened) {
  // Collects the unescaped text that the conversation must keep, beside the events that carry it
  // to the service.
  std::string whole;
  std::string events = start_event();
  for (int i = 0; i < 400; ++i) {
    // Quotes, line ends and multi-byte characters take more room once written.
    const std::string piece = fmt::format("line {:03} \"quoted\" caf\u00e9 \u2713\n", i);
    // Each line has 25 characters, so 400 of them make 10,000, above the 8000 a result may have.
    // In JSON the two quotes and the line end take one more each, 28 per line, so a limit applied
    // to the body before it is written as JSON would let the result grow too long.
    whole += piece;
    events += text_event(piece);
  }
  events += end_events();
  Messages model(std::vector<Messages::Answer>{Messages::Answer{Messages::Piece{events}}});
  BotAskWorld world("botask7", {"alice"}, "Talker", model);
  ASSERT_TRUE(world.service->wait_for("KAVRO MCP OAuth SSE server started")) << world.service->output();
  const auto report = world.ask_as_alice({{{"name", "Talker"}, {"body", "talk at length"}}});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << world.service->output();
  const auto& asked = report["answers"][2][0];
  ASSERT_EQ(asked["isError"], false) << asked.dump().substr(0, 2000);
  const std::string text = asked["content"][0]["text"];
  // The limit covers the whole JSON text, with its escapes and the other members, and is counted
  // in code points. Bytes may be more, since é takes two and ✓ takes three.
  EXPECT_LE(text::code_point_count(text), 8000u);
  const auto outcome = njson::parse(text);  // throws when the object was cut
  EXPECT_EQ(outcome["outcome"], "reply");
  EXPECT_EQ(outcome["truncated"], true);
  // The length of the full reply, 10,000 here, in code points and not in bytes.
  EXPECT_EQ(outcome["full_chars"], text::code_point_count(whole));
  const std::string shown = outcome["body"];
  // A lower bound, so that a body cut down to almost nothing doesn't pass as shortened to fit.
  EXPECT_GT(shown.size(), 4000u);
  // The shown text must be an exact prefix: no note added inside the body and no character split
  // at the cut.
  EXPECT_EQ(whole.substr(0, shown.size()), shown);
  EXPECT_EQ(test::expect_ok(test::root_sql(world.where, fmt::format("SELECT VALUE reply.body FROM ONLY {};",
                                                                    outcome["turn"].get<std::string>())))[0],
            whole);
}

// A reply parked on a query that needs the asker's approval resumes when the
// asker approves it over the bots API with a bearer of the service's own
// sign-in; another member's approval is refused and changes nothing.
TEST(BotAskService, TheAskerApprovesAParkedQueryOverTheBotsApi) {
  // Frames any list of content events as one complete model message. The stop reason decides what
  // follows: "tool_use" means the model waits for a tool's result, "end_turn" means the reply is
  // complete.
  const auto message = [](const std::vector<std::string>& middle, std::string_view stop) {
    std::string events =
        stream_event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 4}}}}}});
    for (const auto& piece : middle) events += piece;
    return events +
           stream_event(
               "message_delta",
               {{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}, {"usage", {{"output_tokens", 2}}}}) +
           stream_event("message_stop", {{"type", "message_stop"}});
  };
  const njson query_input{{"module", "root"}, {"sql", "RETURN 40 + 2;"}};
  // A tool call as the stream delivers it: the block opens with its id and name, the input follows
  // as JSON text inside a string, hence the dump() within the outer JSON, and a last event closes
  // the block. The id "tu_q" comes back later with the result.
  const std::vector<std::string> asks_query{
      stream_event("content_block_start",
                   {{"type", "content_block_start"},
                    {"index", 0},
                    {"content_block", {{"type", "tool_use"}, {"id", "tu_q"}, {"name", "query"}}}}),
      stream_event("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "input_json_delta"}, {"partial_json", query_input.dump()}}}}),
      stream_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}})};
  const std::vector<std::string> answers{stream_event(
      "content_block_delta",
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "It is 42"}}}})};
  // The first request gets the tool call. The second is made once the query has run, and gets the
  // final words.
  Messages model(std::vector<Messages::Answer>{Messages::Answer{Messages::Piece{message(asks_query, "tool_use")}},
                                               Messages::Answer{Messages::Piece{message(answers, "end_turn")}}});

  BotAskWorld world("botask2", {"alice", "bruno"}, "Counter", model);
  auto& service = *world.service;
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();
  const auto& where = world.where;
  const auto& origin = world.origin;
  const int port = world.port;
  const auto report = world.ask_as_alice({{{"name", "Counter"}, {"body", "What is 40 + 2?"}}});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service.output();
  const auto& asked = report["answers"][2][0];
  ASSERT_EQ(asked["isError"], false) << asked.dump() << service.output();
  const auto parked = njson::parse(asked["content"][0]["text"].get<std::string>());
  // The call returns while the reply is parked instead of holding the client until somebody
  // approves. The outcome names the tool and the module, so the asker can tell what is to be
  // approved.
  ASSERT_EQ(parked["outcome"], "waiting-approval") << parked.dump();
  EXPECT_EQ(parked["pending_tool"], "query");
  EXPECT_EQ(parked["pending_module"], "root");
  const std::string turn = parked["turn"];

  std::map<std::string, std::string> bearers;
  for (const auto* who : {"alice", "bruno"}) {
    const auto signed_in =
        test::run_node_peer("mcp-peer", "sdk-sign-in.mjs",
                            {origin + "/mcp", std::string(who) + "@example.org", std::string(who) + " password"});
    ASSERT_TRUE(signed_in.contains("access_token")) << signed_in.dump();
    bearers[who] = signed_in["access_token"];
  }
  const auto approve = [&](const std::string& who, const njson& body) {
    return test::http_call(
        port, test::HttpCall{"POST",
                             "/api/bots/approve",
                             {{"authorization", "Bearer " + bearers.at(who)}, {"content-type", "application/json"}},
                             body.dump()});
  };
  // The same words serve two cases below: somebody who is not the asker, and a turn that is
  // already done. The other member thus doesn't learn from the answer that the turn is waiting.
  const std::string not_waiting =
      R"({"ok":false,"error":"This call no longer waits for approval: the reply has moved on or ended.",)"
      R"("code":"not_waiting"})";
  const auto status_of = [&] {
    return test::expect_ok(test::root_sql(where, fmt::format("SELECT VALUE status FROM ONLY {};", turn)))[0];
  };

  const auto refused = approve("bruno", {{"turn", turn}, {"always", false}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, not_waiting);
  // Read from the database, because the refusal's text alone would not show that the turn stayed
  // parked.
  EXPECT_EQ(status_of(), "waiting-approval");
  // Blank after trimming counts as no turn at all, which is a different error from a turn that is
  // not waiting.
  EXPECT_EQ(approve("alice", {{"turn", "   "}}).body,
            R"({"ok":false,"error":"Name the turn to approve.","code":"bad_path"})");

  // The spaces around the id are deliberate: the route trims them and still finds the turn.
  const auto approved = approve("alice", {{"turn", " " + turn + " "}, {"always", false}});
  EXPECT_EQ(approved.status, 204) << approved.body << service.output();
  // The 204 accepts the approval and doesn't carry the reply, so its end is awaited here, for 6000
  // rounds of 10 ms or at least a minute.
  for (int i = 0; i < 6000 && status_of() != "done"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(status_of(), "done") << service.output();
  EXPECT_EQ(test::expect_ok(test::root_sql(where, fmt::format("SELECT VALUE reply.body FROM ONLY {};", turn)))[0],
            "It is 42");
  ASSERT_EQ(model.requests(), 2);
  // The request that resumed the reply. Its last message must hold the result for call "tu_q", and
  // the 42 in it comes from running RETURN 40 + 2, not from the script.
  const auto second = njson::parse(model.bodies().at(1))["messages"];
  EXPECT_EQ(second.back()["content"][0]["tool_use_id"], "tu_q") << second.dump();
  EXPECT_NE(second.back()["content"][0]["content"].get<std::string>().find("42"), std::string::npos) << second.dump();
  // A second approval of the same turn finds nothing waiting and must not run the query again.
  EXPECT_EQ(approve("alice", {{"turn", turn}}).body, not_waiting);
}

// The bots API's ask answers at once with the turn; the reply runs on and its
// outcome is read later; a stop ends a reply whose model still holds its
// answer; a reply that cannot start says so with its turn.
TEST(BotAskService, TheBotsApiAsksStopsAndReportsAFailedStart) {
  // Leaves the ending off, so the same builder serves the complete answers and the one whose
  // ending is held.
  const auto message = [](std::string_view text) {
    return stream_event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 4}}}}}}) +
           stream_event(
               "content_block_delta",
               {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
  };
  const std::string end = stream_event("message_delta", {{"type", "message_delta"},
                                                         {"delta", {{"stop_reason", "end_turn"}}},
                                                         {"usage", {{"output_tokens", 2}}}}) +
                          stream_event("message_stop", {{"type", "message_stop"}});
  // Used up in the order of the questions that reach the model: "hi", "once", the one from the
  // browser page, and "think". Resent or refused questions take none, so a new ask placed between
  // them shifts the later answers.
  Messages model(std::vector<Messages::Answer>{
      Messages::Answer{Messages::Piece{message("Hi there") + end}},
      Messages::Answer{Messages::Piece{message("Once") + end}},
      Messages::Answer{Messages::Piece{message("Seen") + end}},
      Messages::Answer{Messages::Piece{message("Thinking")}, Messages::Piece{end, true}}});
  BotAskWorld world("botask3", {"alice"}, "Scout", model);
  ASSERT_TRUE(world.service->wait_for("KAVRO MCP OAuth SSE server started")) << world.service->output();
  ASSERT_FALSE(world.ask_as_alice({}).contains("failure"));
  const std::string bearer = world.bearer_of("alice");
  ASSERT_FALSE(bearer.empty());
  const auto outcome_of = [&](const std::string& turn) {
    const auto answer = world.post(bearer, "/api/web/bots/outcome", {{"turn", turn}});
    return njson::parse(answer.body)["result"];
  };
  // Polls until the outcome says it is done. When the time runs out it returns the latest outcome
  // instead of failing, so the caller's own expectation reports the status that was reached.
  const auto settles = [&](const std::string& turn) {
    for (int i = 0; i < 6000; ++i) {
      const auto outcome = outcome_of(turn);
      if (outcome.value("done", false)) return outcome;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return outcome_of(turn);
  };

  // The name is trimmed, so " Scout " finds the bot. A 204 has no body, which is why the turn
  // travels in the kavro-turn header.
  const auto asked = world.post(bearer, "/api/bots/ask", {{"name", " Scout "}, {"body", "hi"}});
  ASSERT_EQ(asked.status, 204) << asked.body << world.service->output();
  ASSERT_TRUE(asked.headers.contains("kavro-turn"));
  const std::string turn = asked.headers.at("kavro-turn");
  const auto done = settles(turn);
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["body"], "Hi there");

  // A question sent again with its delivery key (its answer never reached
  // the sender) is kept once and answered with the reply that took it: the
  // model is asked once. A key is 16 to 80 plain characters.
  const njson keyed{{"name", "Scout"}, {"body", "once"}, {"key", "kvkey-service-once-0001"}};
  const auto sent = world.post(bearer, "/api/bots/ask", keyed);
  ASSERT_EQ(sent.status, 204) << sent.body;
  // Waits for the end before sending again, so the repeat meets a finished reply and must still be
  // given the same turn.
  EXPECT_EQ(settles(sent.headers.at("kavro-turn"))["body"], "Once");
  const auto resent = world.post(bearer, "/api/bots/ask", keyed);
  ASSERT_EQ(resent.status, 204) << resent.body;
  EXPECT_EQ(resent.headers.at("kavro-turn"), sent.headers.at("kavro-turn"));
  // The key with other words is another question: refused in words, not
  // stored, and the model is not asked.
  const auto models_asked = model.requests();
  const auto reused =
      world.post(bearer, "/api/bots/ask", {{"name", "Scout"}, {"body", "new words"}, {"key", keyed["key"]}});
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body,
            R"({"ok":false,"error":"This delivery key was sent before with other words: send the new words with a )"
            R"(new key.","code":"delivery_key_used"})");
  EXPECT_FALSE(reused.headers.contains("kavro-turn"));
  // No other question in this test has the body "new words", so a count of zero shows that the
  // refused one was not stored.
  EXPECT_EQ(test::expect_ok(test::root_sql(
                world.where, "RETURN count(SELECT id FROM channel_message WHERE body = 'new words');"))[0],
            0);
  EXPECT_EQ(model.requests(), models_asked);
  // One key per rule: "short" has too few characters, while the other has 22, within the range,
  // and fails on its spaces alone.
  for (const char* key : {"short", "kvkey with spaces 0001"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(world.post(bearer, "/api/bots/ask", {{"name", "Scout"}, {"body", "hi"}, {"key", key}}).body,
              R"({"ok":false,"error":"A delivery key has 16 to 80 characters, each a letter, a digit, a hyphen or )"
              R"(an underscore.","code":"bad_path"})");
  }

  // A page of another origin reads the turn from its own fetch.
  const auto browsed =
      test::run_node_peer("oauth-peer", "cross-origin-ask.mjs",
                          {world.origin, bearer, njson{{"name", "Scout"}, {"body", "from the browser"}}.dump(),
                           std::to_string(world.page_port)});
  // Confirms that the page really had another origin; from the service's own, the checks below
  // would say nothing about cross-origin reading.
  EXPECT_NE(browsed.value("page_origin", ""), world.origin);
  EXPECT_EQ(browsed.value("status", 0), 204) << browsed.dump();
  // In a browser, a script of another origin can read a custom response header only if the answer
  // exposes it, so having the turn here is the point of the check.
  ASSERT_TRUE(browsed.contains("turn") && browsed["turn"].is_string()) << browsed.dump();
  EXPECT_EQ(settles(browsed["turn"].get<std::string>())["body"], "Seen") << browsed.dump();

  EXPECT_EQ(world.post(bearer, "/api/bots/ask", {{"name", "Scout"}, {"body", std::string(8001, 'x')}}).body,
            R"({"ok":false,"error":"Send a bot name and a message.","code":"bad_path"})");
  // A member this route doesn't take is answered 422, unlike a known member with a bad value, as
  // in the line above.
  EXPECT_EQ(world.post(bearer, "/api/bots/ask", {{"name", "Scout"}, {"body", "hi"}, {"channel", "x"}}).status, 422);

  const auto held = world.post(bearer, "/api/bots/ask", {{"name", "Scout"}, {"body", "think"}});
  ASSERT_EQ(held.status, 204) << held.body;
  const std::string held_turn = held.headers.at("kavro-turn");
  // The stop must meet a reply that is already streaming. Without this wait it could arrive before
  // the model was asked.
  ASSERT_TRUE(model.wait_held(1));
  const auto stopped = world.post(bearer, "/api/bots/stop", {{"name", "Scout"}});
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  // Settled before the release below, so the stop ended the reply by itself and did not wait for
  // the model to finish.
  const auto ended = settles(held_turn);
  model.release();
  EXPECT_EQ(ended["status"], "stopped") << ended.dump();
  // The channel is any record id of the channel table the database takes;
  // anything else is refused before the database.
  struct StopCase {
    std::string channel;
    bool refused;
  };
  for (const auto& c : std::vector<StopCase>{{"bot_turn:x", true},
                                             {"channel:", true},
                                             {"channel:a b", true},
                                             {"channel:with-hyphen", false},
                                             {"channel:`quoted-key`", false},
                                             {"channel:\u27e8angled-key\u27e9", false}}) {
    SCOPED_TRACE(c.channel);
    const auto answer = world.post(bearer, "/api/bots/stop", {{"name", "Scout"}, {"channel", c.channel}});
    // Compares two booleans: a refused channel must give exactly this body, and an accepted one
    // may give any other. The channels need not exist, since only the form of the id is under
    // test.
    EXPECT_EQ(answer.body == R"({"ok":false,"error":"Name the bot to stop.","code":"bad_path"})", c.refused)
        << answer.status << " " << answer.body;
  }

  // The bound connection removed: the binding stays and shows itself
  // broken, and both roads of asking say why the reply could not start.
  const auto removed = world.use_as_alice(
      njson::array({BotAskWorld::use("ai_integration", {{"action", "remove_connection"}, {"connection_id", "claude"}}),
                    BotAskWorld::use("bot_ask", {{"name", "Scout"}, {"body", "after the removal"}})}));
  ASSERT_FALSE(removed.contains("failure")) << removed.dump();
  const std::string broken_line =
      "Agent replies \u2192 root / claude \u2192 claude-sonnet-5 \u2014 broken: that connection is not in this module";
  const auto overview = njson::parse(removed["answers"][0][0]["content"][0]["text"].get<std::string>());
  // Without this flag the loop would pass silently if the overview did not list agents.reply.
  bool listed = false;
  for (const auto& f : overview["features"]) {
    if (f["feature_key"] != "agents.reply") continue;
    listed = true;
    EXPECT_EQ(f["resolved"], broken_line) << f.dump();
  }
  EXPECT_TRUE(listed) << overview.dump();
  const std::string missing =
      "The reply failed before it could start. The connection selected for Agent replies is not in this module. In "
      "Settings \u2192 AI Providers, select a provider for Agent replies.";
  // Over MCP the failed start is an ordinary outcome with a reason. The bots API reports the same
  // reason as a 400, so both are compared with one string.
  const auto mcp_failed = njson::parse(removed["answers"][1][0]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(mcp_failed["outcome"], "failed") << mcp_failed.dump();
  EXPECT_EQ(mcp_failed["reason"], missing) << mcp_failed.dump();
  const auto web_failed = world.post(bearer, "/api/bots/ask", {{"name", "Scout"}, {"body", "again"}});
  EXPECT_EQ(web_failed.status, 400);
  EXPECT_EQ(njson::parse(web_failed.body)["error"], missing) << web_failed.body;
  // Even a reply that never started has a turn, and the refusal names it, so the caller can look
  // up the failed outcome.
  ASSERT_TRUE(web_failed.headers.contains("kavro-turn"));
  EXPECT_EQ(outcome_of(web_failed.headers.at("kavro-turn"))["status"], "failed");

  // No model bound for replies: the turn is settled failed and named.
  ASSERT_FALSE(world
                   .use_as_alice(njson::array({BotAskWorld::use(
                       "ai_integration",
                       {{"action", "select_feature"}, {"feature_key", "agents.reply"}, {"connection_id", ""}})}))
                   .contains("failure"));
  const auto failed = world.post(bearer, "/api/bots/ask", {{"name", "Scout"}, {"body", "again"}});
  EXPECT_EQ(failed.status, 400);
  // The answer says what to do, not only the log.
  EXPECT_EQ(njson::parse(failed.body),
            (njson{{"ok", false},
                   {"error",
                    "The reply failed before it could start. Agent replies are not configured. In Settings → AI "
                    "Providers, add a provider and select it for Agent replies."},
                   {"code", "reply_not_started"}}));
  ASSERT_TRUE(failed.headers.contains("kavro-turn"));
  EXPECT_EQ(outcome_of(failed.headers.at("kavro-turn"))["status"], "failed");
  // Still the four scripted answers: the two failed starts over the bots API, the one over MCP and
  // the refusals did not reach the model.
  EXPECT_EQ(model.requests(), 4);
}

// A message sent into a channel is stored once per delivery key and routed
// once to the bot it mentions.
TEST(BotAskService, ASentMessageIsStoredOnceAndRoutedToTheBotItMentions) {
  const std::string reply =
      stream_event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 4}}}}}}) +
      stream_event(
          "content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "On it"}}}}) +
      stream_event(
          "message_delta",
          {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}}) +
      stream_event("message_stop", {{"type", "message_stop"}});
  // The same answer twice, because exactly two messages here are to reach the bot: one in the room
  // and one in the direct conversation.
  Messages model(std::vector<Messages::Answer>{Messages::Answer{Messages::Piece{reply}},
                                               Messages::Answer{Messages::Piece{reply}}});
  BotAskWorld world("botask4", {"alice"}, "Scout", model);
  ASSERT_TRUE(world.service->wait_for("KAVRO MCP OAuth SSE server started")) << world.service->output();
  ASSERT_FALSE(world.ask_as_alice({}).contains("failure"));
  const std::string bearer = world.bearer_of("alice");
  // FROM ONLY with LIMIT 1 gives a single id and not a list, so $bot can stand as one participant
  // beside alice.
  test::expect_ok(test::root_sql(world.where,
                                 "LET $bot = (SELECT VALUE id FROM ONLY bot WHERE name = 'Scout' LIMIT 1); "
                                 "CREATE channel:room SET kind = 'channel', name = 'room', "
                                 "participants = [user:alice, $bot];"));
  const auto send_to = [&](std::string channel, std::string body, std::string key) {
    return world.post(bearer, "/api/bots/send",
                      {{"channel", std::move(channel)}, {"body", std::move(body)}, {"key", std::move(key)}});
  };
  const auto send = [&](std::string body, std::string key) {
    return send_to("channel:room", std::move(body), std::move(key));
  };

  // The mention stands in parentheses, which must not hide it. Its counterpart is "@scouts" below,
  // where the name is just the start of a longer word and no mention.
  const auto started = send("(@Scout) please look", "delivery-key-0001");
  ASSERT_EQ(started.status, 200) << started.body << world.service->output();
  const auto routed = njson::parse(started.body);
  EXPECT_EQ(routed["routing"], "started") << routed.dump();
  EXPECT_EQ(routed["channel"], "channel:room");
  ASSERT_TRUE(routed.contains("turn"));

  const auto none = njson::parse(send("@scouts are elsewhere", "delivery-key-0002").body);
  // Compares the whole object, so a "turn" member would fail it. The message id is new each time
  // and is copied from the answer itself.
  EXPECT_EQ(none, (njson{{"channel", "channel:room"}, {"message", none.value("message", "")}, {"routing", "none"}}));

  // The same key again, once the reply has ended: the same message and the
  // reply that took it, routed no second time (the model is asked once).
  const auto outcome_of = [&](const std::string& turn) {
    return njson::parse(world.post(bearer, "/api/web/bots/outcome", {{"turn", turn}}).body)["result"];
  };
  // Waits for the turn to be done and returns the text of its reply, or whatever the outcome holds
  // when the time is up.
  const auto settled_body = [&](const std::string& turn) {
    for (int i = 0; i < 6000 && !outcome_of(turn).value("done", false); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return outcome_of(turn)["body"];
  };
  ASSERT_EQ(settled_body(routed["turn"]), "On it");
  const auto again = njson::parse(send("(@Scout) please look", "delivery-key-0001").body);
  // The whole answer is equal, so the repeat names the same message and the same turn, and it
  // still says "started" although nothing was started this time.
  EXPECT_EQ(again, routed) << again.dump();
  EXPECT_EQ(model.requests(), 1);
  // With other words it is another message, refused in words.
  const auto reused = send("(@Scout) look elsewhere", "delivery-key-0001");
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body,
            R"({"ok":false,"error":"This delivery key was sent before with other words: send the new words with a )"
            R"(new key.","code":"delivery_key_used"})");
  EXPECT_EQ(model.requests(), 1);
  // So too in the direct conversation the bot was asked in, where the
  // message stored first is the question itself.
  const std::string direct = test::expect_ok(test::root_sql(
      world.where, "SELECT VALUE <string>channel FROM ONLY " + routed["turn"].get<std::string>() + ";"))[0]
                                 .get<std::string>();
  // Carries no mention: in the bot's direct conversation a message is routed to it without one.
  const auto asked_directly = njson::parse(send_to(direct, "look again", "delivery-key-0005").body);
  EXPECT_EQ(asked_directly["routing"], "started") << asked_directly.dump();
  ASSERT_EQ(settled_body(asked_directly["turn"]), "On it");
  EXPECT_EQ(njson::parse(send_to(direct, "look again", "delivery-key-0005").body), asked_directly);
  EXPECT_EQ(model.requests(), 2);
  // The message once in the channel, and once where the bot was asked.
  EXPECT_EQ(test::expect_ok(test::root_sql(world.where,
                                           "RETURN [count(SELECT * FROM channel_message WHERE key = "
                                           "'delivery-key-0001' AND channel = channel:room), count(SELECT * FROM "
                                           "channel_message WHERE key = 'delivery-key-0001' AND channel != "
                                           "channel:room)];"))[0],
            njson::array({1, 1}));
  const std::string refused =
      R"({"ok":false,"error":"Choose a conversation, write a message of at most 8000 characters, and supply a delivery key.","code":"bad_path"})";
  EXPECT_EQ(send(std::string(8001, 'x'), "delivery-key-0003").body, refused);
  EXPECT_EQ(send("hi", "short").body, refused);
  // Exactly 8000 characters are accepted, the other side of the 8001 refused above. It mentions
  // nobody, so it needs no scripted answer.
  EXPECT_EQ(send(std::string(8000, 'x'), "delivery-key-0004").status, 200);
}

// What one query over the app's live channel answers, as `bearer` sees it.
std::string live_channel_query(int port, const std::string& bearer, const std::string& sql) {
  ws::WsClientOptions options;
  // The bearer travels as an entry in the subprotocol list, beside "cbor". A browser's WebSocket
  // cannot set an Authorization header, and this road needs none.
  options.subprotocol = "cbor, kavro-bearer." + bearer;
  const auto url = "ws://127.0.0.1:" + std::to_string(port) + "/api/app/root/rpc";
  std::vector<codec::CborValue> params;
  params.push_back(codec::CborValue::text(sql));
  const auto request = codec::CborValue::map({{codec::CborValue::text("id"), codec::CborValue::text("q1")},
                                              {codec::CborValue::text("method"), codec::CborValue::text("query")},
                                              {codec::CborValue::text("params"), codec::CborValue::array(params)}});
  // Failures come back as plain text and not as exceptions. A caller that checks for missing words
  // must therefore also look for something a real answer contains, or a failed connection would
  // pass.
  return kavro::test::run([&]() -> boost::asio::awaitable<std::string> {
    auto client = co_await ws::WsClient::connect(url, options);
    if (!client) co_return "connect: " + client.error();
    auto wrote = co_await client->write(codec::cbor_encode_value(request), false);
    if (!wrote) co_return std::string("write failed");
    // Skips frames that don't carry the request's id, and stops at a null frame.
    for (;;) {
      auto frame = co_await test::next_cbor_frame(*client);
      if (frame.is_null()) co_return std::string("no answer");
      if (frame.value("id", "") == "q1") co_return frame.dump();
    }
  }());
}

// A member's bot, asked by another member whose reply parks on a query and
// who then follows up: the bot's creator still sees the turn, but not the
// asker's words, over the query tool or over the live channel.
TEST(BotAskService, ABotsCreatorDoesNotReadAnotherAskersWords) {
  // The marker strings in this test occur nowhere else, and not in the SQL sent later either, so
  // finding one in an answer means the data itself was shown and no request was echoed.
  const njson query_input{{"module", "root"}, {"sql", "RETURN 'QzMemberBQueryArgsXq';"}};
  const std::string asks_query =
      stream_event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 4}}}}}}) +
      stream_event("content_block_start",
                   {{"type", "content_block_start"},
                    {"index", 0},
                    {"content_block", {{"type", "tool_use"}, {"id", "tu_q"}, {"name", "query"}}}}) +
      stream_event("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "input_json_delta"}, {"partial_json", query_input.dump()}}}}) +
      stream_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
      stream_event(
          "message_delta",
          {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 2}}}}) +
      stream_event("message_stop", {{"type", "message_stop"}});
  Messages model(std::vector<Messages::Answer>{Messages::Answer{Messages::Piece{asks_query}}});
  // "Unused" is alice's bot and is not asked. The bot under test is created through the API by
  // anna, an ordinary member, so that no administrator's rights blur what its creator may see.
  BotAskWorld world("botask9", {"alice", "anna", "bruno"}, "Unused", model);
  ASSERT_TRUE(world.service->wait_for("KAVRO MCP OAuth SSE server started")) << world.service->output();
  ASSERT_FALSE(world.ask_as_alice({}).contains("failure"));
  const std::string anna = world.bearer_of("anna");
  const std::string bruno = world.bearer_of("bruno");
  ASSERT_FALSE(anna.empty() || bruno.empty());

  const auto created = world.post(anna, "/api/web/bots/create", {{"name", "Annas Helper"}});
  ASSERT_EQ(created.status, 200) << created.body << world.service->output();
  const auto asked = world.post(bruno, "/api/bots/ask", {{"name", "Annas Helper"}, {"body", "QzMemberBAskXq"}});
  ASSERT_EQ(asked.status, 204) << asked.body << world.service->output();
  const std::string turn = asked.headers.at("kavro-turn");
  const auto status_of = [&] {
    return test::expect_ok(test::root_sql(world.where, fmt::format("SELECT VALUE status FROM ONLY {};", turn)))[0];
  };
  for (int i = 0; i < 6000 && status_of() != "waiting-approval"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(status_of(), "waiting-approval") << world.service->output();
  // Sent while the turn is still parked, so that the turn has a follow-up as well as waiting query
  // arguments to keep from the creator.
  const auto followed = world.post(bruno, "/api/bots/ask", {{"name", "Annas Helper"}, {"body", "QzMemberBFollowupXq"}});
  ASSERT_EQ(followed.status, 204) << followed.body;

  // Tries three ways to the words: the fields asked for by name, the whole turn rows, and the
  // table bot_turn_words itself.
  const std::string sql =
      "SELECT <string>id AS id, followups, pending_args FROM bot_turn WHERE actor = user:bruno; "
      "SELECT * FROM bot_turn ORDER BY created_at; SELECT * FROM bot_turn_words;";
  // Calls the query tool directly, not through use_tool, and returns the entire report as text, so
  // the words would be found wherever they appeared in it.
  const auto over_mcp = [&](const std::string& who) {
    return test::run_node_peer(
               "mcp-peer", "sdk-tool-calls.mjs",
               {world.origin + "/mcp", who + "@example.org", who + " password",
                njson::array({{{"name", "query"}, {"arguments", {{"module", "root"}, {"sql", sql}}}}}).dump()})
        .dump();
  };
  struct Reader {
    std::string who;
    bool reads_words;
  };
  // bruno is the control: the same search must find his own words, which shows that their absence
  // for anna is not due to a bad query.
  for (const auto& r : std::vector<Reader>{{"anna", false}, {"bruno", true}}) {
    SCOPED_TRACE(r.who);
    for (const auto& seen : {over_mcp(r.who), live_channel_query(world.port, world.bearer_of(r.who), sql)}) {
      // Both readers must see the turn, which also rules out an error text in place of an answer.
      // The "bot_turn:" prefix is dropped and only the key is searched for, so it doesn't matter
      // how the id is written around it.
      EXPECT_NE(seen.find(turn.substr(std::string("bot_turn:").size())), std::string::npos) << seen;
      EXPECT_EQ(seen.find("QzMemberBFollowupXq") != std::string::npos, r.reads_words) << seen;
      EXPECT_EQ(seen.find("QzMemberBQueryArgsXq") != std::string::npos, r.reads_words) << seen;
    }
  }
}

// A reply whose service died is settled by the sweep of the next start once
// its lease has run out.
TEST(BotAskService, AfterACrashTheFirstSweepSettlesTheOrphanedReply) {
  const std::string started =
      stream_event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 4}}}}}}) +
      stream_event(
          "content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Half"}}}});
  // The second piece is empty and held: it adds no text, but keeps the answer open after "Half",
  // so the reply is still running when the service is killed.
  Messages model(std::vector<Messages::Answer>{Messages::Answer{Messages::Piece{started}, Messages::Piece{"", true}}});
  BotAskWorld world("botask5", {"alice"}, "Scout", model);
  ASSERT_TRUE(world.service->wait_for("KAVRO MCP OAuth SSE server started")) << world.service->output();
  ASSERT_FALSE(world.ask_as_alice({}).contains("failure"));
  const std::string bearer = world.bearer_of("alice");
  const auto asked = world.post(bearer, "/api/bots/ask", {{"name", "Scout"}, {"body", "long story"}});
  ASSERT_EQ(asked.status, 204) << asked.body;
  const std::string turn = asked.headers.at("kavro-turn");
  ASSERT_TRUE(model.wait_held(1));
  const auto status_of = [&] {
    return test::expect_ok(test::root_sql(world.where, fmt::format("SELECT VALUE status FROM ONLY {};", turn)))[0];
  };
  const auto body_of = [&] {
    return test::expect_ok(test::root_sql(world.where, fmt::format("SELECT VALUE reply.body FROM ONLY {};", turn)))[0];
  };
  // The kill must come after the half reply is stored: the failed turn is
  // judged by what it kept.
  for (int i = 0; i < 6000 && body_of() != "Half"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(body_of(), "Half") << world.service->output();
  // SIGKILL cannot be caught, so the process has no chance to settle the turn on its way out. The
  // turn still being "open" afterwards confirms this.
  world.service->signal(SIGKILL);
  (void)world.service->wait_exit();
  EXPECT_EQ(status_of(), "open");
  // The lease the dead drive held runs out (30 s) before anyone looks again.
  test::expect_ok(test::root_sql(world.where, fmt::format("UPDATE {} SET lease_until = time::now() - 1s;", turn)));
  // Frees the fake model's held answer before the new service starts, so nothing of the old
  // request is left waiting.
  model.release();
  // Same port, environment and database, so the new process meets the turn the old one left.
  // `service` now points to the new process, and the wait below reads the new output.
  world.start();
  ASSERT_TRUE(world.service->wait_for("KAVRO MCP OAuth SSE server started")) << world.service->output();
  for (int i = 0; i < 6000 && status_of() != "failed"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(status_of(), "failed") << world.service->output();
  // The sweep keeps the text received before the crash and appends a note to it, so the reader
  // sees both the half reply and that it failed.
  EXPECT_EQ(test::expect_ok(test::root_sql(world.where, fmt::format("SELECT VALUE reply.body FROM ONLY {};", turn)))[0],
            "Half\n\n_The reply failed._");
}

}  // namespace
}  // namespace kavro::oauth_sse
