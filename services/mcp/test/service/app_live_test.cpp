// The app live channel against the built kavro_mcp over the module app tree:
// Chromium opens the socket with the bearer as a subprotocol entry and talks
// CBOR through the bound relay; the upgrade refusals are checked with raw
// requests.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_api/app_live.hpp"
#include "async/timer.hpp"
#include "auth_world.hpp"
#include "codec/cbor.hpp"
#include "codec/cbor_value.hpp"
#include "db/record_live.hpp"
#include "db_front.hpp"
#include "module_app_world.hpp"
#include "node_peer.hpp"
#include "password_hash.hpp"
#include "run_awaitable.hpp"
#include "ws/ws_client.hpp"
#include "ws_frames.hpp"

namespace kavro::app_api {
namespace {

using njson = nlohmann::json;
using test::app_call;
using test::module_app_world;

std::vector<std::pair<std::string, std::string>> upgrade(std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> headers{{"connection", "Upgrade"},
                                                           {"upgrade", "websocket"},
                                                           {"sec-websocket-version", "13"},
                                                           {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

using codec::CborValue;

CborValue cbor_request(std::string id, std::string method, std::vector<CborValue> params) {
  return CborValue::map({{CborValue::text("id"), CborValue::text(std::move(id))},
                         {CborValue::text("method"), CborValue::text(std::move(method))},
                         {CborValue::text("params"), CborValue::array(std::move(params))}});
}

CborValue cbor_object(std::vector<std::pair<std::string, std::string>> fields) {
  std::vector<codec::CborPair> pairs;
  for (auto& [k, v] : fields) pairs.push_back({CborValue::text(std::move(k)), CborValue::text(std::move(v))});
  return CborValue::map(std::move(pairs));
}

// Why the last read of a frame here found none (a close and its reason, or
// a silence), which a failure of a test below tells.
std::string last_empty_read;

// Sends one request and reads until its answer, keeping every live
// notification that came before it. (Requests are built outside co_await:
// g++ 12 cannot build braced lists or take string literals inside its
// operands.)
boost::asio::awaitable<njson> ask(ws::WsClient& socket, std::vector<njson>& notes, CborValue request) {
  const auto* id_value = request.find("id");
  const std::string id = id_value != nullptr && id_value->is_text() ? id_value->string() : std::string();
  auto wrote = co_await socket.write(codec::cbor_encode_value(request), false);
  if (!wrote) co_return njson();
  for (;;) {
    auto frame = co_await test::next_cbor_frame(socket, &last_empty_read);
    if (frame.is_null()) co_return frame;
    if (frame.contains("id") && frame["id"] == id) co_return frame;
    notes.push_back(std::move(frame));
  }
}

CborValue query_request(std::string id, std::string text) {
  std::vector<CborValue> params;
  params.push_back(CborValue::text(std::move(text)));
  return cbor_request(std::move(id), "query", std::move(params));
}

bool names_created(const njson& note, std::string_view marker) {
  const auto& result = note.contains("result") ? note["result"] : njson();
  return result.is_object() && result.value("action", "") == "CREATE" && result.contains("result") &&
         result["result"].is_object() && result["result"].value("name", "") == marker;
}

// What a live query over `socket` hears of a row the same session writes:
// "heard" once the notification naming `marker` came (and, with `stop`, the
// query was killed and the channel still answers), or what went wrong.
boost::asio::awaitable<std::string> live_hears_own_write(ws::WsClient& socket, std::vector<njson>& notes,
                                                         std::string marker, bool stop) {
  auto live_request = query_request("live", "LIVE SELECT * FROM view;");
  auto live = co_await ask(socket, notes, std::move(live_request));
  if (live.is_null() || live["result"][0].value("status", "") != "OK") co_return "LIVE SELECT: " + live.dump();
  auto write_request = query_request("write", "CREATE view SET name = '" + marker +
                                                  "', renderer = 'table', query = 'SELECT * FROM repo_node', "
                                                  "visibility = 'module';");
  auto created = co_await ask(socket, notes, std::move(write_request));
  if (created.is_null() || created["result"][0].value("status", "") != "OK") co_return "CREATE: " + created.dump();
  bool heard = false;
  while (!heard) {
    for (const auto& note : notes) heard = heard || names_created(note, marker);
    if (heard) break;
    auto frame = co_await test::next_cbor_frame(socket, &last_empty_read);
    if (frame.is_null()) co_return "no notification; frames: " + njson(notes).dump();
    notes.push_back(std::move(frame));
  }
  if (!stop) co_return "heard";
  // The page stops following: the live query ends, the channel stays.
  const auto id = live["result"][0]["result"];
  if (!id.is_string()) co_return "live query id: " + live.dump();
  std::vector<CborValue> kill_params;
  kill_params.push_back(CborValue::text(id.get<std::string>()));
  auto kill_request = cbor_request("stop", "kill", std::move(kill_params));
  auto killed = co_await ask(socket, notes, std::move(kill_request));
  if (killed.is_null() || killed.contains("error")) co_return "kill: " + killed.dump();
  auto after_request = query_request("after", "RETURN 7340291;");
  auto after = co_await ask(socket, notes, std::move(after_request));
  if (after.is_null() || after["result"][0]["result"] != 7340291) co_return "after the kill: " + after.dump();
  co_return "heard";
}

TEST(AppLive, AChromiumPageQueriesAsTheSignedInUserThroughTheRelay) {
  const auto& w = module_app_world();
  const auto before = w.service->output().size();
  const auto report = test::run_node_peer("oauth-peer", "live-channel.mjs",
                                          {w.origin, "root", w.bearer("ada"), "RETURN $auth.email;", "elsewhere"});
  ASSERT_EQ(report.value("opened", false), true) << report.dump();
  EXPECT_EQ(report["protocol"], "cbor");
  ASSERT_EQ(report["answers"].size(), 2U) << report.dump();
  // Answered by id: the refusal is the channel's own, and needs not wait
  // for the query sent before it.
  const auto answer_to = [&](std::string_view id) {
    for (const auto& answer : report["answers"]) {
      if (answer.value("id", "") == id) return answer;
    }
    return njson();
  };
  const auto query = answer_to("q1");
  ASSERT_TRUE(query.is_object()) << report.dump();
  EXPECT_EQ(query["result"][0]["result"], "ada@example.org") << report.dump();
  const auto refused = answer_to("u1");
  ASSERT_TRUE(refused.is_object()) << report.dump();
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_EQ(refused["error"]["message"], "This operation is not available on a bound web app connection");
  // The channel's end logs one line either way: wait for it, then judge.
  ASSERT_TRUE(w.service->wait_for_after(before, app_api::kAppLiveEnded)) << w.service->output().substr(before);
  EXPECT_EQ(w.service->output().find(std::string(app_api::kAppLiveUnresolved), before), std::string::npos)
      << w.service->output().substr(before);
}

// The database's JavaScript SDK, as the web app runs it in Chromium: a KILL
// statement the database refuses and the SDK's own kill() (a KILL statement
// too) are answered as errors, and the connection stays with the other live
// query on it, which still hears a change.
TEST(AppLive, TheSdkKeepsItsConnectionWhenTheDatabaseRefusesAKill) {
  const auto& w = module_app_world();
  const auto before = w.service->output().size();
  const std::string marker = "kvlive-sdk-kill-qwzmtrpx";
  const auto report =
      test::run_node_peer("oauth-peer", "live-channel-sdk.mjs", {w.origin, "root", w.bearer("ada"), "view", marker});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << w.service->output().substr(before);
  for (const char* kill : {"kill_statement", "sdk_kill"}) {
    SCOPED_TRACE(kill);
    EXPECT_EQ(report[kill].value("ok", true), false) << report.dump();
    EXPECT_EQ(report[kill].value("server_error", false), true) << report.dump();
    EXPECT_NE(report[kill].value("message", "").find("record users end live queries with the kill method"),
              std::string::npos)
        << report.dump();
  }
  EXPECT_EQ(report["status_after_kills"], "connected") << report.dump();
  EXPECT_EQ(report["dropped"], false) << report.dump();
  EXPECT_EQ(report["second_heard"], true) << report.dump();
  EXPECT_EQ(report["after"], 5218407) << report.dump();
  // The channel ended in order, everything it forwarded answered.
  ASSERT_TRUE(w.service->wait_for_after(before, app_api::kAppLiveEnded)) << w.service->output().substr(before);
  EXPECT_EQ(w.service->output().find(std::string(app_api::kAppLiveUnresolved), before), std::string::npos)
      << w.service->output().substr(before);
}

// A signed-in person's live query hears changes on both roads: through the
// relay with the service's bearer (an administrator and a member), and
// directly on the database front as a record user of a module.
TEST(AppLive, ALiveQueryOfASignedInPersonHearsTheirChanges) {
  const auto& w = module_app_world();
  const struct {
    std::string who;
    std::string marker;
  } relayed[] = {{"ada", "kvlive-ada-qwzmtrpx"}, {"max", "kvlive-max-qwzmtrpx"}};
  for (const auto& c : relayed) {
    SCOPED_TRACE(c.who);
    ws::WsClientOptions options;
    options.subprotocol = "cbor, kavro-bearer." + w.bearer(c.who);
    const auto url = "ws://127.0.0.1:" + std::to_string(w.port) + "/api/app/root/rpc";
    const auto heard = kavro::test::run([&]() -> boost::asio::awaitable<std::string> {
      auto client = co_await ws::WsClient::connect(url, options);
      if (!client) co_return "connect: " + client.error();
      std::vector<njson> notes;
      auto hearing = live_hears_own_write(*client, notes, c.marker, true);
      co_return co_await std::move(hearing);
    }());
    EXPECT_EQ(heard, "heard") << last_empty_read;
  }

  // A change another session makes reaches the channel while it waits for
  // nothing (the watcher's writes reach an open page this way).
  {
    ws::WsClientOptions options;
    options.subprotocol = "cbor, kavro-bearer." + w.bearer("ada");
    const auto url = "ws://127.0.0.1:" + std::to_string(w.port) + "/api/app/root/rpc";
    const std::string marker = "kvlive-other-qwzmtrpx";
    const auto heard = kavro::test::run([&]() -> boost::asio::awaitable<std::string> {
      auto client = co_await ws::WsClient::connect(url, options);
      if (!client) co_return "connect: " + client.error();
      std::vector<njson> notes;
      auto live_request = query_request("live", "LIVE SELECT * FROM view;");
      auto live = co_await ask(*client, notes, std::move(live_request));
      if (live.is_null() || live["result"][0].value("status", "") != "OK") co_return "LIVE SELECT: " + live.dump();
      test::expect_ok(test::root_sql(w.registry, "CREATE view SET name = '" + marker +
                                                     "', renderer = 'table', query = '', visibility = 'module', "
                                                     "owner = user:ada;"));
      for (;;) {
        auto frame = co_await test::next_cbor_frame(*client, &last_empty_read);
        if (frame.is_null()) co_return "no notification; frames: " + njson(notes).dump();
        if (names_created(frame, marker)) co_return "heard";
        notes.push_back(std::move(frame));
      }
    }());
    EXPECT_EQ(heard, "heard") << last_empty_read;
  }

  const auto front = test::db_front().endpoint;
  const auto heard = kavro::test::run([&]() -> boost::asio::awaitable<std::string> {
    ws::WsClientOptions options;
    options.subprotocol = "cbor";
    const std::string address = "ws" + front.substr(4) + "/rpc";
    auto client = co_await ws::WsClient::connect(address, options);
    if (!client) co_return "connect: " + client.error();
    std::vector<njson> notes;
    std::vector<CborValue> credentials;
    credentials.push_back(cbor_object({{"ns", w.alpha.ns},
                                       {"db", w.alpha.db},
                                       {"ac", "user"},
                                       {"email", "mia@example.org"},
                                       {"password", "mia password"}}));
    auto signin_request = cbor_request("in", "signin", std::move(credentials));
    auto signed_in = co_await ask(*client, notes, std::move(signin_request));
    if (signed_in.is_null() || signed_in.contains("error")) co_return "signin: " + signed_in.dump();
    auto hearing = live_hears_own_write(*client, notes, std::string("kvlive-mia-qwzmtrpx"), false);
    co_return co_await std::move(hearing);
  }());
  EXPECT_EQ(heard, "heard") << last_empty_read;
}

// The app of a child, opened by a person of that child whose id begins with
// a digit: the live channel binds her session there and answers as her.
TEST(AppLive, APersonWhoseIdBeginsWithADigitOpensAChildsApp) {
  const auto& w = module_app_world();
  const std::string id(test::kDigitFirstId);
  const auto before = w.service->output().size();
  ws::WsClientOptions options;
  options.subprotocol = "cbor, kavro-bearer." + w.bearer_in(id, "alpha");
  const auto url = "ws://127.0.0.1:" + std::to_string(w.port) + "/api/app/alpha/rpc";
  const auto answer = kavro::test::run([&]() -> boost::asio::awaitable<njson> {
    auto client = co_await ws::WsClient::connect(url, options);
    if (!client) co_return njson{{"connect", client.error()}};
    std::vector<njson> notes;
    auto request = query_request("me", "RETURN [<string>$auth.id, $auth.email];");
    auto asked = ask(*client, notes, std::move(request));
    co_return co_await std::move(asked);
  }());
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << w.service->output().substr(before);
  EXPECT_EQ(answer["result"][0]["result"], njson::array({"user:" + id, id + "@example.org"})) << answer.dump();
  EXPECT_EQ(w.service->output().find("MCP module binding failed", before), std::string::npos)
      << w.service->output().substr(before);
}

// A token of the watcher's projection writer (a module service of the
// registry named `id`), or nothing when its sign-in was refused.
std::optional<std::string> projection_writer(const test::ModuleAppWorld& w, const std::string& id) {
  test::expect_ok(test::root_sql(
      w.registry, "CREATE module_service:" + id + " SET module_id = " + test::sql_text(w.registry.ns) +
                      ", module_incarnation = rand::uuid::v7(), stage = " + test::sql_text(w.registry.db) +
                      ", service = 'DEDIDIV', enabled = true, is_admin = true;"));
  const auto grant = test::value_of(w.registry, "ACCESS module_service GRANT FOR RECORD module_service:" + id + ";");
  return test::record_signin(w.registry, "module_service", {{"refresh", grant["grant"]["key"]}});
}

// The watcher's projection writer changes repo_node rows; an open Files
// page (its folder query, through the relay) hears each row its person may
// read and never one they may not, and goes on answering after.
TEST(AppLive, TheProjectionWritersChangesReachThePagesOfThoseWhoMayReadThem) {
  const auto& w = module_app_world();
  const auto writer = projection_writer(w, "kvlive_writer");
  ASSERT_TRUE(writer.has_value());
  // A row of the repository's own notes members may read, and one in a
  // folder no grant of theirs covers.
  const auto project = [&](std::string_view dir, std::string_view name) {
    const auto answer = test::token_sql(w.registry, *writer,
                                        "RETURN { IF !fn::repo_projection_writer() { THROW 'writer required'; }; "
                                        "LET $made = type::record('repo_node', rand::id()); CREATE $made SET dir = " +
                                            test::sql_text(dir) + ", name = " + test::sql_text(name) +
                                            ", file_type = 'md' RETURN NONE; "
                                            "UPDATE $made SET properties = { tags: ['live'] } RETURN NONE; "
                                            "RETURN record::id($made); };");
    const auto results = test::expect_ok(answer.body);
    return results.back().get<std::string>();
  };
  const std::string hidden_name = "kvhidden-relay-qzxwvyjm";
  for (const auto& who : {std::string("ada"), std::string("max")}) {
    SCOPED_TRACE(who);
    const auto before = w.service->output().size();
    ws::WsClientOptions options;
    options.subprotocol = "cbor, kavro-bearer." + w.bearer(who);
    const auto url = "ws://127.0.0.1:" + std::to_string(w.port) + "/api/app/root/rpc";
    const auto heard = kavro::test::run([&]() -> boost::asio::awaitable<std::string> {
      auto client = co_await ws::WsClient::connect(url, options);
      if (!client) co_return "connect: " + client.error();
      std::vector<njson> notes;
      std::vector<CborValue> live_params;
      live_params.push_back(
          CborValue::text("LIVE SELECT id, dir FROM repo_node WHERE string::starts_with(dir, $dir);"));
      live_params.push_back(CborValue::map({{CborValue::text("dir"), CborValue::text("")}}));
      auto live_request = cbor_request("live", "query", std::move(live_params));
      auto live = co_await ask(*client, notes, std::move(live_request));
      if (live.is_null() || live["result"][0].value("status", "") != "OK") co_return "LIVE SELECT: " + live.dump();
      const auto hidden = project("private/" + who + "/", hidden_name);
      const auto open = project("system/cortex/", "kvlive-" + who);
      const auto names = [](const njson& note, const std::string& key) {
        const auto& result = note.contains("result") ? note["result"] : njson();
        return result.is_object() && result.contains("record") && result["record"] == njson::array({"repo_node", key});
      };
      auto wait_for = [&](std::string key) -> boost::asio::awaitable<bool> {
        for (;;) {
          for (const auto& note : notes) {
            if (names(note, key)) co_return true;
          }
          auto frame = co_await test::next_cbor_frame(*client, &last_empty_read);
          if (frame.is_null()) co_return false;
          notes.push_back(std::move(frame));
        }
      };
      if (!co_await wait_for(open)) co_return "no change of the open row; frames: " + njson(notes).dump();
      bool heard_hidden = false;
      for (const auto& note : notes) heard_hidden = heard_hidden || names(note, hidden);
      if (who == "max" && heard_hidden) co_return "a member heard of a row they may not read";
      if (who == "ada" && !heard_hidden && !co_await wait_for(hidden)) co_return "the administrator missed a row";
      auto after_request = query_request("after", "RETURN 7340291;");
      auto after = co_await ask(*client, notes, std::move(after_request));
      if (after.is_null() || after["result"][0]["result"] != 7340291) co_return "after the changes: " + after.dump();
      co_return "heard";
    }());
    EXPECT_EQ(heard, "heard") << last_empty_read << "\n" << w.service->output().substr(before);
  }
}

// A member's live queries that fail when they run, through the relay: one
// that throws, and the web app's own Files and Bots queries with parameters
// the pages never send. Each ends with a KILLED notification carrying its
// error; the projection writer's and the administrator's writes to the
// tables succeed, and the channel goes on answering.
TEST(AppLive, AMembersLiveQueriesThatFailWhenTheyRunFailNobodysWrite) {
  const auto& w = module_app_world();
  const auto writer = projection_writer(w, "kvlive_failing");
  ASSERT_TRUE(writer.has_value());
  ws::WsClientOptions options;
  options.subprotocol = "cbor, kavro-bearer." + w.bearer("max");
  const auto url = "ws://127.0.0.1:" + std::to_string(w.port) + "/api/app/root/rpc";
  const auto outcome = kavro::test::run([&]() -> boost::asio::awaitable<std::string> {
    auto client = co_await ws::WsClient::connect(url, options);
    if (!client) co_return "connect: " + client.error();
    std::vector<njson> notes;
    const struct {
      const char* id;
      const char* text;
      CborValue vars;
      const char* words;
    } failing[] = {
        {"throws", "LIVE SELECT * FROM repo_node WHERE { THROW \"stopped by a member's live query\" };",
         CborValue::map({}), "An error occurred: stopped by a member's live query"},
        {"files", "LIVE SELECT id, dir FROM repo_node WHERE string::starts_with(dir, $dir);",
         CborValue::map(
             {{CborValue::text("dir"), CborValue::map({{CborValue::text("not"), CborValue::text("a folder")}})}}),
         "Incorrect arguments for function string::starts_with(). Argument 2 was the wrong type"},
        {"bots", "LIVE SELECT id FROM bot_turn WHERE id = fn::record_from_text($turn);",
         CborValue::map({{CborValue::text("turn"), CborValue::text("bot_turn:[[[")}}), "Not a record id"},
    };
    std::map<std::string, std::string> live_ids;  // live query id -> the words its end carries
    for (const auto& f : failing) {
      std::vector<CborValue> params;
      params.push_back(CborValue::text(f.text));
      params.push_back(f.vars);
      auto request = cbor_request(f.id, "query", std::move(params));
      auto live = co_await ask(*client, notes, std::move(request));
      if (live.is_null() || live["result"][0].value("status", "") != "OK") co_return "LIVE SELECT: " + live.dump();
      live_ids[live["result"][0]["result"].get<std::string>()] = f.words;
    }
    // The writers' writes land: a row the watcher projects, and a turn of
    // hers the service's turn engine would write.
    const auto projected = test::token_sql(w.registry, *writer,
                                           "RETURN { IF !fn::repo_projection_writer() { THROW 'writer required'; }; "
                                           "CREATE repo_node SET dir = 'system/cortex/', name = 'kvlive-failing', "
                                           "file_type = 'md' RETURN NONE; RETURN 'written'; };");
    const bool written = projected.status == 200 && projected.body.is_array() && !projected.body.empty() &&
                         projected.body.back().value("status", "") == "OK";
    if (!written) co_return "projection: " + projected.body.dump();
    test::expect_ok(test::root_sql(w.registry, "CREATE bot_turn SET bot = bot:kvlive_failing, actor = user:max;"));
    if (test::value_of(w.registry, "RETURN count(SELECT id FROM repo_node WHERE name = 'kvlive-failing');") != 1) {
      co_return "the projected row is not there";
    }
    std::map<std::string, std::string> ended;  // live query id -> the words its end carried
    for (;;) {
      for (const auto& note : notes) {
        const auto& result = note.contains("result") ? note["result"] : njson();
        if (!result.is_object() || result.value("action", "") != "KILLED" || !result["id"].is_string()) continue;
        ended[result["id"].get<std::string>()] = result["result"].value("message", "");
      }
      if (ended.size() >= live_ids.size()) break;
      auto frame = co_await test::next_cbor_frame(*client, &last_empty_read);
      if (frame.is_null()) co_return "the live queries did not all end; frames: " + njson(notes).dump();
      notes.push_back(std::move(frame));
    }
    for (const auto& [id, words] : live_ids) {
      const auto message = ended.contains(id) ? ended[id] : std::string();
      if (!message.starts_with(
              "The live query ended because its fields, condition or FETCH failed on the create of ") ||
          message.find(words) == std::string::npos) {
        co_return "live query " + id + " ended with: " + message;
      }
    }
    auto after_request = query_request("after", "RETURN 7340291;");
    auto after = co_await ask(*client, notes, std::move(after_request));
    if (after.is_null() || after["result"][0]["result"] != 7340291) co_return "after the ends: " + after.dump();
    co_return "ended";
  }());
  EXPECT_EQ(outcome, "ended") << last_empty_read;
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
      {"two bearer entries",
       "root",
       {{"sec-websocket-protocol", "cbor, kavro-bearer." + ada + ", kavro-bearer." + ada}}},
      {"bare bearer entry", "root", {{"sec-websocket-protocol", "cbor, kavro-bearer."}}},
      {"bearer beside authorization",
       "root",
       {{"sec-websocket-protocol", "cbor, kavro-bearer." + ada}, {"authorization", "Bearer " + ada}}},
      {"no bearer at all", "root", {{"sec-websocket-protocol", "cbor"}}},
      {"another module header",
       "root",
       {{"sec-websocket-protocol", "cbor, kavro-bearer." + ada}, {"kavro-module", "alpha"}}},
      {"invalid module path", "Bad", {{"sec-websocket-protocol", "cbor, kavro-bearer." + ada}}},
      {"a token nobody signed", "root", {{"sec-websocket-protocol", "cbor, kavro-bearer.forged"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = app_call("GET", "/api/app/" + c.module + "/rpc", "", upgrade(c.headers));
    EXPECT_EQ(got.status, 401);
    EXPECT_TRUE(got.body.empty());
  }
  // A module that is not there is named, with how a module is named.
  const auto nowhere =
      app_call("GET", "/api/app/nosuch/rpc", "", upgrade({{"sec-websocket-protocol", "cbor, kavro-bearer." + ada}}));
  EXPECT_EQ(nowhere.status, 404) << nowhere.body;
  EXPECT_EQ(njson::parse(nowhere.body, nullptr, false),
            (njson{{"error", "module_binding_failed"},
                   {"error_description",
                    "MCP module binding failed for this request: no module is named `nosuch`: a key names one of "
                    "the root module's child modules, and a module further down is named by its id"}}))
      << nowhere.body;
  // Entries in any order, blanks around them; the 101 names "cbor" only.
  const auto accepted = app_call("GET", "/api/app/root/rpc", "",
                                 upgrade({{"sec-websocket-protocol", " kavro-bearer." + ada + " ,cbor,other"}}));
  EXPECT_EQ(accepted.status, 101) << accepted.body;
  EXPECT_EQ(accepted.headers.count("sec-websocket-protocol") ? accepted.headers.at("sec-websocket-protocol") : "",
            "cbor");
}

// The strict binding of a person signed in at one module to another (the
// app endpoints and the live channel take it): only a module that knows her
// already, by the same-ID account admission made for her there, current and
// active, and only where admission lets her in from her own module: above
// it, or below it for its administrator. It makes nothing there.
TEST(AppLive, APersonOfAChildOpensOnlyTheModulesThatKnowHer) {
  const auto& w = module_app_world();
  const auto logged = w.service->output().size();
  for (const char* id : {"kvkmember", "kvkadmin"}) {
    test::add_person(w.alpha, id, std::string(id) + "@example.org", std::string(id) + " password");
  }
  test::expect_ok(test::root_sql(
      w.alpha, "UPDATE user:kvkmember SET name = 'Kim'; UPDATE user:kvkadmin SET name = 'Kai', is_admin = true;"));
  const auto open = [&](const std::string& id, const std::string& module) {
    const auto bearer = w.bearer_in(id, "alpha");
    return app_call("GET", "/api/app/" + module + "/rpc", "",
                    upgrade({{"sec-websocket-protocol", "cbor, kavro-bearer." + bearer}}));
  };
  const std::string unknown =
      R"({"error":"unknown_member","error_description":"That module does not know this user."})";
  const std::string refused =
      R"({"error":"module_binding_failed","error_description":"MCP module binding failed for this request."})";
  struct Case {
    std::string id, module;
    int status;
    std::string body;
  };
  const auto expect = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id + " at " + c.module);
      const auto got = open(c.id, c.module);
      EXPECT_EQ(got.status, c.status) << got.body << w.service->output().substr(logged);
      if (c.status != 101) {
        EXPECT_EQ(got.body, c.body);
      }
    }
  };
  const auto accounts_of = [&](const test::TestDatabase& where) {
    return test::value_of(where, "RETURN count(SELECT id FROM user WHERE id IN [user:kvkmember, user:kvkadmin]);");
  };

  // Known nowhere but at home: the module above, and the one below for the
  // administrator, say they do not know her, and nothing is made there.
  expect({{"kvkmember", "root", 403, unknown}, {"kvkadmin", "beta", 403, unknown}});
  EXPECT_EQ(accounts_of(w.registry), 0);
  EXPECT_EQ(accounts_of(w.beta), 0);

  // The roads that admit a person (the web API's door here) make her known.
  for (const auto& [id, module] : {std::pair{"kvkmember", "root"}, std::pair{"kvkadmin", "beta"}}) {
    const auto admitted = app_call("POST", "/api/web/bots/list", w.bearer_in(id, "alpha"),
                                   {{"content-type", "application/json"}, {"kavro-module", module}}, "{}");
    EXPECT_EQ(admitted.status, 200) << id << " " << admitted.body << w.service->output().substr(logged);
  }
  EXPECT_EQ(accounts_of(w.registry), 1);
  EXPECT_EQ(accounts_of(w.beta), 1);
  expect({
      {"kvkmember", "root", 101, ""},
      // An administrator of a module is admitted below it on this road too.
      {"kvkadmin", "beta", 101, ""},
      // A member is no one below her module, whatever it holds.
      {"kvkmember", "beta", 403, refused},
  });

  // The account below no longer stands: disabled, she must sign in there;
  // linked to another person (a root account of her id), it is that one's.
  test::expect_ok(test::root_sql(w.beta, "UPDATE user:kvkadmin SET enabled = false;"));
  expect({{"kvkadmin", "beta", 401, refused}});
  test::expect_ok(test::root_sql(w.beta, "UPDATE user:kvkadmin SET enabled = true, root_subject = 'user:kvkadmin';"));
  expect({{"kvkadmin", "beta", 403, refused}});
}

// The address and options a client of the root's live channel with
// `bearer` opens it with.
struct RootChannel {
  std::string url;
  ws::WsClientOptions options;
};
RootChannel module_channel(const test::ModuleAppWorld& w, const std::string& bearer, const std::string& module) {
  RootChannel channel{"ws://127.0.0.1:" + std::to_string(w.port) + "/api/app/" + module + "/rpc", {}};
  channel.options.subprotocol = "cbor, kavro-bearer." + bearer;
  return channel;
}

RootChannel root_channel(const test::ModuleAppWorld& w, const std::string& bearer) {
  return module_channel(w, bearer, "root");
}

// How the root's live channel ends once nothing more is sent: its close
// message's text, or what came instead. Generous: a disabled account is
// noticed at the channel's next periodic check.
boost::asio::awaitable<std::string> how_the_channel_ends(ws::WsClient& client) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto reading = client.read() || async::sleep_for(std::chrono::seconds(120));
  auto next = co_await std::move(reading);
  if (next.index() == 1) co_return "no end within two minutes";
  auto& message = std::get<0>(next);
  if (message) {
    co_return "a message came: " +
        njson::from_cbor(message->data, true, false, njson::cbor_tag_handler_t::ignore).dump();
  }
  co_return message.error().kind == ws::WsEnd::Kind::kClosed ? ws::close_text(message.error().close)
                                                             : "ended without a close frame: " + message.error().error;
}

// How a channel opened with `bearer` ends once `end` (run after its first
// statement was answered) has ended the sign-in: the close frame's text, or
// what came instead, after "answered `…`; " for each error answer before
// it. `then` is sent right after `end`, unless empty.
std::string channel_end_after(const test::ModuleAppWorld& w, const std::string& bearer,
                              const std::function<void()>& end, const std::string& then,
                              const std::string& module = "root") {
  const auto channel = module_channel(w, bearer, module);
  return kavro::test::run([&]() -> boost::asio::awaitable<std::string> {
    auto client = co_await ws::WsClient::connect(channel.url, channel.options);
    if (!client) co_return "connect: " + client.error();
    std::vector<njson> notes;
    auto first_request = query_request("first", "RETURN 6202917;");
    auto first = co_await ask(*client, notes, std::move(first_request));
    if (first.is_null() || first["result"][0]["result"] != 6202917) co_return "first statement: " + first.dump();
    end();
    if (!then.empty()) {
      auto late = query_request("late", then);
      auto wrote = co_await client->write(codec::cbor_encode_value(late), false);
      if (!wrote) co_return "write after the end: " + wrote.error();
    }
    // The statement sent after it is answered with an error, or never.
    std::string said;
    for (;;) {
      auto ending = how_the_channel_ends(*client);
      auto how = co_await std::move(ending);
      const std::string head = "a message came: ";
      if (!how.starts_with(head)) co_return said + how;
      const auto message = njson::parse(how.substr(head.size()));
      if (!message.contains("error")) co_return said + how;
      said += "answered `" + message["error"].value("message", "") + "`; ";
    }
  }());
}

// A person of the root signing in with "<id> password".
void add_root_person(const test::ModuleAppWorld& w, const std::string& id) {
  test::expect_ok(test::root_sql(
      w.registry, "CREATE user:" + id + " SET name = '" + id + "', email = '" + id +
                      "@example.org', password_hash = " + test::quick_password_hash_sql(id + " password") +
                      ", home_module = module:root, root_subject = 'user:" + id +
                      "', module_incarnation = module:root.incarnation;"));
}

// What a new channel opened with `bearer` answers its first request, and
// how it ends: "answered `…` (code); code …, reason `…`", or what came
// instead.
std::string new_channel_with(const test::ModuleAppWorld& w, const std::string& bearer) {
  const auto channel = root_channel(w, bearer);
  return kavro::test::run([&]() -> boost::asio::awaitable<std::string> {
    auto client = co_await ws::WsClient::connect(channel.url, channel.options);
    if (!client) co_return "connect: " + client.error();
    std::vector<njson> notes;
    auto request = query_request("again", "RETURN 6202918;");
    auto asking = ask(*client, notes, std::move(request));
    auto answer = co_await std::move(asking);
    if (answer.is_null() || !answer.contains("error")) co_return "no refusal: " + answer.dump();
    const auto said =
        "answered `" + answer["error"].value("message", "") + "` (" + answer["error"]["code"].dump() + ")";
    auto ending = how_the_channel_ends(*client);
    co_return said + "; " + co_await std::move(ending);
  }());
}

// A channel whose sign-in ends is closed saying so (1008): at once for a
// revocation, which the statement sent right after it never outruns, and,
// for a disabled account or a pending password reset, at the channel's next
// check or at the statement the database refuses for it, which is answered
// in the words the page shows, never the database's. A new channel with the
// token says so too: it answers its first request with the reason and
// closes the same way, running nothing.
TEST(AppLive, AChannelEndsWithItsSignIn) {
  const auto& w = module_app_world();
  const struct {
    std::string id;
    std::string ending;
  } cases[] = {{"lea", "revoke"}, {"ned", "disable"}, {"ora", "reset"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    add_root_person(w, c.id);
    const auto bearer = w.bearer(c.id);
    const auto end = [&] {
      if (c.ending == "revoke") {
        const auto revoked = app_call("POST", "/revoke", "", {{"content-type", "application/x-www-form-urlencoded"}},
                                      "client_id=" + std::string(test::kAuthClient) + "&token=" + bearer);
        EXPECT_EQ(revoked.status, 200) << revoked.body;
      } else {
        test::expect_ok(test::root_sql(
            w.registry, "UPDATE user:" + c.id + " SET " +
                            (c.ending == "disable" ? "enabled = false" : "must_reset_password = true") + ";"));
      }
    };
    const std::string then =
        "CREATE view SET name = 'kvlive-after-revoke', renderer = 'table', query = '', "
        "visibility = 'module';";
    const auto logged = w.service->output().size();
    const std::string closed = "code 1008, reason `the sign-in has ended`";
    const auto ended = channel_end_after(w, bearer, end, then);
    // The check may come first, and then the statement never runs.
    if (c.ending == "revoke" || ended == closed) {
      EXPECT_EQ(ended, closed) << w.service->output().substr(logged);
    } else {
      EXPECT_EQ(ended, "answered `" + std::string(app_api::kAppLiveSignInRefusedWords) + "`; " + closed)
          << w.service->output().substr(logged);
    }
    EXPECT_EQ(test::value_of(w.registry, "RETURN count(SELECT * FROM view WHERE name = 'kvlive-after-revoke');"), 0);
    EXPECT_EQ(new_channel_with(w, bearer),
              "answered `the sign-in has ended` (-32002); code 1008, reason `the sign-in has ended`");
  }
}

// The time as the database front writes it (JavaScript's toISOString).
std::string front_time(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(text) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

// How a new channel opened with `bearer` ends when the service closes it at
// once: its close frame's text, or what came instead.
std::string how_a_new_channel_ends(const test::ModuleAppWorld& w, const std::string& bearer) {
  const auto channel = root_channel(w, bearer);
  return kavro::test::run([&]() -> boost::asio::awaitable<std::string> {
    auto client = co_await ws::WsClient::connect(channel.url, channel.options);
    if (!client) co_return "connect: " + client.error();
    auto ending = how_the_channel_ends(*client);
    co_return co_await std::move(ending);
  }());
}

// A person the database holds away after a request of hers ended it is told
// so on each road the web app takes, in a way its pages tell from an outage:
// her live channel opens and closes at once with a code of its own and until
// when and why; an app endpoint and a web API answer 403 account_held with
// both, and words without the operator's command. Her sign-in stands; the
// person beside her goes on.
TEST(AppLive, APersonTheDatabaseHoldsIsToldSoOnTheChannelAndTheApis) {
  const auto& w = module_app_world();
  add_root_person(w, "hed");
  add_root_person(w, "hef");
  const auto bearer = w.bearer("hed");
  const auto beside = w.bearer("hef");
  const auto until =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() + std::chrono::hours(2));
  test::hold_on_db_front(w.registry, "user:hed", until);
  const auto info = [&](const std::string& who) {
    return app_call("GET", "/api/app/root/info", who, {{"kavro-module", "root"}});
  };
  // The front reads its list again within a second of the change.
  auto held = info(bearer);
  for (const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       held.status == 200 && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = info(bearer);
  }
  const std::string because = "a request it sent ended the database front when it ran";
  const auto iso = front_time(until);
  const std::string words = "This account may not use the database until " + iso.substr(0, 10) + " " +
                            iso.substr(11, 5) + " UTC, because " + because +
                            ". Ask an administrator to let it in sooner.";
  const auto expect_held = [&](const test::HttpAnswer& answer, std::string_view road) {
    SCOPED_TRACE(road);
    EXPECT_EQ(answer.status, 403) << answer.body;
    const auto body = njson::parse(answer.body, nullptr, false);
    EXPECT_EQ(
        body,
        (njson{
            {"error", "account_held"}, {"error_description", words}, {"held_until", iso}, {"held_because", because}}))
        << answer.body;
  };
  expect_held(held, "an app endpoint");
  expect_held(app_call("POST", "/api/web/conversations/list", bearer,
                       {{"kavro-module", "root"}, {"content-type", "application/json"}}, "{}"),
              "a web API");
  EXPECT_EQ(how_a_new_channel_ends(w, bearer),
            "code 4003, reason `account held until " + iso + ", because " + because + "`");
  EXPECT_EQ(info(beside).status, 200);
  // Let in again (as `surreal release` does), she is admitted at once.
  test::hold_on_db_front(w.registry, "user:hed", std::chrono::system_clock::now());
  auto again = info(bearer);
  for (const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       again.status != 200 && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = info(bearer);
  }
  EXPECT_EQ(again.status, 200) << again.body;
}

// The database's JavaScript SDK, reconnecting on its own, on a channel whose
// grant is revoked: the query it sent while on its way to the next
// connection settles, it hears why, and it stops reconnecting.
TEST(AppLive, TheSdkLearnsThatItsSignInEndedAndStopsReconnecting) {
  const auto& w = module_app_world();
  add_root_person(w, "kvsdkrevoked");
  const auto report =
      test::run_node_peer("surreal", "peer/live-sign-in-ended.mjs",
                          {w.origin, "root", w.bearer("kvsdkrevoked"), test::kAuthClient}, std::chrono::seconds(300));
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  EXPECT_EQ(report["first"], 7104633) << report.dump();
  EXPECT_EQ(report["revoke_status"], 200) << report.dump();
  ASSERT_TRUE(report["pending"].is_object()) << "the pending query never settled: " << report.dump();
  EXPECT_EQ(report["pending"]["ok"], false) << report.dump();
  EXPECT_NE(std::ranges::find(report["errors"], "the sign-in has ended"), report["errors"].end()) << report.dump();
  EXPECT_EQ(report["ended"], "disconnected") << report.dump();
  EXPECT_EQ(report["status"], "disconnected") << report.dump();
}

// The statements' values in a new channel into `module`, one statement each.
njson values_in_channel(const test::ModuleAppWorld& w, const std::string& bearer, const std::string& module,
                        const std::vector<std::string>& statements) {
  ws::WsClientOptions options;
  options.subprotocol = "cbor, kavro-bearer." + bearer;
  const auto url = "ws://127.0.0.1:" + std::to_string(w.port) + "/api/app/" + module + "/rpc";
  return kavro::test::run([&]() -> boost::asio::awaitable<njson> {
    auto client = co_await ws::WsClient::connect(url, options);
    if (!client) co_return njson{{"connect", client.error()}};
    std::vector<njson> notes;
    njson out = njson::array();
    for (const auto& statement : statements) {
      auto request = query_request("q", statement);
      auto answer = co_await ask(*client, notes, std::move(request));
      out.push_back(answer.is_null() ? answer : answer["result"][0]["result"]);
    }
    co_return out;
  }());
}

// A root administrator's open channel into a child, whose account there the
// admission made an administrator's: made a member at the root, with the
// channel waiting, the account stops being one within the channel's check,
// and the channel ends saying its rights changed (the web app opens the
// next one and reads who is signed in); the next channel's session is a
// member's, which makes no account there. Made an administrator of the root
// again, the same happens the other way. Below a child the same holds for
// its administrator: made a member of the child, her channel into its
// child ends and the next is refused.
TEST(AppLive, AChannelIntoAChildEndsWhenTheRootAdministratorsRightChanges) {
  const auto& w = module_app_world();
  const std::string id = "rae";
  test::expect_ok(test::root_sql(w.registry, "CREATE user:" + id +
                                                 " SET name = 'Rae', email = 'rae@example.org', "
                                                 "password_hash = " +
                                                 test::quick_password_hash_sql(id + " password") +
                                                 ", is_admin = true, home_module = module:root, root_subject = 'user:" +
                                                 id + "', module_incarnation = module:root.incarnation;"));
  const std::string changed = "code 4001, reason `the sign-in's rights changed; open the channel again`";
  const auto at_root = [&](bool admin) {
    test::expect_ok(
        test::root_sql(w.registry, "UPDATE user:" + id + " SET is_admin = " + (admin ? "true" : "false") + ";"));
  };
  const std::string admin = "RETURN fn::session_admin();";
  const std::string make = "CREATE user SET name = 'Made In The Channel', email = 'kvmade-qwzmtrpx@example.org';";

  EXPECT_EQ(values_in_channel(w, w.bearer(id), "alpha", {admin}), njson::array({true}));
  const auto logged = w.service->output().size();
  EXPECT_EQ(channel_end_after(
                w, w.bearer(id), [&] { at_root(false); }, "", "alpha"),
            changed)
      << w.service->output().substr(logged);
  EXPECT_EQ(values_in_channel(w, w.bearer(id), "alpha", {admin, make}), njson::parse("[false, []]"));
  EXPECT_EQ(test::value_of(w.alpha, "RETURN count(SELECT id FROM user WHERE email = 'kvmade-qwzmtrpx@example.org');"),
            0);
  EXPECT_EQ(test::value_of(w.alpha, "RETURN user:rae.admin_source;"), "above_ended");

  EXPECT_EQ(channel_end_after(
                w, w.bearer(id), [&] { at_root(true); }, "", "alpha"),
            changed)
      << w.service->output().substr(logged);
  EXPECT_EQ(values_in_channel(w, w.bearer(id), "alpha", {admin}), njson::array({true}));
  EXPECT_EQ(test::value_of(w.alpha, "RETURN user:rae.admin_source;"), "above");

  // An administrator of alpha in beta, below it, by her account there; made
  // a member of alpha, she no longer enters beta: her channel there ends
  // the same way, and the next one is refused.
  const auto alpha_incarnation = test::value_of(w.registry, "RETURN <string>module:alpha.incarnation;");
  const auto beta_incarnation = test::value_of(w.registry, "RETURN <string>module:beta.incarnation;");
  test::expect_ok(test::root_sql(w.alpha,
                                 "CREATE user:ali SET name = 'Ali', email = 'ali@example.org', home_key = "
                                 "'ali', is_admin = true, password_hash = " +
                                     test::quick_password_hash_sql("ali password") + ";"));
  test::expect_ok(
      test::root_sql(w.beta,
                     "CREATE user:ali SET name = 'Ali', email = 'ali@example.org', home_key = 'ali', is_admin = true, "
                     "admin_source = 'above', password_hash = 'x', root_subject = 'alpha@" +
                         alpha_incarnation.get<std::string>() + "/user:ali', module_incarnation = <uuid>'" +
                         beta_incarnation.get<std::string>() + "';"));
  const auto ali = w.bearer_in("ali", "alpha");
  EXPECT_EQ(values_in_channel(w, ali, "beta", {admin}), njson::array({true}));
  EXPECT_EQ(channel_end_after(
                w, ali, [&] { test::expect_ok(test::root_sql(w.alpha, "UPDATE user:ali SET is_admin = false;")); }, "",
                "beta"),
            changed)
      << w.service->output().substr(logged);
  const auto refused =
      app_call("GET", "/api/app/beta/rpc", "", upgrade({{"sec-websocket-protocol", "cbor, kavro-bearer." + ali}}));
  EXPECT_EQ(refused.status, 403) << refused.body;
}

// A web app's message past 1 MiB ends the channel with "message too big"
// before the relay reads any of it.
TEST(AppLive, AMessageOverOneMebibyteClosesTheChannel) {
  const auto& w = module_app_world();
  ws::WsClientOptions options;
  options.subprotocol = "cbor, kavro-bearer." + w.bearer("ada");
  const auto url = "ws://127.0.0.1:" + std::to_string(w.port) + "/api/app/root/rpc";
  const auto ended = kavro::test::run([&]() -> boost::asio::awaitable<std::string> {
    auto client = co_await ws::WsClient::connect(url, options);
    if (!client) co_return "connect: " + client.error();
    auto wrote = co_await client->write(std::string(app_api::kAppLiveMessageMax + 1, '\0'), false);
    if (!wrote) co_return "write: " + wrote.error();
    for (;;) {
      auto next = co_await client->read();
      if (next) continue;
      co_return next.error().kind == ws::WsEnd::Kind::kClosed ? ws::close_text(next.error().close)
                                                              : "ended without a close frame: " + next.error().error;
    }
  }());
  EXPECT_TRUE(ended.starts_with("code 1009")) << ended;
}

// The database's JavaScript SDK as a program runs it (its own reconnection,
// pings and streaming as they come) through live-channel-long-call.mjs: its
// report, with the service's log since the run began.
struct SdkRun {
  njson report;
  std::size_t log_from = 0;
};
SdkRun sdk_run(const std::vector<std::string>& args) {
  const auto& w = module_app_world();
  const auto before = w.service->output().size();
  std::vector<std::string> all{w.origin, "root", w.bearer("ada")};
  all.insert(all.end(), args.begin(), args.end());
  auto report = test::run_node_peer("oauth-peer", "live-channel-long-call.mjs", all, std::chrono::seconds(900));
  return {std::move(report), before};
}

// Where the first event `what` (with `method`, when given) stands in the
// run's trace; the trace's length when there is none.
std::size_t first_event(const njson& report, std::string_view what, std::string_view method = "",
                        std::size_t from = 0) {
  const auto& events = report["events"];
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].value("what", "") == what && (method.empty() || events[i].value("method", "") == method)) return i;
  }
  return events.size();
}

njson views_named(const test::ModuleAppWorld& w, const std::string& name) {
  return test::value_of(w.registry, "RETURN count(SELECT * FROM view WHERE name = '" + name + "');");
}

// A call longer than the SDK's keep-alive interval (a ping every 30 s,
// given 10 s for its answer) is answered once on the socket it went out
// on: a ping sent beside it, and the SDK's own, are answered while it
// runs, the service pings the link too, and the SDK never reconnects. Its
// rows are written once; the channel's end says why in the log.
TEST(AppLive, TheSdksLongCallIsAnsweredOnceWhileItsPingsAreAnsweredBesideIt) {
  const auto& w = module_app_world();
  const std::string marker = "kvlong-call-qwzmtrpx";
  const auto run = sdk_run({"long", marker, "40"});
  const auto& report = run.report;
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  ASSERT_EQ(report["answer"].value("ok", false), true) << report.dump();
  EXPECT_EQ(report["answer"]["value"].back(), "slept") << report.dump();
  EXPECT_EQ(report["ping"].value("ok", false), true) << report.dump();
  // Every ping sent while the call ran was answered before it.
  const auto sent = first_event(report, "sent", "query");
  const auto settled = first_event(report, "answered", "query", sent);
  ASSERT_LT(settled, report["events"].size()) << report.dump();
  std::size_t pings = 0;
  for (std::size_t i = sent; i < settled; ++i) {
    const auto& event = report["events"][i];
    if (event.value("method", "") != "ping" || event.value("what", "") != "sent") continue;
    ++pings;
    EXPECT_LT(first_event(report, "answered", "ping", i), settled) << "ping " << i << ": " << report.dump();
  }
  EXPECT_GE(pings, 1U) << report.dump();
  EXPECT_LT(first_event(report, "websocket ping"), settled) << report.dump();
  EXPECT_EQ(report["sockets"], 1) << report.dump();
  EXPECT_EQ(report["reconnections"], 0) << report.dump();
  EXPECT_EQ(views_named(w, marker), 1);
  EXPECT_EQ(views_named(w, marker + "-after"), 1);
  ASSERT_TRUE(w.service->wait_for_after(
      run.log_from, std::string(kAppLiveEnded) + " reason=\"the web app's socket was closed by the client\""))
      << w.service->output().substr(run.log_from);
}

// An idle channel outlasts the SDK's keep-alive: the SDK's own pings are
// answered, the service pings the link before the SDK's second one (a
// proxy that closes silent links sees traffic both ways), and the SDK
// never reconnects.
TEST(AppLive, AnIdleChannelIsPingedAndOutlastsTheSdksKeepAlive) {
  const auto run = sdk_run({"idle"});
  const auto& report = run.report;
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  EXPECT_FALSE(report.contains("unseen")) << report.dump();
  const auto first_sdk_ping = first_event(report, "sent", "ping");
  const auto second_sdk_ping = first_event(report, "sent", "ping", first_sdk_ping + 1);
  EXPECT_LT(first_event(report, "websocket ping"), second_sdk_ping) << report.dump();
  EXPECT_EQ(report["sockets"], 1) << report.dump();
  EXPECT_EQ(report["reconnections"], 0) << report.dump();
}

// The link cut while a call runs: the relay's own link to the database
// stays until the call has run to its end, so it never stops half-way, and
// the channel's end says that the web app left it waiting. The SDK sends
// the call again on its next socket, which answers it. The relay cannot
// tell that copy from a new request of a process that numbers its
// requests as this one did, so it runs it: both runs write both rows.
TEST(AppLive, ACallSentAgainAfterItsLinkWasCutRunsToItsEndTwiceAndIsAnsweredOnce) {
  const auto& w = module_app_world();
  const std::string marker = "kvcut-call-qwzmtrpx";
  const auto run = sdk_run({"cut", marker, "20"});
  const auto& report = run.report;
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  ASSERT_EQ(report["answer"].value("ok", false), true) << report.dump();
  EXPECT_EQ(report["answer"]["value"].back(), "slept") << report.dump();
  EXPECT_EQ(report["sockets"], 2) << report.dump();
  EXPECT_EQ(report["reconnections"], 1) << report.dump();
  // The cut channel logs its end once its call has run to its end.
  ASSERT_TRUE(w.service->wait_for_after(run.log_from, db::kLeftOneWaiting)) << w.service->output().substr(run.log_from);
  EXPECT_EQ(views_named(w, marker), 2);
  EXPECT_EQ(views_named(w, marker + "-after"), 2);
}

}  // namespace
}  // namespace kavro::app_api
