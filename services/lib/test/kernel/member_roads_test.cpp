// An ordinary member, signed in through the kernel's record access on the
// database front, tries every road around the permissions: indexed reads,
// ranges and sorts, binding a bot to someone else's account, writing as
// someone else, an open socket after the account is disabled or its password
// changed, and defining a table by writing to it. Each road yields nothing.
// The first test pins the engine behaviour that makes the roads exist.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/kernel_schema.hpp"
#include "kernel_test_fixture.hpp"
#include "repo_notes.hpp"
#include "run_awaitable.hpp"
#include "ws/ws_client.hpp"

namespace kavro::test {
namespace {

namespace asio = boost::asio;
using njson = nlohmann::json;

// This engine hands a record session fields guarded only by a field permission
// whenever an index answers the read or the result is sorted on an indexed
// field. The kernel keeps every secret in rows of their own because of it;
// when this test fails, the engine has changed and those splits can be
// revisited.
TEST_F(KernelTest, EngineSkipsFieldPermissionsOnIndexedReads) {
  root(R"(
    DEFINE TABLE field_probe SCHEMAFULL PERMISSIONS FOR select FULL;
    DEFINE FIELD k ON field_probe TYPE string;
    DEFINE FIELD hidden ON field_probe TYPE string PERMISSIONS FOR select NONE;
    DEFINE INDEX field_probe_k ON field_probe FIELDS k;
    CREATE field_probe:a SET k = 'a', hidden = 'kvleak-hidden-qwzmtrpx-a';
    CREATE field_probe:b SET k = 'b', hidden = 'kvleak-hidden-qwzmtrpx-b';
  )");
  const auto& me = person();
  const auto leaks = [&](std::string_view sql) {
    return as_value(me, sql).dump().find("kvleak-hidden-qwzmtrpx") != std::string::npos;
  };
  EXPECT_FALSE(leaks("SELECT * FROM field_probe;"));
  EXPECT_TRUE(leaks("SELECT * FROM field_probe WHERE k = 'a';")) << "index equality now keeps field permissions";
  EXPECT_TRUE(leaks("SELECT * FROM field_probe WHERE k > 'a';")) << "index ranges now keep field permissions";
  EXPECT_TRUE(leaks("SELECT * FROM field_probe ORDER BY k;")) << "sorted reads now keep field permissions";
  EXPECT_TRUE(leaks("SELECT hidden FROM field_probe WHERE k = 'a';")) << "named fields now keep field permissions";
  // Without an index the field permission holds: sorting on an unindexed
  // field, or filtering on the hidden one, neither shows nor betrays it.
  EXPECT_FALSE(leaks("SELECT * FROM field_probe ORDER BY hidden;"));
  EXPECT_EQ(as_value(me, "SELECT VALUE id FROM field_probe WHERE hidden = 'kvleak-hidden-qwzmtrpx-a';"),
            njson::array());

  // What a split can lean on. A computed field that reads a gated row is no
  // way out: such reads drop computed fields for every session, root
  // included. A record read through a link, in the reader's own session,
  // keeps that table's permission on every road.
  root(R"(
    DEFINE TABLE field_probe_body SCHEMAFULL PERMISSIONS FOR select NONE;
    DEFINE FIELD text ON field_probe_body TYPE string;
    DEFINE FIELD copied ON field_probe COMPUTED type::record('field_probe_body', record::id(id)).text;
    CREATE field_probe_body:a SET text = 'kvleak-hidden-qwzmtrpx-a';
  )");
  EXPECT_EQ(root_value("SELECT VALUE copied FROM field_probe:a;"), njson::array({"kvleak-hidden-qwzmtrpx-a"}));
  EXPECT_EQ(root_value("SELECT VALUE copied FROM field_probe WHERE k = 'a';"), njson::array({njson()}))
      << "indexed reads now compute fields";
  for (const auto* road :
       {"SELECT k, type::record('field_probe_body', record::id(id)).text AS t FROM field_probe;",
        "SELECT k, type::record('field_probe_body', record::id(id)).text AS t FROM field_probe WHERE k = 'a';",
        "SELECT k, type::record('field_probe_body', record::id(id)).text AS t FROM field_probe WHERE k > 'a';"}) {
    SCOPED_TRACE(road);
    EXPECT_EQ(as_value(me, road).dump().find("kvleak-hidden-qwzmtrpx"), std::string::npos);
  }
  EXPECT_EQ(
      root_value("SELECT VALUE type::record('field_probe_body', record::id(id)).text FROM field_probe WHERE k = 'a';"),
      njson::array({"kvleak-hidden-qwzmtrpx-a"}));
}

// Whether a number equal to `wanted` stands anywhere in `value`: a leaked
// length or vector shows as a number, and a text (a timestamp, an id) that
// happens to hold the same digits is no leak.
bool holds_number(const njson& value, double wanted) {
  if (value.is_number()) return value.get<double>() == wanted;
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (holds_number(item, wanted)) return true;
    }
  }
  return false;
}

// A SurrealQL literal for a value read as root, or "" when the road cannot be
// driven with it (objects, arrays, datetimes).
std::string literal(const njson& value, bool is_record) {
  if (is_record && value.is_string()) return fmt::format("<record>{}", value.dump());
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    // A datetime comes back as its ISO text; compared as text it finds nothing.
    if (text.size() >= 20 && text[4] == '-' && text[10] == 'T') return "";
    return value.dump();
  }
  if (value.is_number() || value.is_boolean()) return value.dump();
  return "";
}

// Reads every indexed field of every table the member can select from by
// equality, by range and sorted, and fails on any row or field that a plain
// select of the same table hides. Returns how many reads it tried.
int expect_indexed_reads_hide_nothing(KernelTest& t, const Principal& me) {
  const auto tables = t.root_value("INFO FOR DB;").at("tables");
  int roads = 0;
  for (const auto& [table, definition] : tables.items()) {
    const auto plain = t.as(me, fmt::format("SELECT * FROM {};", table));
    if (plain.status != 200 || !plain.body.is_array() || plain.body.back().value("status", "") != "OK") continue;
    std::map<std::string, njson> visible;
    for (const auto& row : plain.body.back()["result"]) visible[row.value("id", "")] = row;

    const auto indexes = t.root_value(fmt::format("INFO FOR TABLE {};", table)).at("indexes");
    for (const auto& [index, text] : indexes.items()) {
      const auto fields_at = text.get<std::string>().find(" FIELDS ");
      if (fields_at == std::string::npos) continue;
      auto field = text.get<std::string>().substr(fields_at + 8);
      field = field.substr(0, field.find_first_of(", "));
      const auto values =
          t.root_value(fmt::format("SELECT VALUE {{ v: {0}, r: type::is_record({0}) }} FROM {1};", field, table));
      std::vector<std::string> probes = {fmt::format("SELECT * FROM {} ORDER BY {};", table, field),
                                         fmt::format("SELECT * FROM {} ORDER BY {} DESC;", table, field)};
      for (const auto& v : values) {
        const auto lit = literal(v.value("v", njson()), v.value("r", false));
        if (lit.empty()) continue;
        probes.push_back(fmt::format("SELECT * FROM {} WHERE {} = {};", table, field, lit));
        probes.push_back(fmt::format("SELECT * FROM {} WHERE {} >= {};", table, field, lit));
      }
      for (const auto& probe : probes) {
        SCOPED_TRACE(probe);
        ++roads;
        const auto answer = t.as(me, probe);
        if (answer.status != 200 || answer.body.back().value("status", "") != "OK") continue;
        for (const auto& row : answer.body.back()["result"]) {
          const auto it = visible.find(row.value("id", ""));
          EXPECT_NE(it, visible.end()) << "a row a plain select hides: " << row.dump();
          if (it != visible.end()) {
            EXPECT_EQ(row, it->second) << "fields a plain select hides";
          }
        }
      }
    }
  }
  return roads;
}

// Every indexed field of every kernel table, read by equality, by range and
// sorted, gives the member no row and no field that a plain select of the
// same table hides.
TEST_F(KernelTest, MemberIndexedReadsRevealNothingAPlainSelectHides) {
  const auto& me = person();
  create_user({.key = "other", .email = "other@example.com", .password = "other-password", .name = "Other"});
  root(R"(
    UPDATE user:other SET root_subject = 'root-other';
    CREATE bot:helper SET name = 'Helper', key = 'helper', db_user = user:agent, created_by = user:other;
    CREATE channel:talk SET kind = 'dm', participants = [user:other, bot:helper];
    CREATE channel_message:m1 SET channel = channel:talk, author = user:other, role = 'user', body = 'private words', seq = 1;
    CREATE bot_turn:t1 SET bot = bot:helper, actor = user:other, channel = channel:talk;
    CREATE access_grant SET user = user:person, path_prefix = 'shared/', access = 'summary', enabled = true;
    CREATE view:v1 SET owner = user:other, name = 'mine', renderer = 'table', query = 'SELECT 1', visibility = 'private';
  )");
  const auto plan =
      put_note(*this, "shared/", "plan", "---\nsummary: kvleak-abstract-qwzmtrpx\n---\nkvleak-body-qwzmtrpx words\n");
  // A converted file next to it: its text, length, vector and conversion
  // record are file-level, its name and size are not.
  const auto scan = put_note(*this, "shared/", "scan", "%PDF", "pdf");
  root(fmt::format(
      "UPDATE type::record('repo_node_body', record::id({0})) SET properties.summary = 'kvleak-abstract-qwzmtrpx', "
      "embedding_body = array::repeat(0.4140625, 768);"
      "UPDATE type::record('repo_node_body', record::id({1})) SET body = 'kvleak-converted-qwzmtrpx words', "
      "body_len = 7340291, conversion = {{ state: 'ready', operation: 'kvleak-operation-qwzmtrpx' }};",
      plan, scan));
  const int roads = expect_indexed_reads_hide_nothing(*this, me);
  EXPECT_GT(roads, 60);

  // A summary grant shows the public rows on every road, and nothing of the
  // file-level values, through the row or through its link to the body row.
  const std::vector<std::string> repo_roads = {
      "SELECT * FROM repo_node;",
      "SELECT * FROM repo_node ORDER BY dir;",
      "SELECT * FROM repo_node ORDER BY body_len DESC;",
      "SELECT * FROM repo_node WHERE dir = 'shared/' AND name = 'plan' AND file_type = 'md';",
      "SELECT * FROM repo_node WHERE name = 'scan' AND file_type = 'pdf';",
      "SELECT * FROM repo_node WHERE updated_at > d'2000-01-01';",
      "SELECT * FROM repo_node WHERE searchable_name @@ 'plan';",
      "SELECT *, type::record('repo_node_body', record::id(id)).* AS copy FROM repo_node ORDER BY dir;",
      "SELECT * FROM repo_node_body ORDER BY dir;",
      "SELECT * FROM repo_node_body WHERE name = 'plan' AND file_type = 'md';",
      "SELECT * FROM repo_node_body WHERE body @@ 'words';",
  };
  for (const auto& road : repo_roads) {
    SCOPED_TRACE(road);
    const auto value = as_value(me, road);
    const auto seen = value.dump();
    // Texts by a marker no id or timestamp holds; the length and the vector by
    // their numbers, looked for among the numbers only.
    for (const char* secret : {"kvleak-abstract-qwzmtrpx", "kvleak-body-qwzmtrpx", "kvleak-converted-qwzmtrpx",
                               "kvleak-operation-qwzmtrpx"}) {
      EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in " << seen;
    }
    EXPECT_FALSE(holds_number(value, 7340291)) << "body_len in " << seen;
    EXPECT_FALSE(holds_number(value, 0.4140625)) << "embedding_body in " << seen;
  }
  EXPECT_EQ(as_value(me, "SELECT VALUE name FROM repo_node ORDER BY name;"), njson::parse(R"(["plan", "scan"])"));

  // The file grant reads them from the body row, by any road.
  root("CREATE access_grant SET user = user:person, path_prefix = 'shared/plan.md', access = 'file', enabled = true;");
  EXPECT_EQ(as_value(me,
                     "SELECT VALUE type::record('repo_node_body', record::id(id)).properties.summary FROM repo_node "
                     "WHERE name = 'plan' AND file_type = 'md';"),
            njson::parse(R"(["kvleak-abstract-qwzmtrpx"])"));
  EXPECT_EQ(as_value(me, "SELECT VALUE body FROM repo_node_body WHERE body @@ 'words';"),
            njson::parse(R"(["---\nsummary: kvleak-abstract-qwzmtrpx\n---\nkvleak-body-qwzmtrpx words\n"])"));
}

// The registry's form of the account table adds fields and an index on
// is_admin and shows every member the names of accounts: names travel on the
// public profile, and nothing else of another account is reachable.
TEST_F(KernelTest, RegistryAccountsShowNamesAndNothingElse) {
  for (const auto& statement : root_raw(kernel::KERNEL_REGISTRY_TEXTS[2])) {
    if (statement.value("status", "") == "OK") continue;
    const auto text = statement.value("result", "");
    ASSERT_NE(text.find("already exists"), std::string::npos) << text;
  }
  const auto& me = person();
  (void)admin();
  create_user({.key = "other", .email = "other@example.com", .password = "other-password", .name = "Other"});
  EXPECT_EQ(as_value(me, "SELECT VALUE name FROM user_profile WHERE user = user:other;"), njson::parse(R"(["Other"])"));
  EXPECT_EQ(as_value(me, "SELECT VALUE id FROM user;"), njson::parse(R"(["user:person"])"));
  root("UPDATE user:other SET name = 'Renamed';");
  EXPECT_EQ(as_value(me, "RETURN user_profile:other.name;"), "Renamed");
  EXPECT_GT(expect_indexed_reads_hide_nothing(*this, me), 20);
}

TEST_F(KernelTest, MemberCannotBindABotToAnotherAccount) {
  const auto& me = person();
  (void)admin();
  (void)agent();
  // Named accounts are ignored: the bot gets an agent account made for it.
  as_value(me, "CREATE bot:mine SET name = 'Mine', key = 'mine', db_user = user:admin;");
  EXPECT_EQ(root_value("RETURN bot:mine.db_user;"), "user:⟨bot-mine⟩");
  EXPECT_EQ(root_value("RETURN user:⟨bot-mine⟩.kind;"), "agent");
  EXPECT_EQ(root_value("RETURN user:admin.enabled;"), true);

  // A bot whose derived account already exists is refused: a person, an
  // agent account another bot uses, or one an administrator made for other
  // work.
  create_user({.key = "bot-taken", .email = "taken@example.com", .password = "taken-password"});
  EXPECT_NE(first_error(as(me, "CREATE bot:taken SET name = 'Taken', key = 'taken';")), "");
  create_user({.key = "bot-spare", .email = "spare@example.com", .password = "spare-password", .kind = "agent"});
  EXPECT_NE(first_error(as(me, "CREATE bot:spare SET name = 'Spare', key = 'spare';")), "");
  EXPECT_EQ(root_value("RETURN [record::exists(bot:taken), record::exists(bot:spare)];"),
            njson::parse("[false, false]"));
  root("CREATE bot:theirs SET name = 'Theirs', key = 'theirs', db_user = user:⟨bot-again⟩, created_by = user:admin;");
  create_user({.key = "bot-again", .email = "again@example.com", .password = "again-password", .kind = "agent"});
  EXPECT_NE(first_error(as(me, "CREATE bot:again SET name = 'Again', key = 'again';")), "");
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM bot WHERE db_user = user:⟨bot-again⟩);"), 1);

  // The creator of one bot can archive its account, and no other.
  as(me, "UPDATE user:agent SET enabled = false; UPDATE user:admin SET enabled = false;");
  EXPECT_EQ(root_value("RETURN [user:agent.enabled, user:admin.enabled];"), njson::parse("[true, true]"));
  as_value(me, "UPDATE user:⟨bot-mine⟩ SET enabled = false;");
  EXPECT_EQ(root_value("RETURN user:⟨bot-mine⟩.enabled;"), false);
}

TEST_F(KernelTest, MessagesAndTurnsTakeTheirIdentityFromTheSession) {
  const auto& me = person();
  create_user({.key = "other", .email = "other@example.com", .password = "other-password"});
  root(R"(
    CREATE bot:helper SET name = 'Helper', key = 'helper', db_user = user:agent, created_by = user:other;
    CREATE channel:theirs SET kind = 'dm', participants = [user:other, bot:helper];
    CREATE channel:ours SET kind = 'channel', participants = [user:person, user:other, bot:helper];
  )");
  // Outside the conversation: nothing is written.
  as(me,
     "CREATE channel_message SET channel = channel:theirs, author = user:other, role = 'user', body = 'x', seq = 1;"
     "CREATE bot_turn SET bot = bot:helper, actor = user:other, channel = channel:theirs;"
     "CREATE bot_turn SET bot = bot:helper, actor = user:other;");
  EXPECT_EQ(root_value("RETURN [count(SELECT id FROM channel_message), count(SELECT id FROM bot_turn)];"),
            njson::parse("[0, 0]"));

  // Inside it: the forged author, role, time and actor give way to the session.
  as_value(me,
           "CREATE channel_message:forged SET channel = channel:ours, author = bot:helper, role = 'system', "
           "body = 'x', seq = 1, at = d'2001-01-01T00:00:00Z';"
           "CREATE bot_turn:asked SET bot = bot:helper, actor = user:other, channel = channel:ours;");
  EXPECT_EQ(root_value("RETURN [channel_message:forged.author, channel_message:forged.role, "
                       "channel_message:forged.at > d'2020-01-01T00:00:00Z', bot_turn:asked.actor];"),
            njson::parse(R"(["user:person", "user", true, "user:person"])"));

  // The bot's own account writes as the bot; a system session as it says.
  as_value(agent(),
           "CREATE channel_message:reply SET channel = channel:ours, author = user:other, role = 'user', "
           "body = 'y', seq = 2;");
  EXPECT_EQ(root_value("RETURN [channel_message:reply.author, channel_message:reply.role];"),
            njson::parse(R"(["bot:helper", "bot"])"));
  root(
      "CREATE channel_message:sys SET channel = channel:ours, author = bot:helper, role = 'system', body = 'z', seq = "
      "3;");
  EXPECT_EQ(root_value("RETURN channel_message:sys.role;"), "system");
}

// The text of one JSON-RPC request. Built outside the coroutines: g++ 12
// cannot keep the initializer lists of a json literal in a coroutine frame.
std::string rpc_request(int id, std::string_view method, const njson& params) {
  njson request = njson::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  return request.dump();
}

njson signin_params(const TestDatabase& where, const std::string& email, const std::string& password) {
  njson vars = njson::object();
  vars["NS"] = where.ns;
  vars["DB"] = where.db;
  vars["AC"] = "user";
  vars["email"] = email;
  vars["password"] = password;
  return njson::array({vars});
}

njson query_params(const std::string& sql) { return njson::array({sql}); }

// A JSON-RPC session on the front's websocket, kept open across statements.
class RpcSocket {
 public:
  static asio::awaitable<RpcSocket> open(int port) {
    ws::WsClientOptions options;
    options.subprotocol = "json";
    const std::string url = fmt::format("ws://127.0.0.1:{}/rpc", port);
    auto client = co_await ws::WsClient::connect(url, options);
    if (!client) throw std::runtime_error("websocket: " + client.error());
    co_return RpcSocket(std::move(*client));
  }

  asio::awaitable<njson> call(std::string request) {
    auto sent = co_await ws_.write(request, true);
    if (!sent) throw std::runtime_error("send: " + sent.error());
    auto reply = co_await ws_.read();
    if (!reply) throw std::runtime_error("socket ended");
    co_return njson::parse(reply->data);
  }

 private:
  explicit RpcSocket(ws::WsClient client) : ws_(std::move(client)) {}
  ws::WsClient ws_;
};

// Each statement's status and result, as an open socket sees them.
njson statement_outcomes(const njson& answer) {
  njson out = njson::array();
  if (!answer.contains("result") || !answer["result"].is_array()) return answer;
  for (const auto& statement : answer["result"]) {
    out.push_back(njson::array({statement.value("status", ""), statement.value("result", njson())}));
  }
  return out;
}

// What an open socket signed in as `email` sees of `probe`, run before the
// root statement `change` and again after it.
asio::awaitable<std::vector<njson>> socket_story(KernelTest& t, std::string email, std::string password,
                                                 std::string probe, std::string change) {
  auto socket = co_await RpcSocket::open(db_front().port);
  std::vector<njson> seen;
  auto signed_in = co_await socket.call(rpc_request(1, "signin", signin_params(t.db(), email, password)));
  if (signed_in.contains("error")) throw std::runtime_error("signin: " + signed_in.dump());
  seen.push_back(statement_outcomes(co_await socket.call(rpc_request(2, "query", query_params(probe)))));
  t.root(change);
  seen.push_back(statement_outcomes(co_await socket.call(rpc_request(3, "query", query_params(probe)))));
  co_return seen;
}

TEST_F(KernelTest, OpenSocketStopsWhenTheAccountIsDisabledOrItsPasswordChanges) {
  put_note(*this, "shared/", "plan", "the body words\n");
  root("CREATE bot:helper SET name = 'Helper', key = 'helper', db_user = user:agent, created_by = user:admin;");
  struct Case {
    std::string name, change;
    std::string reason;  // the account access's refusal, as the socket hears it
  };
  const std::vector<Case> cases = {
      {"disabled", "UPDATE user:{k} SET enabled = false;", "This user is not enabled"},
      {"password replaced", "UPDATE user:{k} SET password_hash = crypto::argon2::generate('another-password');",
       "This session was issued before the credentials of this user changed"},
      {"must reset", "UPDATE user:{k} SET must_reset_password = true;",
       "Password reset required before accessing this account"},
      {"disabled and enabled again", "UPDATE user:{k} SET enabled = false; UPDATE user:{k} SET enabled = true;",
       "This session was issued before the credentials of this user changed"},
      // What a revoked grant does to the tokens it handed out; the account
      // itself is as it was.
      {"its sign-in ended", "UPDATE token_generation SET key_epoch = -1 WHERE subject = user:{k} RETURN NONE;",
       "The sign-in of this session has ended; sign in again"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("member{}", i);
    create_user({.key = key, .email = key + "@example.com", .password = key + "-password"});
    root(fmt::format(
        "CREATE access_grant SET user = user:{}, path_prefix = 'shared/', access = 'write', enabled = true;", key));
    root(fmt::format("CREATE channel:{0} SET kind = 'channel', participants = [user:{0}, user:admin, bot:helper];",
                     key));
    std::string change = c.change;
    for (auto at = change.find("{k}"); at != std::string::npos; at = change.find("{k}")) change.replace(at, 3, key);
    // Reads through permissions, a function open to every caller, and
    // writes through functions and tables: each one a record session reaches.
    const std::string probe = fmt::format(
        "RETURN [count(SELECT id FROM user), count(SELECT id FROM repo_node), fn::has_grant('shared/plan.md', 'file')];"
        "RETURN fn::bucket_exists(type::file('repo', 'shared/plan.md'));"
        "RETURN fn::bucket_put_text(type::file('repo', 'shared/' + <string>rand::uuid() + '.md'), 'x');"
        "CREATE channel_message SET channel = channel:{0}, body = 'hello', seq = rand::int(1, 1000000000) RETURN NONE;"
        "CREATE bot_turn SET bot = bot:helper, channel = channel:{0} RETURN NONE;",
        key);
    const auto seen = run(socket_story(*this, key + "@example.com", key + "-password", probe, change));
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[0].size(), 5u) << seen[0];
    EXPECT_EQ(seen[0][0], njson::parse(R"(["OK", [1, 1, true]])"));
    EXPECT_EQ(seen[0][1], njson::parse(R"(["OK", true])"));
    for (size_t s = 2; s < 5; ++s) EXPECT_EQ(seen[0][s][0], "OK") << seen[0][s];

    // The whole request is refused with the reason: none of its statements ran.
    ASSERT_TRUE(seen[1].contains("error")) << seen[1];
    EXPECT_EQ(seen[1]["error"].value("code", 0), -32002) << seen[1];
    EXPECT_EQ(seen[1]["error"].value("message", ""), "There was a problem with authentication: " + c.reason);
    // What the open session wrote stays what it wrote while it could act.
    const auto written =
        root_value(fmt::format("RETURN [count(SELECT id FROM channel_message WHERE channel = channel:{0}), "
                               "count(SELECT id FROM bot_turn WHERE channel = channel:{0}), "
                               "count(SELECT id FROM repo_node WHERE dir = 'shared/')];",
                               key));
    EXPECT_EQ(written[0], 1) << written;
    EXPECT_EQ(written[1], 1) << written;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(module_root() / "shared"), {}),
            static_cast<std::ptrdiff_t>(1 + cases.size()))
      << "one file of the note and one per session that could still write";
}

TEST_F(KernelTest, OwnPasswordChangeStopsOtherSessionsAndTheHashIsNowhereReadable) {
  const auto account = create_user({.key = "mover", .email = "mover@example.com", .password = "mover-password"});
  const auto first = sign_in("mover@example.com", "mover-password");
  const auto second = sign_in("mover@example.com", "mover-password");
  ASSERT_TRUE(first && second);
  const Principal one{*first, account};
  const Principal two{*second, account};
  as_value(one, "RETURN fn::change_own_password('mover-password', 'mover-new-password');");
  // Over HTTP every request authenticates again, and the old token is refused.
  EXPECT_EQ(as(two, "RETURN 1;").status, 401);
  const auto fresh = sign_in("mover@example.com", "mover-new-password");
  ASSERT_TRUE(fresh);
  const Principal three{*fresh, account};
  EXPECT_EQ(as_value(three, "RETURN fn::session_live();"), true);
  // Neither the account row nor any road to it holds the hash.
  for (const auto* sql : {"SELECT * FROM user;", "SELECT * FROM user WHERE email = 'mover@example.com';",
                          "SELECT * FROM user ORDER BY email;", "SELECT * FROM user_credential;"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(as_value(three, sql).dump().find("$argon2id$v="), std::string::npos);
  }
  EXPECT_EQ(root_value("RETURN user:mover.password_hash;"), njson());
}

// The bucket backend follows a symbolic link wherever it points; a link the
// projection recorded closes every key at or below it, for the member whose
// folder holds it as for anyone.
TEST_F(KernelTest, RecordedLinkUnderTheMembersFolderReachesNothing) {
  const auto& me = person();
  std::filesystem::create_directories(module_root() / ".kavro");
  {
    std::ofstream out(module_root() / ".kavro/secret.txt");
    out << "database password";
  }
  std::filesystem::create_symlink(module_root() / ".kavro", module_root() / "users/person/state");
  const std::string read = "RETURN fn::bucket_text(type::file('repo', 'users/person/state/secret.txt'));";
  const std::string write = "RETURN fn::bucket_put_text(type::file('repo', 'users/person/state/new.txt'), 'x');";
  // Unrecorded, the engine follows the link: this is what the record is for.
  EXPECT_EQ(as_value(me, read), "database password");

  root("CREATE repo_tree_link SET path = 'users/person/state';");
  EXPECT_NE(first_error(as(me, read)), "");
  EXPECT_NE(first_error(as(me, write)), "");
  EXPECT_FALSE(std::filesystem::exists(module_root() / ".kavro/new.txt"));
  // Keys beside the link stay reachable.
  EXPECT_TRUE(as_value(me, "RETURN fn::bucket_text(type::file('repo', 'users/person/README.md'));")
                  .get<std::string>()
                  .starts_with("# "));
  // A record session cannot record or remove links.
  as(me, "DELETE repo_tree_link; CREATE repo_tree_link SET path = 'users/admin';");
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM repo_tree_link);"), 1);
  // System sessions reach the bucket directly, and are refused there too.
  EXPECT_NE(root_raw(read)[0].value("status", ""), "OK");

  // Moving one's home onto a recorded link would carry the home's files
  // through it; the move is refused and nothing leaves the home.
  std::filesystem::create_symlink(module_root() / ".kavro", module_root() / "users/elsewhere");
  root("CREATE repo_tree_link SET path = 'users/elsewhere';");
  EXPECT_NE(first_error(as(me, "RETURN fn::user_change_home_key('elsewhere');")), "");
  EXPECT_EQ(root_value("RETURN user:person.home_key;"), "person");
  EXPECT_TRUE(std::filesystem::exists(module_root() / "users/person/README.md"));
  EXPECT_FALSE(std::filesystem::exists(module_root() / ".kavro/README.md"));
  // Nor does a new account get its home there.
  EXPECT_NE(root_raw("CREATE user:elsewhere SET email = 'elsewhere@example.com', home_key = 'elsewhere';")[0].value(
                "status", ""),
            "OK");
  EXPECT_FALSE(std::filesystem::exists(module_root() / ".kavro/README.md"));
}

TEST_F(KernelTest, MemberWritesDefineNoTable) {
  const auto& me = person();
  const auto answer = as(me, "CREATE brand_new:1 SET x = 1;");
  EXPECT_NE(first_error(answer), "");
  EXPECT_FALSE(root_value("INFO FOR DB;").at("tables").contains("brand_new"));
}

}  // namespace
}  // namespace kavro::test
