// The /api/web bot endpoints and the /api/bots gate against the built
// kavro_mcp on the database front with the module template: the guide, the
// bearer gate, the strict bodies and their refusals, and the bot directory's
// functions as members and administrators meet them, with tokens from the
// official MCP SDK's sign-in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "node_peer.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The refusal body, members in their fixed order.
std::string refusal(std::string_view message, std::string_view code = "bad_path") {
  // The object is put together by hand because njson sorts its members by name, which would place
  // code before error and ok. The two strings still go through dump, so quotes and control
  // characters in them are escaped as JSON requires.
  return R"({"ok":false,"error":)" + njson(message).dump() + R"(,"code":)" + njson(code).dump() + "}";
}

// The first line the service answers a raw request with (a HEAD answer
// announces a body it does not send, which the test client cannot read).
std::string status_line_of(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // The request has to leave in a single send. If connecting or sending falls short, the answer
  // stays empty and the caller's comparison of the status line fails.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[512];
    // One read may bring less than a line, so reading goes on until a line end has arrived, the
    // peer closes or an error occurs.
    while (answer.find("\r\n") == std::string::npos) {
      const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Without a line end, find gives npos and substr returns all that was read.
  return answer.substr(0, answer.find("\r\n"));
}

// The service over a root module of its own (kernel schema, registry form of
// the accounts): alice administers it, bruno and carla are members.
class WebApiService : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one service and one database, and what a test
  // creates stays there for those after it. The accounts must exist before the service starts and
  // the sign-ins follow.
  static void SetUpTestSuite() {
    // The counter gives a repeated run within the same process a database of its own: webapi1,
    // then webapi2.
    static int suites = 0;
    dir = std::make_unique<test::TempDir>();
    where = test::TestDatabase{"root", "webapi" + std::to_string(++suites)};
    test::define_strict_database(where);
    test::load_kernel(where, dir->path());
    test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
    // Every account first: the registry's form of the table, which the
    // admission puts on, wants fields a bare account lacks.
    for (const auto* who : {"alice", "bruno", "carla"}) {
      test::add_account(where, who, std::string(who) + "@example.org", std::string(who) + " password");
    }
    for (const auto* who : {"alice", "bruno", "carla"}) test::admit_root_account(where, who);
    test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));

    // The port is picked first because the service's environment, its public origin and the
    // sign-in address below must all agree on it.
    port = test::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    auto env = test::service_env(dir->path(), port, where);
    env["KAVRO_PUBLIC_ORIGIN"] = origin;
    env["MCP_OAUTH_CLIENT_ID"] = test::kAuthClient;
    service = std::make_unique<test::ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env,
                                                     dir->path().string());
    // Start-up is recognised by this log text, so a change to the service's wording has to be made
    // here too. A failed assertion leaves the setup at once, and no sign-in is tried against a
    // service that is not up.
    ASSERT_TRUE(service->wait_for("KAVRO MCP OAuth SSE server started")) << service->output();
    for (const auto* who : {"alice", "bruno", "carla"}) {
      // The address and password repeat the pattern given to add_account above; the two places
      // have to change together.
      const auto signed_in =
          test::run_node_peer("mcp-peer", "sdk-sign-in.mjs",
                              {origin + "/mcp", std::string(who) + "@example.org", std::string(who) + " password"});
      ASSERT_TRUE(signed_in.contains("access_token")) << signed_in.dump();
      // The token is kept under the account's short name, which is the key post() looks up.
      bearers[who] = signed_in["access_token"];
    }
  }
  static void TearDownTestSuite() {
    // The service ends before the directory its environment was built from is removed.
    service.reset();
    dir.reset();
  }

  // The path is relative to /api/web. An account that did not sign in makes at() throw, an empty
  // content type sends no such header, and extra headers come after the standard ones.
  static test::HttpAnswer post(std::string_view who, std::string_view path, std::string body, Headers extra = {},
                               std::string content_type = "application/json") {
    Headers headers{{"authorization", "Bearer " + bearers.at(std::string(who))}};
    if (!content_type.empty()) headers.emplace_back("content-type", std::move(content_type));
    for (auto& h : extra) headers.push_back(std::move(h));
    return test::http_call(port, test::HttpCall{"POST", "/api/web" + std::string(path), headers, std::move(body)});
  }
  // For calls that must succeed: a refusal fails on its status here. The status check is not
  // fatal, so parsing goes on, and a body that is not JSON then throws.
  static njson result_of(const test::HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto body = njson::parse(answer.body);
    EXPECT_EQ(body["effect"], "confirmed");
    return body["result"];
  }
  // Goes straight to the database as root, past the service, so a test can compare what was stored
  // with what the API answered. Callers take element 0 as the result of their single statement.
  static njson sql(const std::string& text) { return test::expect_ok(test::root_sql(where, text)); }

  // Static because the test framework builds a new fixture object for each test, while the setup
  // fills these only once.
  static inline std::unique_ptr<test::TempDir> dir;
  static inline test::TestDatabase where;
  static inline int port = 0;
  static inline std::string origin;
  static inline std::unique_ptr<test::ServiceProcess> service;
  static inline std::map<std::string, std::string> bearers;
};

TEST_F(WebApiService, TheGuideIsOpenAndFixedAndEverythingElseNeedsABearer) {
  const auto first = test::http_call(port, test::HttpCall{"GET", "/api/web", {}, ""});
  // A bearer that would be refused elsewhere changes nothing here: the guide answers with the same
  // bytes.
  const auto second =
      test::http_call(port, test::HttpCall{"GET", "/api/web", {{"authorization", "Bearer broken"}}, ""});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.at("content-type"), "application/json");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(first.body, second.body);
  // The start and end are compared as raw text because parsing would lose the order of the
  // members.
  EXPECT_TRUE(first.body.starts_with(R"({"accounts":"POST /api/web/accounts/create creates one person)"));
  EXPECT_TRUE(first.body.ends_with(R"("surface":"web-api"})"));
  const auto guide = njson::parse(first.body);
  // The count and the two end entries are fixed, so adding a route to the guide means changing
  // this number.
  EXPECT_EQ(guide["routes"].size(), 24U);
  EXPECT_EQ(guide["routes"].front(), "GET /api/web");
  EXPECT_EQ(guide["routes"].back(), "ANY /api/web/module-api/<path>");
  EXPECT_TRUE(first.body.find(R"("authentication":{"authorize":"GET /authorize",)") != std::string::npos);

  struct Case {
    std::string_view name;
    std::string method;
    std::string target;
    Headers headers;
    std::string_view message;
  };
  // A header that yields no usable token is "missing"; a token that can be read but not opened is
  // "invalid", even with two spaces before it. The unknown path gets 401 and not 404, and the
  // plain text request gets 401 and not 415, which shows that the gate runs before routing and
  // content type checks.
  const std::vector<Case> cases = {
      {"no header", "POST", "/api/web/bots/list", {}, "missing bearer token"},
      {"lower-case scheme", "POST", "/api/web/bots/list", {{"authorization", "bearer abc"}}, "missing bearer token"},
      {"scheme word alone", "POST", "/api/web/bots/list", {{"authorization", "Bearer"}}, "missing bearer token"},
      {"blank token", "POST", "/api/web/bots/list", {{"authorization", "Bearer    "}}, "missing bearer token"},
      {"byte above 0x7E",
       "POST",
       "/api/web/bots/list",
       {{"authorization", "Bearer caf\xC3\xA9"}},
       "missing bearer token"},
      {"token that does not open",
       "POST",
       "/api/web/bots/list",
       {{"authorization", "Bearer  kavro-at.nothing"}},
       "invalid bearer token"},
      {"unknown web path", "GET", "/api/web/nothing-here", {}, "missing bearer token"},
      {"bots ask", "POST", "/api/bots/ask", {{"content-type", "text/plain"}}, "missing bearer token"},
      {"bots approve", "POST", "/api/bots/approve", {}, "missing bearer token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = test::http_call(port, test::HttpCall{c.method, c.target, c.headers, "{}"});
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.headers.at("content-type"), "application/json");
    // The refusal carries no bearer challenge header, only the JSON body.
    EXPECT_FALSE(answer.headers.contains("www-authenticate"));
    EXPECT_EQ(answer.body, refusal(c.message, "unauthenticated"));
  }
  // HEAD is not the guide's GET: the gate answers (the status line is all
  // there is to read).
  EXPECT_TRUE(status_line_of(port, "HEAD /api/web HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 401 "));

  // Past the gate, a path nothing answers is not found.
  const Headers signed_in{{"authorization", "Bearer " + bearers.at("bruno")}};
  EXPECT_EQ(test::http_call(port, test::HttpCall{"POST", "/api/bots/nothing", signed_in, ""}).status, 404);
  EXPECT_EQ(test::http_call(port, test::HttpCall{"GET", "/api/web/nothing", signed_in, ""}).status, 404);
}

TEST_F(WebApiService, BodiesAreReadStrictlyAndCheckedBeforeTheModule) {
  const std::string name64(64, 'x');
  std::string wide64;  // 64 characters of three bytes each
  for (int i = 0; i < 64; ++i) wide64 += "\xE2\x82\xAC";
  struct Case {
    std::string_view name;
    std::string path;
    std::string body;
    int status;
    std::string starts;  // the answer's first bytes
  };
  // Text that is not JSON gives 400, while JSON that does not fit the body's type gives 422 with
  // this plain-text prefix. Values that fit but break a rule give 400 with the JSON refusal. Rows
  // that hold the prefix alone leave the detail after it open.
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // The continuation is limited in bytes: 43 characters of three bytes make 129 and are refused.
  // Names are limited in characters: name64 plus "y" makes 65. An unknown member is refused even
  // when null, as in the archive row with "why". In the last row both members are bad, and the
  // name is the one reported.
  const std::vector<Case> cases = {
      {"fraction limit", "/bots/list", R"({"limit":2.5})", 422, shape},
      {"repeated member", "/bots/list", R"({"limit":1,"limit":2})", 422, shape + "duplicate field `limit`"},
      {"unknown member", "/bots/list", R"({"limit":1,"colour":"red"})", 422, shape + "colour: unknown field `colour`"},
      {"not an object", "/bots/list", R"([1])", 422, shape},
      {"malformed", "/bots/list", R"({"limit":)", 400, "Failed to parse the request body as JSON"},
      {"after of 129 bytes", "/bots/list", R"({"after":")" + std::string(129, 'a') + R"("})", 400,
       refusal("The continuation is not a bot key.")},
      {"after of 43 three-byte characters", "/bots/list", R"({"after":")" + wide64.substr(0, 129) + R"("})", 400,
       refusal("The continuation is not a bot key.")},
      {"read without name", "/bots/read", R"({"limit":3})", 422, shape + "missing field `name`"},
      {"read with null name", "/bots/read", R"({"name":null})", 422, shape},
      {"read blank name", "/bots/read", R"({"name":"  "})", 400, refusal("Name the bot.")},
      {"read 65 characters", "/bots/read", R"({"name":")" + name64 + R"(y"})", 400, refusal("Name the bot.")},
      {"outcome of a bot", "/bots/outcome", R"({"turn":"bot:abc"})", 400, refusal("Name the reply turn.")},
      {"outcome empty key", "/bots/outcome", R"({"turn":"bot_turn:"})", 400, refusal("Name the reply turn.")},
      {"outcome dotted key", "/bots/outcome", R"({"turn":"bot_turn:a.b"})", 400, refusal("Name the reply turn.")},
      {"outcome 201 characters", "/bots/outcome", R"({"turn":"bot_turn:)" + std::string(201, 'k') + R"("})", 400,
       refusal("Name the reply turn.")},
      {"archive blank", "/bots/archive", R"({"name":" \t "})", 400, refusal("Name the bot.")},
      {"archive second member", "/bots/archive", R"({"name":"a","why":null})", 422, shape},
      {"restore without name", "/bots/restore", R"({})", 422, shape + "missing field `name`"},
      {"create with init_query", "/bots/create", R"({"name":"a","init_query":""})", 422, shape},
      {"edit empty new name", "/bots/edit", R"({"name":"a","new_name":""})", 400, refusal("Name the bot.")},
      {"edit init_query", "/bots/edit", R"({"name":"a","init_query":""})", 400,
       refusal("directory scope setting is retired; check one directory with RETURN "
               "fn::repo_node_scope_changes(dir, NONE)")},
      {"edit blank name before init_query", "/bots/edit", R"({"name":"","init_query":"x"})", 400,
       refusal("Name the bot.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A module that does not exist is never reached: the body decides first.
    const auto answer = post("carla", c.path, c.body, {{"kavro-module", "nosuch"}});
    // The body is streamed into the failure message because a wrong status alone would not tell
    // which check answered.
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(c.starts)) << answer.body;
  }
  // The list endpoint takes this same body as JSON, so the content type alone causes the refusal.
  const auto plain = post("carla", "/bots/list", "{}", {}, "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

  // Names pass by their trimmed length, whatever their bytes.
  for (const auto& name : {"  " + name64 + "  ", wide64}) {
    // No bot has either name, so "no bot by that name" shows that the name passed the length check
    // and reached the module; a name that failed it would get "Name the bot." instead. The padded
    // name is 68 characters before trimming and 64 after, the other is 192 bytes long.
    const auto answer = post("carla", "/bots/archive", njson{{"name", name}}.dump());
    EXPECT_EQ(answer.body, refusal("no bot by that name"));
  }
}

TEST_F(WebApiService, AdmissionRefusalsKeepTheAuthorizationServersShape) {
  struct Case {
    std::string_view name;
    std::string module;
    int status;
    std::string_view error;
  };
  // A status of 0 and an empty error mean that the row does not fix them; the call must then only
  // fail, and in the right shape.
  const std::vector<Case> cases = {
      {"not a module name", "Not A Module!", 400, "invalid_module_target"},
      {"no such module", "nosuch", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post("bruno", "/bots/list", "{}", {{"kavro-module", c.module}});
    if (c.status != 0) {
      EXPECT_EQ(answer.status, c.status);
    }
    EXPECT_NE(answer.status, 200);
    const auto body = njson::parse(answer.body);
    // The two shapes are told apart by their members: error_description belongs to the
    // authorization server's form, ok to the web API's own refusals.
    EXPECT_TRUE(body.contains("error_description")) << answer.body;
    EXPECT_FALSE(body.contains("ok")) << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error);
    }
  }
}

TEST_F(WebApiService, MembersCreateListReadRenameArchiveAndRestoreBots) {
  // The steps from here on build on one another: the same bot is created, renamed, archived and
  // restored, so taking one out changes what later ones meet. The padded name comes back trimmed,
  // and the null members are accepted as not given.
  const auto made = result_of(post("bruno", "/bots/create", R"({"name":" scout ","readme":null,"summary":null})"));
  EXPECT_EQ(made["name"], "scout");
  EXPECT_EQ(made["key"], "scout");
  EXPECT_EQ(made["created_by"], "user:bruno");
  EXPECT_EQ(made["db_user"], "user:`bot-scout`");
  EXPECT_EQ(made["archived"], false);
  // Creating the bot also created its account, of kind agent and enabled. It is read from the
  // database itself because the answer above only names it.
  EXPECT_EQ(sql("SELECT VALUE [kind, enabled] FROM ONLY user:`bot-scout`;")[0], njson::parse(R"(["agent",true])"));

  // One bot per name, trimmed or not; instructions are the folder's file.
  EXPECT_EQ(post("carla", "/bots/create", R"({"name":"scout"})").body, refusal("The request was refused."));
  EXPECT_EQ(post("carla", "/bots/create", R"({"name":"Helper","readme":"be kind"})").body,
            refusal("The request was refused."));

  const auto page = result_of(post("carla", "/bots/list", "{}"));
  // Exactly one bot shows that neither refused create left a record behind. It also means that no
  // test running earlier on this database may leave a bot that is not archived.
  ASSERT_EQ(page["bots"].size(), 1U) << page.dump();
  EXPECT_EQ(page["bots"][0]["name"], "scout");
  // A limit of 0 and the legacy flag are both accepted, and a bot nobody has talked to has an
  // empty list of turns, not a missing one.
  const auto read = result_of(post("carla", "/bots/read", R"({"name":"  scout  ","limit":0,"legacy":true})"));
  EXPECT_EQ(read["key"], "scout");
  EXPECT_EQ(read["turns"], njson::array());

  // Only the creator (or an administrator) changes the bot.
  EXPECT_EQ(post("carla", "/bots/edit", R"({"name":"scout","new_name":"spy"})").body,
            refusal("you can chat with this bot, but you are not authorized to change its name or instructions"));
  EXPECT_EQ(post("carla", "/bots/archive", R"({"name":"scout"})").body,
            refusal("only the creator or an admin may archive this bot"));
  // The reason for this refusal is not among the texts shown to callers, so the general one takes
  // its place.
  EXPECT_EQ(post("carla", "/bots/restore", R"({"name":"scout"})").body, refusal("The request was refused."));
  // The stored record confirms that the refused calls changed nothing.
  EXPECT_EQ(sql("SELECT VALUE archived FROM ONLY bot WHERE name = 'scout' LIMIT 1;")[0], false);

  // The new name is trimmed just as it is on create.
  EXPECT_EQ(result_of(post("bruno", "/bots/edit", R"({"name":"scout","new_name":" pathfinder "})"))["name"],
            "pathfinder");
  // Alice did not create the bot, so this passes through her administrator right. It also gives
  // the bot back the name that the steps below use.
  EXPECT_EQ(result_of(post("alice", "/bots/edit", R"({"name":"pathfinder","new_name":"scout"})"))["name"], "scout");

  // Archiving takes the bot's agent account out of use with it.
  EXPECT_EQ(result_of(post("bruno", "/bots/archive", R"({"name":" scout"})"))["archived"], true);
  EXPECT_EQ(sql("SELECT VALUE enabled FROM ONLY user:`bot-scout`;")[0], false);
  // Archived bots are left out of the list unless include_archived asks for them, as the next call
  // does; its null members fall back to the defaults.
  EXPECT_EQ(result_of(post("carla", "/bots/list", "{}"))["bots"], njson::array());
  EXPECT_EQ(
      result_of(post("carla", "/bots/list", R"({"include_archived":true,"after":null,"limit":null})"))["bots"].size(),
      1U);
  // The creator is refused too while the bot is archived, and archiving a second time is an error,
  // not a silent success.
  EXPECT_EQ(post("bruno", "/bots/edit", R"({"name":"scout","new_name":"spy"})").body, refusal("bot is archived"));
  EXPECT_EQ(post("bruno", "/bots/archive", R"({"name":"scout"})").body, refusal("bot is archived"));
  // Restoring is for the creator too (its refusal is not one the web API shows).
  EXPECT_EQ(post("carla", "/bots/restore", R"({"name":"scout"})").body, refusal("The request was refused."));
  EXPECT_EQ(result_of(post("bruno", "/bots/restore", R"({"name":"scout"})"))["archived"], false);
  // Restoring enables the same account again, undoing what archiving did to it.
  EXPECT_EQ(sql("SELECT VALUE enabled FROM ONLY user:`bot-scout`;")[0], true);

  // An administrator may archive any bot.
  EXPECT_EQ(result_of(post("alice", "/bots/archive", R"({"name":"scout"})"))["archived"], true);
  EXPECT_EQ(result_of(post("alice", "/bots/restore", R"({"name":"scout"})"))["archived"], false);
  // The name is well formed but unknown, so the refusal comes from the module and not from the
  // body check.
  EXPECT_EQ(post("bruno", "/bots/archive", R"({"name":"nobody"})").body, refusal("no bot by that name"));
}

TEST_F(WebApiService, TheOutcomeOfATurnIsReadByThoseWhoMaySeeIt) {
  // The return value is dropped; the call is wrapped for the checks result_of makes on the answer.
  result_of(post("bruno", "/bots/create", R"({"name":"Herald"})"));
  // The conversation is written straight into the database, so no bot has to run to produce a
  // reply. Everything goes in one call because the later statements use $bot and $channel. The
  // turn stays open but already points at its reply message, and bruno is both its actor and a
  // participant of the channel.
  sql("LET $bot = (SELECT VALUE id FROM ONLY bot WHERE name = 'Herald' LIMIT 1);"
      "LET $channel = (CREATE ONLY channel SET kind = 'dm', name = '', participants = [user:bruno, $bot] "
      "RETURN VALUE id);"
      "CREATE channel_message:r1 SET channel = $channel, author = $bot, role = 'bot', body = 'on my way', seq = 2;"
      "CREATE bot_turn:t1 SET bot = $bot, actor = user:bruno, channel = $channel, status = 'open', "
      "reply = channel_message:r1;");
  // Both spellings name the same record, and the answer gives the plain one for either.
  for (const auto* turn : {"bot_turn:t1", "bot_turn:`t1`"}) {
    SCOPED_TRACE(turn);
    const auto outcome = result_of(post("bruno", "/bots/outcome", njson{{"turn", turn}}.dump()));
    EXPECT_EQ(outcome["turn"], "bot_turn:t1");
    EXPECT_EQ(outcome["bot"], "Herald");
    EXPECT_EQ(outcome["status"], "open");
    // An open turn is not done, yet the text of its reply can already be read.
    EXPECT_EQ(outcome["done"], false);
    EXPECT_EQ(outcome["body"], "on my way");
  }
  // Someone who may not see the turn learns nothing of it.
  EXPECT_EQ(post("carla", "/bots/outcome", R"({"turn":"bot_turn:t1"})").body, refusal("The request was refused."));
  // A turn that does not exist gets the same refusal as one the caller may not see, so the answer
  // does not reveal which of the two it is.
  EXPECT_EQ(post("bruno", "/bots/outcome", R"({"turn":"bot_turn:none"})").body, refusal("The request was refused."));
}

// Without a web app origin the connection list still answers, with why no
// callback address can be formed.
TEST_F(WebApiService, TheConnectionListWithoutAnOriginSaysSo) {
  // The setup adds only the public origin and the client id to the service's environment, and that
  // public origin does not count as the Web App's, as the expected error shows.
  const auto listed = post("alice", "/bots/mcp/list", "{}");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The whole body is parsed here because redirect_error stands beside result, and result_of would
  // return only the latter.
  const auto body = njson::parse(listed.body);
  EXPECT_EQ(body["redirect_error"], "The Web App origin is not configured.");
  // The prefix is left out altogether, not sent empty, when it cannot be formed.
  EXPECT_FALSE(body.contains("redirect_prefix"));
  // The list itself is still delivered, empty because no test here adds a connection.
  EXPECT_EQ(body["result"]["connections"], njson::array());
}

}  // namespace
}  // namespace kavro::oauth_sse
