// Live queries of signed-in accounts on the repository projection, on the
// database front's websocket with the kernel loaded: the projection writer's
// writes (one block, as the watcher sends them over HTTP) reach every live
// query whose account may read the row, reach no other, and leave the
// listening session answering and hearing what comes after.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/cbor.hpp"
#include "codec/cbor_value.hpp"
#include "kernel_test_fixture.hpp"
#include "run_awaitable.hpp"
#include "ws/ws_client.hpp"
#include "ws_frames.hpp"

namespace kavro::test {
namespace {

namespace asio = boost::asio;
using codec::CborValue;
using njson = nlohmann::json;

// The query the Files page follows a folder with.
constexpr std::string_view kFolderLive = "LIVE SELECT id, dir FROM repo_node WHERE string::starts_with(dir, $dir);";

// A row only administrators may read: no grant covers its folder.
constexpr std::string_view kHiddenName = "kvhidden-row-qzxwvyjm";

// A record id arrives as [table, key].
bool names_row(const njson& note, const std::string& key) {
  if (!note.contains("result") || !note["result"].is_object()) return false;
  const auto& record = note["result"].contains("record") ? note["result"]["record"] : njson();
  return record.is_array() && record.size() == 2 && record[0] == "repo_node" && record[1] == key;
}

CborValue request(std::string id, std::string method, std::vector<CborValue> params) {
  return CborValue::map({{CborValue::text("id"), CborValue::text(std::move(id))},
                         {CborValue::text("method"), CborValue::text(std::move(method))},
                         {CborValue::text("params"), CborValue::array(std::move(params))}});
}

// One listening account's socket on the front: every frame that is not the
// answer awaited is kept as a notification.
class Listener {
 public:
  explicit Listener(ws::WsClient socket) : socket_(std::move(socket)) {}

  // The answer to one request; null when the socket ended or nothing came
  // within the generous deadline.
  asio::awaitable<njson> ask(std::string method, std::vector<CborValue> params) {
    const std::string id = "q" + std::to_string(++asked_);
    auto wrote =
        co_await socket_.write(codec::cbor_encode_value(request(id, std::move(method), std::move(params))), false);
    if (!wrote) co_return njson();
    for (;;) {
      auto frame = co_await next();
      if (frame.is_null()) co_return frame;
      if (frame.value("id", "") == id) co_return frame;
      notes_.push_back(std::move(frame));
    }
  }

  // Waits until a notification names the row whose key is `key`, or the
  // deadline.
  asio::awaitable<bool> hears(const std::string& key) {
    for (;;) {
      for (const auto& note : notes_) {
        if (names_row(note, key)) co_return true;
      }
      auto frame = co_await next();
      if (frame.is_null()) co_return false;
      notes_.push_back(std::move(frame));
    }
  }

  [[nodiscard]] const std::vector<njson>& notes() const { return notes_; }

 private:
  asio::awaitable<njson> next() { return test::next_cbor_frame(socket_); }

  ws::WsClient socket_;
  int asked_ = 0;
  std::vector<njson> notes_;
};

class ProjectionLive : public KernelTest {
 protected:
  // A socket signed in with `who`'s token whose live query follows the
  // folder `dir` as the Files page does. The caller ends it before the
  // coroutine returns: its reader keeps the test's loop running.
  asio::awaitable<std::unique_ptr<Listener>> follow(const Principal& who, std::string dir) {
    ws::WsClientOptions options;
    options.subprotocol = "cbor";
    const auto endpoint = db_front().endpoint;
    auto socket = co_await ws::WsClient::connect("ws" + endpoint.substr(4) + "/rpc", options);
    if (!socket) throw std::runtime_error("connect: " + socket.error());
    auto out = std::make_unique<Listener>(std::move(*socket));
    std::vector<CborValue> scope{CborValue::text(db().ns), CborValue::text(db().db)};
    auto used = co_await out->ask("use", std::move(scope));
    if (used.contains("error") || used.is_null()) throw std::runtime_error("use: " + used.dump());
    std::vector<CborValue> token{CborValue::text(who.token)};
    auto authenticated = co_await out->ask("authenticate", std::move(token));
    if (authenticated.contains("error") || authenticated.is_null()) {
      throw std::runtime_error("authenticate: " + authenticated.dump());
    }
    std::vector<CborValue> live{CborValue::text(std::string(kFolderLive)),
                                CborValue::map({{CborValue::text("dir"), CborValue::text(std::move(dir))}})};
    auto started = co_await out->ask("query", std::move(live));
    if (started.is_null() || started["result"][0].value("status", "") != "OK") {
      throw std::runtime_error("LIVE SELECT: " + started.dump());
    }
    co_return out;
  }

  // Writes a projected file as the watcher does: one block run by the
  // projection writer that creates the row, fills its body copy and sets
  // its properties again. Answers the new row's key.
  std::string project(std::string_view dir, std::string_view name) {
    const auto sql =
        "RETURN { IF !fn::repo_projection_writer() { THROW 'writer required'; }; "
        "LET $made = type::record('repo_node', rand::id()); "
        "CREATE $made SET dir = " +
        sql_text(dir) + ", name = " + sql_text(name) +
        ", file_type = 'md', body_len = 5, properties = {} RETURN NONE; "
        "UPDATE type::record('repo_node_body', record::id($made)) SET body = 'text.' RETURN NONE; "
        "UPDATE $made SET properties = { tags: ['live'] } RETURN NONE; "
        "RETURN record::id($made); };";
    return as_value(writer(), sql).get<std::string>();
  }
};

TEST_F(ProjectionLive, TheWritersChangesReachEveryoneWhoMayReadTheRowAndNoOneElse) {
  root(
      "CREATE access_grant:notes SET user = user:person, path_prefix = 'notes/', access = 'file', enabled = true "
      "RETURN NONE;");
  (void)person();
  (void)admin();
  std::unique_ptr<Listener> member;
  std::unique_ptr<Listener> administrator;
  auto story = [&]() -> asio::awaitable<std::string> {
    member = co_await follow(person(), "");
    administrator = co_await follow(admin(), "");

    // A row the member may not read comes first, so its change, were it
    // passed on, would arrive before the one the member may read.
    const auto hidden = project("private/", kHiddenName);
    const auto open = project("notes/", "open-note");
    if (!co_await member->hears(open)) co_return "member: no change of " + open + "; " + njson(member->notes()).dump();
    if (!co_await administrator->hears(hidden) || !co_await administrator->hears(open)) {
      co_return "administrator: " + njson(administrator->notes()).dump();
    }
    for (const auto& note : member->notes()) {
      if (note.dump().find(kHiddenName) != std::string::npos || note.dump().find(hidden) != std::string::npos) {
        co_return "the member heard of the hidden row: " + note.dump();
      }
    }

    // The session still answers after the writer's changes, hears its
    // account's own write elsewhere and the writer's next one.
    std::vector<CborValue> ask_again{CborValue::text("RETURN $auth.id;")};
    auto again = co_await member->ask("query", std::move(ask_again));
    if (again.is_null() || again["result"][0]["result"] != njson::parse(R"(["user","person"])")) {
      co_return "answer after: " + again.dump();
    }
    const auto next = project("notes/", "next-note");
    if (!co_await member->hears(next)) co_return "member: no later change; " + njson(member->notes()).dump();
    co_return "heard";
  };
  const auto report = run([&]() -> asio::awaitable<std::string> {
    std::string outcome;
    try {
      outcome = co_await story();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    // The sockets' readers keep the loop running until they end.
    member.reset();
    administrator.reset();
    co_return outcome;
  }());
  EXPECT_EQ(report, "heard");
}

}  // namespace
}  // namespace kavro::test
