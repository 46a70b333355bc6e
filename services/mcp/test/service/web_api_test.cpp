// The /api/web endpoints and the /api/bots gate against the built kavro_mcp
// on the database front with the module template: the guide, the bearer
// gate, the strict bodies and their refusals, the bot directory's functions,
// conversations, account creation and the module API relay as members and
// administrators meet them, with tokens from the official MCP SDK's sign-in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "file_helpers.hpp"
#include "kernel_fixture.hpp"
#include "node_peer.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared against whole answer bodies, always paired with the code bot_not_found, so its wording
// and punctuation must match the service's text exactly.
constexpr std::string_view kNoSuchBot = "There is no bot of that name here: it may have been renamed or archived.";

// The refusal body, members in their fixed order.
std::string refusal(std::string_view message, std::string_view code = "bad_path") {
  // The object is joined by hand because an njson object would sort its members as code, error,
  // ok, while the tests compare the answer byte for byte. Each text goes through dump() on its
  // own, which adds the quotes and escapes. refusal("Name the bot.") gives
  // {"ok":false,"error":"Name the bot.","code":"bad_path"}.
  return R"({"ok":false,"error":)" + njson(message).dump() + R"(,"code":)" + njson(code).dump() + "}";
}

// The first line the service answers a raw request with (a HEAD answer
// announces a body it does not send, which the test client cannot read).
std::string status_line_of(int port, std::string_view request) {
  // Speaks over a plain loopback socket and reads no further than the first line end, so an
  // announced body that never comes cannot hold it up. The caller writes the complete request,
  // blank line included.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // The request has to go out in one send. When connecting or sending falls short, nothing is read
  // and the answer stays empty, which fails the callers' starts_with checks.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[512];
    // The line may arrive in several pieces, so the search runs over all the text gathered so far.
    // A carriage return ending one read and a line feed opening the next are still found together.
    // A closed connection or an error ends the loop.
    while (answer.find("\r\n") == std::string::npos) {
      const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Without a line end, find gives npos and substr returns whatever did arrive, possibly an empty
  // string.
  return answer.substr(0, answer.find("\r\n"));
}

// The service over a root module of its own (kernel schema, registry form of
// the accounts): alice administers it, bruno and carla are members.
class WebApiService : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one database, one running service and one set of
  // tokens. What a test creates stays for those after it, which is why they use names of their
  // own, such as scout, Herald and Lookout, and why some counts depend on the tests' order.
  static void SetUpTestSuite() {
    // Counts how often the suite is set up within one process, so that a repeated run gets webapi2
    // rather than meeting the rows left in webapi1.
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
    // Makes alice the one administrator among the three. The tests rely on bruno and carla staying
    // plain members for their not_permitted and 403 answers.
    test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));

    port = test::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    service = test::start_world_service(dir->path(), port, where, {});
    ASSERT_NE(service, nullptr);
    for (const auto* who : {"alice", "bruno", "carla"}) {
      const auto signed_in =
          test::run_node_peer("mcp-peer", "sdk-sign-in.mjs",
                              {origin + "/mcp", std::string(who) + "@example.org", std::string(who) + " password"});
      ASSERT_TRUE(signed_in.contains("access_token")) << signed_in.dump();
      // One token per account is fetched here and used for the rest of the suite, so it has to
      // stay valid until the last test ends.
      bearers[who] = signed_in["access_token"];
    }
  }
  static void TearDownTestSuite() {
    // The service goes first because it was started on this directory; removing the directory
    // first would take the files away from under a running process.
    service.reset();
    dir.reset();
  }

  // Sends a signed-in request below /api/web, so "/bots/list" goes to /api/web/bots/list. The name
  // has to be one that signed in during setup, since at() throws for any other. An empty
  // content_type leaves that header out altogether, and the extra headers follow the standard
  // ones.
  static test::HttpAnswer post(std::string_view who, std::string_view path, std::string body, Headers extra = {},
                               std::string content_type = "application/json") {
    Headers headers{{"authorization", "Bearer " + bearers.at(std::string(who))}};
    if (!content_type.empty()) headers.emplace_back("content-type", std::move(content_type));
    for (auto& h : extra) headers.push_back(std::move(h));
    return test::http_call(port, test::HttpCall{"POST", "/api/web" + std::string(path), headers, std::move(body)});
  }
  // Checks the 200 and the confirmed effect as well as unwrapping the result. Several tests
  // therefore wrap a call in it and drop the value, just to assert that a preparing step worked.
  static njson result_of(const test::HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto body = njson::parse(answer.body);
    EXPECT_EQ(body["effect"], "confirmed");
    return body["result"];
  }
  // Goes straight to the database and not through the service, to prepare rows or to check what a
  // request really stored. Callers take element 0 for the value of the first statement.
  static njson sql(const std::string& text) { return test::expect_ok(test::root_sql(where, text)); }

  // These are static because the setup that fills them is static, and because GoogleTest builds a
  // new fixture object for each test. Ordinary members would be empty again every time.
  static inline std::unique_ptr<test::TempDir> dir;
  static inline test::TestDatabase where;
  static inline int port = 0;
  static inline std::string origin;
  static inline std::unique_ptr<test::ServiceProcess> service;
  static inline std::map<std::string, std::string> bearers;
};

// Compares the guide read without a token with the guide read with a broken one, then walks
// through the ways a request can fail to carry a usable bearer.
TEST_F(WebApiService, TheGuideIsOpenAndFixedAndEverythingElseNeedsABearer) {
  const auto first = test::http_call(port, test::HttpCall{"GET", "/api/web", {}, ""});
  const auto second =
      test::http_call(port, test::HttpCall{"GET", "/api/web", {{"authorization", "Bearer broken"}}, ""});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.at("content-type"), "application/json");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(first.body, second.body);
  // Fixes both ends of the text, not just the parsed content: the members come in alphabetical
  // order, from accounts to surface.
  EXPECT_TRUE(first.body.starts_with(R"({"accounts":"POST /api/web/accounts/create creates one person)"));
  EXPECT_TRUE(first.body.ends_with(R"("surface":"web-api"})"));
  const auto guide = njson::parse(first.body);
  // The exact number with the first and last route pins the list. Adding an endpoint means raising
  // 24, and the module API wildcard has to remain the last entry.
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
  // Two messages are told apart. A header that yields no token at all, whether through the
  // scheme's letter case, a blank value or a byte outside printable ASCII, counts as missing. Only
  // a well-formed token that cannot be opened is invalid, and the doubled space in that row does
  // not turn it into a missing one.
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
  // The rows also show that the gate comes before routing and body checks: an unknown path gives
  // 401 and not 404, and the text/plain request to /api/bots/ask gives 401 and not a complaint
  // about its type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = test::http_call(port, test::HttpCall{c.method, c.target, c.headers, "{}"});
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.headers.at("content-type"), "application/json");
    // These endpoints send no challenge header with their 401, so a client has only the JSON body
    // to go by.
    EXPECT_FALSE(answer.headers.contains("www-authenticate"));
    EXPECT_EQ(answer.body, refusal(c.message, "unauthenticated"));
  }
  // HEAD is not the guide's GET: the gate answers (the status line is all
  // there is to read).
  EXPECT_TRUE(status_line_of(port, "HEAD /api/web HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 401 "));

  // Past the gate, a path nothing answers is not found.
  const Headers signed_in{{"authorization", "Bearer " + bearers.at("bruno")}};
  // The counterpart of the unknown path in the table above: the same kind of request gives 404
  // once the token is accepted.
  EXPECT_EQ(test::http_call(port, test::HttpCall{"POST", "/api/bots/nothing", signed_in, ""}).status, 404);
  EXPECT_EQ(test::http_call(port, test::HttpCall{"GET", "/api/web/nothing", signed_in, ""}).status, 404);
}

TEST_F(WebApiService, BodiesAreReadStrictlyAndCheckedBeforeTheModule) {
  // 64 characters is the longest name accepted. The table adds one letter to this to get the
  // refused 65, and the end of the test sends it unchanged but padded with blanks.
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
  // The start of each 422 answer. Rows that give only this prefix leave the detail after it open,
  // while rows that append to it also fix which field is blamed.
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // Wrong types and unknown, repeated or missing members give 422; broken JSON and well-typed but
  // unusable values give 400. The continuation is measured in bytes, so 43 characters of three
  // bytes are refused as 129, whereas names are measured in characters. The last two rows fix an
  // order within edit: a blank name is reported before the retired init_query.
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
    // With a sound body the module "nosuch" would earn a 404 from admission, so the 400 or 422
    // expected here proves that the body was judged first.
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(c.starts)) << answer.body;
  }
  // The type is checked before the body, which would be valid here. This refusal is plain text
  // rather than the JSON form of the others.
  const auto plain = post("carla", "/bots/list", "{}", {}, "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

  // Names pass by their trimmed length, whatever their bytes.
  for (const auto& name : {"  " + name64 + "  ", wide64}) {
    // Getting bot_not_found means that the name passed the form and was looked up. The padded name
    // is 68 characters before trimming, and the wide one is 64 characters in 192 bytes. Archiving
    // suits this because it changes nothing when no such bot exists.
    const auto answer = post("carla", "/bots/archive", njson{{"name", name}}.dump());
    EXPECT_EQ(answer.body, refusal(kNoSuchBot, "bot_not_found"));
  }
}

// A module the caller names, by the header or by the path of an app
// endpoint, that is no module name or names none is refused in the
// authorization server's shape, saying which; one that is not there names
// what was asked for and how a module is named.
TEST_F(WebApiService, AdmissionRefusalsKeepTheAuthorizationServersShape) {
  // The ending shared by the two 404 rows. It repeats the name that was asked for, so it has to
  // change with the "nosuch" used in them.
  const std::string missing =
      ": no module is named `nosuch`: a key names one of the root module's child modules, and a module further down "
      "is named by its id";
  struct Case {
    std::string_view name;
    std::string method, target, module;
    int status;
    njson body;
  };
  // A name that breaks the naming form is a 400, a well-formed name that matches nothing is a 404.
  // The last row sends no module header at all and takes the name from the path, yet expects the
  // same body as the header row.
  const std::vector<Case> cases = {
      {"not a module name",
       "POST",
       "/api/web/bots/list",
       "Not A Module!",
       400,
       {{"error", "invalid_module_target"}, {"error_description", "MCP module target header is invalid"}}},
      {"no such module",
       "POST",
       "/api/web/bots/list",
       "nosuch",
       404,
       {{"error", "module_binding_failed"},
        {"error_description", "MCP module binding failed for this request" + missing}}},
      {"no such module in the path",
       "GET",
       "/api/app/nosuch/info",
       "",
       404,
       {{"error", "module_binding_failed"},
        {"error_description", "MCP module binding failed for this request" + missing}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers{{"authorization", "Bearer " + bearers.at("bruno")}, {"content-type", "application/json"}};
    // The header is left out when the row names no module, because sending it empty would be a
    // different request from not sending it.
    if (!c.module.empty()) headers.emplace_back("kavro-module", c.module);
    const auto answer = test::http_call(port, test::HttpCall{c.method, c.target, headers, "{}"});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Parsing with exceptions turned off makes a body that is not JSON a discarded value, so the
    // comparison fails and prints the body instead of throwing. Comparing parsed values also
    // leaves the order of the members open, unlike the checks built on refusal().
    EXPECT_EQ(njson::parse(answer.body, nullptr, false), c.body) << answer.body;
  }
}

// Follows one bot through its whole life, each step starting from the state the step before left.
// Moving or removing a rename, archive or restore breaks the expectations that follow it.
TEST_F(WebApiService, MembersCreateListReadRenameArchiveAndRestoreBots) {
  // The name is stored trimmed, so " scout " becomes "scout", and null for readme and summary is
  // accepted as if they had not been given.
  const auto made = result_of(post("bruno", "/bots/create", R"({"name":" scout ","readme":null,"summary":null})"));
  EXPECT_EQ(made["name"], "scout");
  EXPECT_EQ(made["key"], "scout");
  EXPECT_EQ(made["created_by"], "user:bruno");
  EXPECT_EQ(made["db_user"], "user:`bot-scout`");
  EXPECT_EQ(made["archived"], false);
  // The db_user in the answer is a real account row, of the kind agent. Its id needs backticks
  // because a hyphen is not allowed in a plain identifier.
  EXPECT_EQ(sql("SELECT VALUE [kind, enabled] FROM ONLY user:`bot-scout`;")[0], njson::parse(R"(["agent",true])"));

  // One bot per name, trimmed or not, and the refusal says what to do;
  // instructions are the folder's file.
  EXPECT_EQ(post("carla", "/bots/create", R"({"name":"scout"})").body,
            refusal("A bot by that name already exists: choose another name.", "bot_name_taken"));
  // A readme with text in it is refused where null was accepted above. The count of one bot in the
  // listing below also shows that no "Helper" was left behind.
  EXPECT_EQ(post("carla", "/bots/create", R"({"name":"Helper","readme":"be kind"})").body,
            refusal("The request was refused."));

  const auto page = result_of(post("carla", "/bots/list", "{}"));
  // The exact count holds because Herald and Lookout are created by tests further down. A test
  // placed before this one that leaves a bot behind would break it, and the empty listing after
  // archiving too.
  ASSERT_EQ(page["bots"].size(), 1U) << page.dump();
  EXPECT_EQ(page["bots"][0]["name"], "scout");
  // The name is trimmed for the lookup as well, and a limit of 0 and a legacy member are accepted.
  // Nobody has talked to the bot yet, so its turns are an empty array rather than null or absent.
  const auto read = result_of(post("carla", "/bots/read", R"({"name":"  scout  ","limit":0,"legacy":true})"));
  EXPECT_EQ(read["key"], "scout");
  EXPECT_EQ(read["turns"], njson::array());

  // Only the creator (or an administrator) changes the bot.
  EXPECT_EQ(post("carla", "/bots/edit", R"({"name":"scout","new_name":"spy"})").body,
            refusal("You can chat with this bot, but only its creator or an administrator changes its name or "
                    "instructions.",
                    "not_permitted"));
  EXPECT_EQ(post("carla", "/bots/archive", R"({"name":"scout"})").body,
            refusal("Only this bot's creator or an administrator may archive it.", "not_permitted"));
  // The bot is not archived at this point, so carla hears that and not that she lacks the right.
  // Once it is archived, the same request from her is answered with not_permitted.
  EXPECT_EQ(
      post("carla", "/bots/restore", R"({"name":"scout"})").body,
      refusal("There is no archived bot of that name: it may have been restored or renamed.", "bot_not_archived"));
  // Reads the row itself to make sure the refused requests left the bot unarchived.
  EXPECT_EQ(sql("SELECT VALUE archived FROM ONLY bot WHERE name = 'scout' LIMIT 1;")[0], false);

  EXPECT_EQ(result_of(post("bruno", "/bots/edit", R"({"name":"scout","new_name":" pathfinder "})"))["name"],
            "pathfinder");
  // Renaming a bot to the name it already has must succeed: the bot itself does not count as
  // another holder of that name.
  EXPECT_EQ(post("bruno", "/bots/edit", R"({"name":"pathfinder","new_name":"pathfinder"})").status, 200);
  EXPECT_EQ(result_of(post("alice", "/bots/edit", R"({"name":"pathfinder","new_name":"scout"})"))["name"], "scout");

  // Archiving takes the bot's agent account out of use with it.
  EXPECT_EQ(result_of(post("bruno", "/bots/archive", R"({"name":" scout"})"))["archived"], true);
  EXPECT_EQ(sql("SELECT VALUE enabled FROM ONLY user:`bot-scout`;")[0], false);
  // Archived bots are left out unless include_archived asks for them, so the same bot goes missing
  // here and appears in the next listing. That call also shows null for after and limit taken like
  // an absent member.
  EXPECT_EQ(result_of(post("carla", "/bots/list", "{}"))["bots"], njson::array());
  EXPECT_EQ(
      result_of(post("carla", "/bots/list", R"({"include_archived":true,"after":null,"limit":null})"))["bots"].size(),
      1U);
  // Edit and archive give the same refusal for an archived bot, even to its creator, so the way
  // back is to restore it first.
  const auto archived = refusal("This bot is archived: restore it first.", "bot_archived");
  EXPECT_EQ(post("bruno", "/bots/edit", R"({"name":"scout","new_name":"spy"})").body, archived);
  EXPECT_EQ(post("bruno", "/bots/archive", R"({"name":"scout"})").body, archived);
  // Restoring is for the creator too.
  EXPECT_EQ(post("carla", "/bots/restore", R"({"name":"scout"})").body,
            refusal("Only this bot's creator or an administrator may restore it.", "not_permitted"));
  EXPECT_EQ(result_of(post("bruno", "/bots/restore", R"({"name":"scout"})"))["archived"], false);
  EXPECT_EQ(sql("SELECT VALUE enabled FROM ONLY user:`bot-scout`;")[0], true);

  // An administrator may archive any bot.
  EXPECT_EQ(result_of(post("alice", "/bots/archive", R"({"name":"scout"})"))["archived"], true);
  // An archived bot keeps its name: nobody else takes it meanwhile.
  EXPECT_EQ(post("carla", "/bots/create", R"({"name":"scout"})").body,
            refusal("A bot by that name already exists: choose another name.", "bot_name_taken"));
  EXPECT_EQ(result_of(post("alice", "/bots/restore", R"({"name":"scout"})"))["archived"], false);
  EXPECT_EQ(post("bruno", "/bots/archive", R"({"name":"nobody"})").body, refusal(kNoSuchBot, "bot_not_found"));
}

TEST_F(WebApiService, TheOutcomeOfATurnIsReadByThoseWhoMaySeeIt) {
  // The bot has to exist before the rows below can refer to it. The wrapper is used only for its
  // check that the creation succeeded.
  result_of(post("bruno", "/bots/create", R"({"name":"Herald"})"));
  // The turn and its reply are written directly, so the test needs no bot that really answers. All
  // statements go in one call because $bot and $channel last only for that request. The
  // conversation holds bruno and the bot but not carla, on which the refusal at the end rests.
  sql("LET $bot = (SELECT VALUE id FROM ONLY bot WHERE name = 'Herald' LIMIT 1);"
      "LET $channel = (CREATE ONLY channel SET kind = 'dm', name = '', participants = [user:bruno, $bot] "
      "RETURN VALUE id);"
      "CREATE channel_message:r1 SET channel = $channel, author = $bot, role = 'bot', body = 'on my way', seq = 2;"
      "CREATE bot_turn:t1 SET bot = $bot, actor = user:bruno, channel = $channel, status = 'open', "
      "reply = channel_message:r1;");
  // A record id may arrive bare or in backticks; both spellings have to find the same turn, and
  // the answer gives the bare one each time.
  for (const auto* turn : {"bot_turn:t1", "bot_turn:`t1`"}) {
    SCOPED_TRACE(turn);
    const auto outcome = result_of(post("bruno", "/bots/outcome", njson{{"turn", turn}}.dump()));
    EXPECT_EQ(outcome["turn"], "bot_turn:t1");
    EXPECT_EQ(outcome["bot"], "Herald");
    EXPECT_EQ(outcome["status"], "open");
    // The reply text is already readable while the turn is open, so a caller has to go by done and
    // not by the presence of a body.
    EXPECT_EQ(outcome["done"], false);
    EXPECT_EQ(outcome["body"], "on my way");
  }
  // Someone who may not see the turn learns nothing of it.
  EXPECT_EQ(post("carla", "/bots/outcome", R"({"turn":"bot_turn:t1"})").body, refusal("The request was refused."));
  // A turn that does not exist gets the very answer carla got for one she may not see, so the
  // refusal does not reveal which of the two it is.
  EXPECT_EQ(post("bruno", "/bots/outcome", R"({"turn":"bot_turn:none"})").body, refusal("The request was refused."));
}

// Opens a channel with a bot, then uses it together with a large set of direct conversations to
// check paging, history and the read position.
TEST_F(WebApiService, ConversationsOpenPageAndMarkWhatWasSeen) {
  result_of(post("bruno", "/bots/create", R"({"name":"Lookout"})"));
  // The cast to a string is needed because the id is used twice as text: in the JSON of the open
  // request and spliced into the statements that create the other conversations.
  const std::string bot = sql("SELECT VALUE <string>id FROM ONLY bot WHERE name = 'Lookout' LIMIT 1;")[0];
  // The inner braces around bot make a list of one participant. Bruno does not name himself, yet
  // the later requests treat him as a member of the channel.
  const auto opened =
      result_of(post("bruno", "/conversations/open",
                     njson{{"kind", "channel"}, {"participants", {bot}}, {"name", "watch"}, {"create", true}}.dump()));
  const std::string channel = opened["id"];
  EXPECT_TRUE(channel.starts_with("channel:")) << opened.dump();
  EXPECT_EQ(result_of(post("bruno", "/conversations/name", njson{{"channel", channel}, {"name", ""}}.dump()))["name"],
            "");
  // Someone outside the conversation is told so, in the module's own words.
  EXPECT_EQ(post("carla", "/conversations/history", njson{{"channel", channel}}.dump()).body,
            refusal("This conversation is not available to your account."));

  // Enough conversations for pages, each with bruno in it.
  for (int i = 0; i < 104; ++i) {
    // Numbering from 1000 keeps the ids equally long, c1000 to c1103, so their order as text is
    // also their numeric order. With the channel opened above, bruno has at least 105
    // conversations, more than the largest page.
    sql("CREATE channel:c" + std::to_string(1000 + i) + " SET kind = 'dm', name = '', participants = [user:bruno, " +
        bot + "];");
  }
  // A limit above 100 is lowered to 100 rather than refused.
  const auto capped = result_of(post("bruno", "/conversations/list", R"({"limit":1000})"));
  ASSERT_EQ(capped.size(), 100U);
  std::vector<std::string> ids;
  // Zero and negative limits are raised to 1, so a page is never empty merely because of the limit
  // that was asked for.
  for (int limit : {0, -5}) {
    EXPECT_EQ(result_of(post("bruno", "/conversations/list", njson{{"limit", limit}}.dump())).size(), 1U);
  }
  njson after = nullptr;
  for (;;) {
    const auto page = result_of(post("bruno", "/conversations/list", njson{{"limit", 30}, {"after", after}}.dump()));
    for (const auto& row : page) ids.push_back(row["id"]);
    // A short page is the last one: 105 conversations come as 30, 30, 30 and 15. Were the total a
    // multiple of 30, one more request would return an empty page and end the loop here just the
    // same.
    if (page.size() < 30) break;
    after = page.back()["id"];
  }
  // Every conversation bruno takes part in, once and in id order.
  EXPECT_EQ(ids.size(), sql("RETURN count(SELECT id FROM channel WHERE kind IN ['dm', 'channel'] AND user:bruno IN "
                            "participants);")[0]
                            .get<std::size_t>());
  EXPECT_GE(ids.size(), 105U);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // This search sees only equal neighbours, so it rules out repeats only together with the sorted
  // check just above.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (const auto& row : result_of(post("carla", "/conversations/list", "{}"))) EXPECT_NE(row["id"], channel);

  // History: newest first, paged back by seq, only people's and bots' messages.
  for (int seq = 1; seq <= 7; ++seq) {
    // The fourth message gets the role system and is the one that history has to leave out.
    sql("CREATE channel_message SET channel = " + channel + ", author = user:bruno, role = '" +
        (seq == 4 ? "system" : "user") + "', body = 'm" + std::to_string(seq) + "', seq = " + std::to_string(seq) +
        ";");
  }
  std::vector<int> seqs;
  njson before = nullptr;
  for (;;) {
    const auto page = result_of(
        post("bruno", "/conversations/history", njson{{"channel", channel}, {"limit", 2}, {"before", before}}.dump()));
    for (const auto& row : page) {
      seqs.push_back(row["seq"]);
      EXPECT_EQ(row["author"], "user:bruno");
    }
    // With a limit of 2 the pages are 7 and 6, 5 and 3, 2 and 1, then an empty one that ends the
    // loop. The system message has to be dropped before the limit is applied: dropped afterwards,
    // the second page would hold only 5 and the loop would stop early.
    if (page.size() < 2) break;
    before = page.back()["seq"];
  }
  EXPECT_EQ(seqs, (std::vector<int>{7, 6, 5, 3, 2, 1}));

  // Seen: a message of this conversation moves the read position; one of
  // another conversation is refused.
  const std::string fifth =
      sql("SELECT VALUE <string>id FROM ONLY channel_message WHERE seq = 5 AND channel = " + channel + " LIMIT 1;")[0];
  // The answer gives the position as the message's seq, not its id; the message was sent in by id
  // and looked up as the one with seq 5.
  EXPECT_EQ(
      result_of(post("bruno", "/conversations/seen", njson{{"channel", channel}, {"message", fifth}}.dump()))["seq"],
      5);
  // The message exists, and bruno takes part in channel:c1000 as well. The refusal can therefore
  // only come from the message not belonging to the conversation named in the request.
  sql("CREATE channel_message:elsewhere SET channel = channel:c1000, author = user:bruno, role = 'user', body = 'x', "
      "seq = 1;");
  EXPECT_EQ(
      post("bruno", "/conversations/seen", njson{{"channel", channel}, {"message", "channel_message:elsewhere"}}.dump())
          .body,
      refusal("Message is unavailable."));
}

TEST_F(WebApiService, ConversationBodiesAreCheckedBeforeTheModule) {
  // The longest name in characters, though it takes 160 bytes. It is accepted at the end of the
  // test, while 81 plain letters are refused, so characters are what counts.
  std::string wide80;  // 80 characters of two bytes each
  for (int i = 0; i < 80; ++i) wide80 += "\xC3\xA9";
  // One hundred quoted ids joined by commas, the first without a comma before it. The table
  // appends "bot:x" to go one over the limit.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += std::string(i == 0 ? "" : ",") + "\"user:u" + std::to_string(i) + "\"";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string_view name;
    std::string path;
    std::string body;
    int status;
    std::string starts;
  };
  const std::string participants = refusal("Choose the conversation participants.");
  const std::string shorter = refusal("Choose a shorter conversation name.");
  // Inside the raw strings \t and \n are JSON escapes that the service decodes into real control
  // characters. The ordinary literals are split after their last byte because a C++ hex escape
  // takes in every hex digit that follows, so a letter a or b directly after it would become part
  // of the escape. An empty after is refused, although the paging test starts from a null one.
  const std::vector<Case> cases = {
      {"no participants", "/conversations/open", R"({"participants":[]})", 400, participants},
      {"101 participants", "/conversations/open", R"({"participants":[)" + hundred + R"(,"bot:x"]})", 400,
       participants},
      {"empty key", "/conversations/open", R"({"participants":["user:"]})", 400, participants},
      {"table with a letter more", "/conversations/open", R"({"participants":["users:a"]})", 400, participants},
      {"table in capitals", "/conversations/open", R"({"participants":["User:a"]})", 400, participants},
      {"blank in key", "/conversations/open", R"({"participants":["user:a b"]})", 400, participants},
      {"angle bracket left open", "/conversations/open",
       "{\"participants\":[\"user:\xE2\x9F\xA8"
       "a\"]}",
       400, participants},
      {"201 key characters", "/conversations/open", R"({"participants":["user:)" + std::string(201, 'a') + R"("]})",
       400, participants},
      {"as a channel", "/conversations/open", R"({"participants":["bot:a"],"as":"channel:x"})", 400, participants},
      {"81 letters", "/conversations/open", R"({"participants":["bot:a"],"name":")" + std::string(81, 'a') + R"("})",
       400, shorter},
      {"tab in name", "/conversations/open", R"({"participants":["bot:a"],"name":"a\tb"})", 400, shorter},
      {"next line in name", "/conversations/open",
       "{\"participants\":[\"bot:a\"],\"name\":\"a\xC2\x85"
       "b\"}",
       400, shorter},
      {"number participant", "/conversations/open", R"({"participants":[1]})", 422, shape},
      {"text create", "/conversations/open", R"({"participants":["bot:a"],"create":"yes"})", 422, shape},
      {"unknown member", "/conversations/open", R"({"participants":["bot:a"],"topic":null})", 422, shape},
      {"rename a bot", "/conversations/name", R"({"channel":"bot:a","name":"x"})", 400,
       refusal("Name the conversation.")},
      {"rename with newline", "/conversations/name", R"({"channel":"channel:a","name":"a\nb"})", 400,
       refusal("Name the conversation.")},
      {"after a bot", "/conversations/list", R"({"after":"bot:a"})", 400,
       refusal("Name the continuation conversation.")},
      {"after nothing", "/conversations/list", R"({"after":"channel:"})", 400,
       refusal("Name the continuation conversation.")},
      {"after empty", "/conversations/list", R"({"after":""})", 400, refusal("Name the continuation conversation.")},
      {"text limit", "/conversations/list", R"({"limit":"5"})", 422, shape},
      {"history of a message", "/conversations/history", R"({"channel":"channel_message:a"})", 400,
       refusal("Name the conversation.")},
      {"history without channel", "/conversations/history", R"({"limit":5})", 422, shape},
      {"fractional before", "/conversations/history", R"({"channel":"channel:a","before":1.5})", 422, shape},
      {"seen with a channel as message", "/conversations/seen", R"({"channel":"channel:a","message":"channel:b"})", 400,
       refusal("Name the conversation and the message.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As with the bot bodies, the module "nosuch" makes sure that these answers come from the form
    // checks and not from a module.
    const auto answer = post("carla", c.path, c.body, {{"kavro-module", "nosuch"}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(c.starts)) << answer.body;
  }
  // What passes the form reaches the module's functions.
  EXPECT_EQ(
      post("carla", "/conversations/open", R"({"participants":["user:`bruno`"],"name":")" + wide80 + R"("})").status,
      200);
  // As the database writes an id that begins with a digit.
  EXPECT_EQ(post("carla", "/conversations/open",
                 "{\"participants\":[\"user:\xE2\x9F\xA8"
                 "bruno\xE2\x9F\xA9\"]}")
                .status,
            200);
  // An empty name is a valid rename, so this passes the form and is refused further on. A channel
  // that does not exist gets the same words as one the caller is outside of.
  EXPECT_EQ(post("carla", "/conversations/name", R"({"channel":"channel:nothing","name":""})").body,
            refusal("This conversation is not available to your account."));
}

TEST_F(WebApiService, AnAdministratorCreatesAPersonWithATemporaryPassword) {
  const auto first = post("alice", "/accounts/create", R"({"name":" Ada ","email":" Ada@Example.org\t"})");
  const auto made = result_of(first);
  const std::string password = made["temporary_password"];
  // The temporary password is exactly 36 characters, and the search on the next line proves that
  // each of them is a lower-case hex digit.
  EXPECT_EQ(password.size(), 36U);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(made["must_reset_password"], true);
  // Checked on the raw text because a parsed value would not show the order: effect comes before
  // result, and id is the first member inside it.
  EXPECT_TRUE(first.body.starts_with(R"({"effect":"confirmed","result":{"id":"user:)")) << first.body;
  const std::string id = made["id"];
  EXPECT_EQ(sql("SELECT VALUE [name, email, kind, is_admin, enabled, must_reset_password] FROM ONLY " + id + ";")[0],
            njson::parse(R"(["Ada","ada@example.org","person",false,true,true])"));

  const auto second =
      result_of(post("alice", "/accounts/create", R"({"name":"Grace","email":"grace@example.org","is_admin":true})"));
  EXPECT_NE(second["temporary_password"], password);
  EXPECT_EQ(sql("SELECT VALUE is_admin FROM ONLY " + second["id"].get<std::string>() + ";")[0], true);

  // Two people of one display name each get a home: the second one the next
  // free key, whichever spelling of the name gives it.
  const auto home_of = [&](std::string_view body) {
    const auto made = result_of(post("alice", "/accounts/create", std::string(body)));
    // When no id came back, the result itself is returned as text, so the comparison fails and
    // shows what was answered instead of throwing on the missing member.
    if (!made.contains("id")) return njson(made.dump());
    return sql("SELECT VALUE home_key FROM ONLY " + made["id"].get<std::string>() + ";")[0];
  };
  // The key is the name in lower case with ". " folded into one hyphen, which gives a-example. The
  // third name is spelled differently but leads to the same key, so it gets -3 although nobody
  // else has that name.
  EXPECT_EQ(home_of(R"({"name":"A. Example","email":"a.example@example.org"})"), "a-example");
  EXPECT_EQ(home_of(R"({"name":"A. Example","email":"other.example@example.org"})"), "a-example-2");
  EXPECT_EQ(home_of(R"({"name":"a-example","email":"third.example@example.org"})"), "a-example-3");

  // The database decides: a member may not create (the engine answers
  // with no row rather than an error), and is told what right it takes; an
  // email is taken once, and the refusal says so as `kavro user-add` does.
  const auto before = sql("RETURN count(SELECT id FROM user);")[0];
  // The refusal is a 403 with the reason in words, even though the database itself reports no
  // error, so the service has to turn the missing row into this answer.
  const auto by_member = post("bruno", "/accounts/create", R"({"name":"Eve","email":"eve@example.org"})");
  EXPECT_EQ(by_member.status, 403);
  EXPECT_EQ(by_member.body,
            refusal("Only an administrator of this module creates its accounts. Ask one of its administrators to "
                    "create this account, or to make you an administrator here.",
                    "not_permitted"));
  EXPECT_EQ(post("alice", "/accounts/create", R"({"name":"Ada again","email":" ADA@example.org"})").body,
            refusal("An account with the address ada@example.org exists already.", "email_taken"));
  // The same number of accounts as before shows that neither refused request left a row behind.
  EXPECT_EQ(sql("RETURN count(SELECT id FROM user);")[0], before);

  // The passwords are answered once and nowhere else.
  const auto log = service->output();
  // The output is read after both creations, so it covers the time in which the two passwords were
  // answered.
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(second["temporary_password"].get<std::string>()), std::string::npos);
}

// The web road gives the home key `kavro user-add` gives: past the home a
// deleted account left on disk, whose files stay as they were, and from the
// address when the name has no letters to make a key of.
TEST_F(WebApiService, APersonGetsTheHomeKeyEveryRoadGives) {
  // Creates the person through the web and returns the home key the database stored. A refused
  // creation returns the answer's body instead, so that the comparison shows why it failed.
  const auto home_of = [&](const std::string& name, const std::string& email) {
    const auto answer = post("alice", "/accounts/create", njson{{"name", name}, {"email", email}}.dump());
    if (answer.status != 200) return njson(answer.body);
    const auto made = result_of(answer);
    return sql("SELECT VALUE home_key FROM ONLY " + made["id"].get<std::string>() + ";")[0];
  };
  const auto root = dir->path();
  ASSERT_EQ(home_of("Otto", "otto@example.org"), "otto");
  // Only the row is removed; the folder users/otto stays. No account holds the key any more, so
  // the otto-2 expected below can only come from looking at the disk as well.
  sql("DELETE user WHERE email = 'otto@example.org';");
  ASSERT_TRUE(std::filesystem::is_regular_file(root / "users/otto/README.md"));
  // Read before the second creation, so that the later comparison can tell whether the folder left
  // behind was written to.
  const auto left = test::read_file(root / "users/otto/README.md");
  EXPECT_EQ(home_of("Otto", "otto.again@example.org"), "otto-2");
  EXPECT_EQ(test::read_file(root / "users/otto/README.md"), left);
  // The new person's address in the new folder shows that the README belongs to the second account
  // and is not a copy of the first.
  EXPECT_NE(test::read_file(root / "users/otto-2/README.md").find("otto.again@example.org"), std::string::npos);

  struct Case {
    const char* name;
    const char* email;
    const char* home;
  };
  // None of these names leaves anything to build a key from, so the part of the address before the
  // at sign takes over, cleaned the same way: star.gazer becomes star-gazer.
  for (const Case c :
       {Case{"\u2605", "star.gazer@example.org", "star-gazer"}, Case{"\u2026", "dots@example.org", "dots"},
        Case{"---", "dash@example.org", "dash"}, Case{"\u0640", "tatweel@example.org", "tatweel"}}) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(home_of(c.name, c.email), c.home);
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "users" / c.home / "README.md"));
  }
}

// A form value escaped as a browser sends it.
std::string form_escaped(std::string_view text) {
  std::string out;
  // The unsigned type matters twice: isalnum is undefined for negative values, and the hex format
  // needs a byte from 0 to 255. An at sign comes out as %40, a space as %20, and a character of
  // several bytes as one escape per byte.
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The database writes an id that is no plain identifier quoted: a digit-led
// one as "user:⟨0abc⟩" in an answer but bare in a cast, a hyphenated one in
// backticks in a cast. Whatever spelling the account's stored origin link
// carries (the account road's, or one an older row holds), the person who
// replaces the temporary password on the sign-in page is admitted to the
// module afterwards.
TEST_F(WebApiService, PeopleWithAnyIdAreAdmittedAfterReplacingTheirTemporaryPassword) {
  // Registers a client without a secret. Nothing has to listen at the redirect address, because
  // the test looks only at the 302 and does not follow it. The sign-in form has to repeat exactly
  // this address.
  const auto registered = test::http_call(
      port, test::HttpCall{"POST",
                           "/register",
                           {{"content-type", "application/json"}},
                           R"({"token_endpoint_auth_method":"none","redirect_uris":["http://127.0.0.1:7/cb"]})"});
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string client = njson::parse(registered.body)["client_id"];
  // The sign-in page's password change, then a fresh sign-in with the new password.
  const auto replace_and_sign_in = [&](const std::string& email, const std::string& temporary) {
    // One form carries the authorization request, the temporary password and the new one twice.
    // Client id, address, email and temporary password are escaped since they come from variables
    // or hold reserved characters such as the at sign, which would otherwise be misread in a form
    // body.
    std::string form = "response_type=code&client_id=" + form_escaped(client) +
                       "&redirect_uri=" + form_escaped("http://127.0.0.1:7/cb") +
                       "&state=st&code_challenge=qYEBWxplieYVJxImLliwInSpUDiVUAlIUUPLBwM9CMU"
                       "&code_challenge_method=S256&email=" +
                       form_escaped(email) + "&password=" + form_escaped(temporary) +
                       "&reset_password=1&new_password=replaced-1&confirm_password=replaced-1";
    const auto changed = test::http_call(
        port, test::HttpCall{"POST", "/authorize", {{"content-type", "application/x-www-form-urlencoded"}}, form});
    EXPECT_EQ(changed.status, 302) << changed.body;
    // The code returned by the first request is not redeemed. A separate sign-in with the new
    // password shows instead that the change was stored, and it supplies the token.
    const auto signed_in = test::run_node_peer("mcp-peer", "sdk-sign-in.mjs", {origin + "/mcp", email, "replaced-1"});
    EXPECT_TRUE(signed_in.contains("access_token")) << signed_in.dump();
    // A failed sign-in yields an empty token, so the admission check afterwards fails with a 401
    // and the remaining cases still run.
    return signed_in.value("access_token", std::string());
  };
  // Builds its own request because post() knows only the three accounts from setup. Listing bots
  // serves as the probe, as it changes nothing and answers 200 only to someone the module admits.
  const auto admitted = [&](const std::string& bearer) {
    return test::http_call(port,
                           test::HttpCall{"POST",
                                          "/api/web/bots/list",
                                          {{"authorization", "Bearer " + bearer}, {"content-type", "application/json"}},
                                          "{}"});
  };

  struct Case {
    std::string id;
    std::string stored_link;
  };
  // Pairs an id with the spelling its origin link is stored in: bare, in backticks or in angle
  // brackets. Both the digit-led and the hyphenated ids appear in two spellings, so admission may
  // not depend on one exact text.
  const std::vector<Case> cases = {
      {"0digitled", "user:0digitled"},  // a cast of the id
      {"7x9q",
       "user:\xE2\x9F\xA8"
       "7x9q\xE2\x9F\xA9"},           // the id as an answer writes it
      {"hy-phen", "user:`hy-phen`"},  // a cast of the id
      {"hy-phen-two", "user:\xE2\x9F\xA8hy-phen-two\xE2\x9F\xA9"},
      {"plainid", "user:plainid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string email = c.id + "@spellings.example.org";
    // The row is created directly because the account endpoint does not let a caller choose the id
    // or the stored link. type::record takes the id as plain text, so it needs no quoting here.
    // The hash is made from the same temporary password that the form sends below.
    sql("CREATE type::record('user', '" + c.id + "') SET name = '" + c.id + "', email = '" + email +
        "', password_hash = crypto::argon2::generate('temporary-1'), is_admin = false, enabled = true, "
        "must_reset_password = true, home_module = module:root, root_subject = '" +
        c.stored_link + "', module_incarnation = module:root.incarnation;");
    const auto answer = admitted(replace_and_sign_in(email, "temporary-1"));
    EXPECT_EQ(answer.status, 200) << answer.body << "\nid as answered: "
                                  << sql("RETURN type::record('user', '" + c.id + "').id;")[0].dump();
  }

  // The account road: the database picks the id and the account's own event
  // stores the link.
  const auto made = result_of(post("alice", "/accounts/create", R"({"name":"Nina","email":"nina@example.org"})"));
  const std::string id = made["id"];
  // Fetched only for the failure message, which then shows the id and the link side by side, the
  // pair whose spellings have to be matched.
  const auto stored = sql("SELECT VALUE [id, root_subject] FROM ONLY " + id + ";")[0];
  const auto answer = admitted(replace_and_sign_in("nina@example.org", made["temporary_password"]));
  EXPECT_EQ(answer.status, 200) << answer.body << "\nanswered id, stored link: " << stored.dump();
}

TEST_F(WebApiService, AccountBodiesAreCheckedBeforeTheModule) {
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string refused = refusal("Name the person and use their email.");
  // 188 letters and the 12 bytes of "@example.org" make 200, the longest email accepted. The table
  // puts one letter in front to reach 201.
  const std::string email200 = std::string(188, 'a') + "@example.org";  // 200 bytes
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string starts;
  };
  // The email needs exactly one at sign with something on either side and no blank or control
  // character in it, the no-break space included. Blanks around a name are trimmed, but a tab or
  // line feed inside is refused. is_admin may be left out but not null, unlike the optional
  // members of a bot.
  const std::vector<Case> cases = {
      {"is_admin null", R"({"name":"A","email":"a@b","is_admin":null})", 422, shape},
      {"is_admin text", R"({"name":"A","email":"a@b","is_admin":"yes"})", 422, shape},
      {"name null", R"({"name":null,"email":"a@b"})", 422, shape},
      {"no email", R"({"name":"A"})", 422, shape},
      {"blank name", R"({"name":" \t ","email":"a@b"})", 400, refused},
      {"line feed in name", R"({"name":"A\nB","email":"a@b"})", 400, refused},
      {"tab inside name", R"({"name":"A\tB","email":"a@b"})", 400, refused},
      {"81 characters", R"({"name":")" + std::string(81, 'n') + R"(","email":"a@b"})", 400, refused},
      {"no at sign", R"({"name":"A","email":"ab"})", 400, refused},
      {"two at signs", R"({"name":"A","email":"a@b@c"})", 400, refused},
      {"nothing before", R"({"name":"A","email":"@b"})", 400, refused},
      {"nothing after", R"({"name":"A","email":"a@"})", 400, refused},
      {"space inside", R"({"name":"A","email":"a b@c"})", 400, refused},
      {"no-break space inside",
       "{\"name\":\"A\",\"email\":\"a\xC2\xA0"
       "b@c\"}",
       400, refused},
      {"control inside", R"({"name":"A","email":"a\u0001b@c"})", 400, refused},
      {"201 bytes", R"({"name":"A","email":"b)" + email200 + R"("})", 400, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post("alice", "/accounts/create", c.body, {{"kavro-module", "nosuch"}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(c.starts)) << answer.body;
  }
  // 80 characters and 200 bytes pass the form and reach the admission.
  const auto passing =
      post("alice", "/accounts/create", njson{{"name", std::string(80, 'n')}, {"email", email200}}.dump(),
           {{"kavro-module", "nosuch"}});
  // An error_description belongs to the admission answers and does not occur in refusal(), so its
  // presence shows that the form let the body through. The module "nosuch" keeps an account from
  // being created.
  EXPECT_NE(passing.status, 200);
  EXPECT_TRUE(njson::parse(passing.body).contains("error_description")) << passing.body;
}

TEST_F(WebApiService, TheRelayInvokesModuleApisUnderThePackAudience) {
  // Each route isolates one relay behaviour: query passing, an inner failure, a body that is
  // itself JSON text, an echo, a status that cannot be sent, and two routes under a pack's prefix.
  // The double braces are a block whose RETURN gives the answer object.
  sql(R"(DEFINE API OVERWRITE "/ping" FOR get THEN { RETURN { status: 200, body: { pong: true, query: $request.query } }; };)"
      R"(DEFINE API OVERWRITE "/down" FOR any THEN { RETURN { status: 503, body: "the inner failure" }; };)"
      R"(DEFINE API OVERWRITE "/made" FOR post THEN { RETURN { status: 201, body: '{"made":1}' }; };)"
      R"(DEFINE API OVERWRITE "/echo" FOR post THEN { RETURN { status: 200, body: $request.body }; };)"
      R"(DEFINE API OVERWRITE "/odd" FOR get THEN { RETURN { status: 99 }; };)"
      R"(DEFINE API OVERWRITE "/acme/orders" FOR get THEN { RETURN { status: 200, body: "orders" }; };)"
      R"(DEFINE API OVERWRITE "/acme/list" FOR get THEN { RETURN { status: 200, body: "list" }; };)");
  // One installed pack: its list is for members, its orders for administrators.
  test::write_file(dir->path() / ".kavro/packs/shop.json",
                   R"({"id":"shop","name":"shop","declared_prefix":"acme","bound_prefix":"acme","repository":"",)"
                   R"("source_ref":"","commit":"","version":"1.0.0","installed_at":"","objects":[],"depends":[],)"
                   R"("web":null,"touches":{},"rewritten":false,"audience_override":[]})");
  test::write_file(dir->path() / "system/packs/shop/pack.json", "{}");
  // Assigns an audience to each path under the acme prefix. The same text is written back after
  // the broken version further down, so the two copies have to stay alike.
  test::write_file(
      dir->path() / "system/packs/shop/audience.json",
      R"({"apis":[{"path":"/acme/orders","audience":"admin"},{"path":"/acme/list","audience":"member"}]})");

  // Calls the relay without adding a module header. The content type is sent only with a body, so
  // the GET and DELETE calls go out without one. No capture is needed because port and the tokens
  // are static members.
  const auto call = [](std::string_view who, std::string method, std::string target, std::string body = "") {
    Headers headers{{"authorization", "Bearer " + bearers.at(std::string(who))}};
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return test::http_call(port,
                           test::HttpCall{std::move(method), "/api/web/module-api" + target, headers, std::move(body)});
  };
  // Three things happen on the way in: the slash at the end is dropped so that /ping matches, the
  // last of two equal names wins, giving x the value 2, and %C3%A9 is decoded to é.
  const auto ping = call("bruno", "GET", "/ping/?x=1&x=2&y=%C3%A9");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"body":{"pong":true,"query":{"x":"2","y":"é"}},"effect":"confirmed","status":200})");
  const auto made = call("bruno", "POST", "/made", "{}");
  EXPECT_EQ(made.status, 201);
  // The route returned its body as a string of JSON text, and the relay passes on the parsed
  // object. The plain word "list" below is not JSON and stays a string. The inner status becomes
  // the HTTP status too.
  EXPECT_EQ(made.body, R"({"body":{"made":1},"effect":"confirmed","status":201})");
  EXPECT_EQ(call("bruno", "POST", "/echo", R"({"b": [1, 2]})").body,
            R"({"body":{"b":[1,2]},"effect":"confirmed","status":200})");
  const auto down = call("bruno", "DELETE", "/down");
  EXPECT_EQ(down.status, 503);
  // The status 503 is passed through, but the route's own text is replaced by a general message,
  // so the words "the inner failure" do not reach the caller. The effect is still confirmed.
  EXPECT_EQ(down.body, R"({"body":{"error":"The module API failed."},"effect":"confirmed","status":503})");
  // The engine answers for what the module does not declare, and for an
  // answer it cannot send (a status of 99).
  const auto absent = call("bruno", "GET", "/nothing-declared");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.body, R"({"body":"Not found","effect":"confirmed","status":404})");
  // Only the status is checked here; the text of this answer is left open.
  EXPECT_EQ(call("bruno", "GET", "/odd").status, 500);

  EXPECT_EQ(call("bruno", "GET", "/acme/list").body, R"({"body":"list","effect":"confirmed","status":200})");
  const auto forbidden = call("bruno", "GET", "/acme/orders");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, refusal("An administrator has to call this module API.", "forbidden"));
  EXPECT_EQ(call("alice", "GET", "/acme/orders").body, R"({"body":"orders","effect":"confirmed","status":200})");
  // A pack whose audiences cannot be read is no open door, not even for
  // administrators.
  test::write_file(dir->path() / "system/packs/shop/audience.json", "{\"apis\":[");
  // Alice is refused a route that is open even to members, because without a readable audience
  // file nothing under the pack's prefix can be decided.
  EXPECT_EQ(call("alice", "GET", "/acme/list").body, refusal("The module API is unavailable."));
  // The broken file affects only the pack's own prefix: a route outside it still answers.
  EXPECT_EQ(call("bruno", "GET", "/ping").status, 200);
  test::write_file(
      dir->path() / "system/packs/shop/audience.json",
      R"({"apis":[{"path":"/acme/orders","audience":"admin"},{"path":"/acme/list","audience":"member"}]})");

  // Builds n0=v&n1=v and so on up to n19=v, the most that is accepted. The refused row adds n0
  // once more, so it is the pairs that are counted and not the distinct names.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += (i ? "&n" : "n") + std::to_string(i) + "=v";
  // Ten pairs of 199 or 200 bytes and their nine separators: 2000 bytes.
  std::string query2000;
  for (int i = 0; i < 10; ++i)
    query2000 += (i ? "&n" : "n") + std::to_string(i) + "=" + std::string(i ? 196 : 197, 'v');
  EXPECT_EQ(query2000.size(), 2000U);
  struct Case {
    std::string_view name;
    std::string method, target, body;
    bool admitted;  // past the form checks, to a module that knows the caller
    int status;
    std::string want;  // the refusal, when the form refuses
  };
  // The path is judged after decoding, so %20 counts as a space, and the slashes at its ends are
  // not part of its length: 200 letters between two slashes pass and get the engine's 404. The
  // oversized body is 262143 letters and two quotes, 262145 bytes, one more than 256 KiB. %FF
  // alone is not valid UTF-8.
  const std::vector<Case> cases = {
      {"options", "OPTIONS", "/ping", "", false, 400, refusal("Use GET, POST, PUT, PATCH, or DELETE.")},
      {"empty segment", "GET", "/a//b", "", false, 400, refusal("Name a module API path.")},
      {"dot segment", "GET", "/a/./b", "", false, 400, refusal("Name a module API path.")},
      {"dot-dot segment", "GET", "/a/../b", "", false, 400, refusal("Name a module API path.")},
      {"a space", "GET", "/a%20b", "", false, 400, refusal("Name a module API path.")},
      {"201 bytes", "GET", "/" + std::string(201, 'p'), "", false, 400, refusal("Name a module API path.")},
      {"200 bytes", "GET", "/" + std::string(200, 'p') + "/", "", true, 404, ""},
      {"21 names", "GET", "/ping?" + twenty + "&n0=again", "", false, 400, refusal("The query string is not usable.")},
      {"20 names", "GET", "/ping?" + twenty, "", true, 200, ""},
      {"a name of 81 bytes", "GET", "/ping?" + std::string(81, 'n') + "=v", "", false, 400,
       refusal("The query string is not usable.")},
      {"an empty name", "GET", "/ping?=v", "", false, 400, refusal("The query string is not usable.")},
      {"an undecodable value", "GET", "/ping?x=%FF", "", false, 400, refusal("The query string is not usable.")},
      {"a control character", "GET", "/ping?x=%01", "", false, 400, refusal("The query string is not usable.")},
      {"2000 bytes", "GET", "/ping?" + query2000, "", true, 200, ""},
      {"2001 bytes", "GET", "/ping?" + query2000 + "v", "", false, 400, refusal("The query string is too large.")},
      {"blank body", "POST", "/echo", " ", false, 400, refusal("The module API body must be JSON.")},
      {"body over 256 KiB", "POST", "/echo", "\"" + std::string(262143, 'b') + "\"", false, 400,
       refusal("The module API body is too large.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers{{"authorization", "Bearer " + bearers.at("bruno")}};
    // Rows the form should refuse also name a module that does not exist, so a form refusal proves
    // that the check runs before the module is bound. Admitted rows leave the header out and reach
    // the real routes.
    if (!c.admitted) headers.emplace_back("kavro-module", "nosuch");
    if (!c.body.empty()) headers.emplace_back("content-type", "application/json");
    const auto answer =
        test::http_call(port, test::HttpCall{c.method, "/api/web/module-api" + c.target, headers, c.body});
    // The body is cut to 200 bytes in the message, so that a failure in a row with a very large
    // body does not flood the test log.
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 200);
    // Admitted rows leave want empty, and for them the status alone is checked.
    if (!c.want.empty()) {
      EXPECT_EQ(answer.body, c.want);
    }
  }
  // HEAD passes the gate and is refused by the relay (only the status line
  // can be read).
  EXPECT_TRUE(
      status_line_of(port, "HEAD /api/web/module-api/ping HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " +
                               bearers.at("bruno") + "\r\nconnection: close\r\n\r\n")
          .starts_with("HTTP/1.1 400 "));
}

// Without a web app origin the connection list still answers, with why no
// callback address can be formed.
TEST_F(WebApiService, TheConnectionListWithoutAnOriginSaysSo) {
  const auto listed = post("alice", "/bots/mcp/list", "{}");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Parsed here rather than through result_of, because redirect_error stands beside result in the
  // answer and would be lost by unwrapping. The list itself is still a success, with an empty
  // array of connections.
  const auto body = njson::parse(listed.body);
  EXPECT_EQ(body["redirect_error"], "The Web App origin is not configured.");
  EXPECT_FALSE(body.contains("redirect_prefix"));
  EXPECT_EQ(body["result"]["connections"], njson::array());
  // Nor can a sign-in begin or finish, before anything is contacted.
  const std::string refusal = R"({"ok":false,"error":"The Web App origin is not configured.","code":"bad_path"})";
  // The name refusal is a local string in this test and hides the function of the same name, so
  // the expected text is written out in full. It equals what the function would build with its
  // default code.
  EXPECT_EQ(post("alice", "/bots/mcp/oauth/begin", R"({"name":"docs","url":"https://docs.example/mcp"})").body,
            refusal);
  // No sign-in was ever begun for "docs", yet the answer speaks of the origin: that check comes
  // ahead of looking for a pending sign-in.
  EXPECT_EQ(
      post("alice", "/bots/mcp/oauth/finish", R"({"name":"docs","callback_url":"https://a.example/cb?code=c"})").body,
      refusal);
}

}  // namespace
}  // namespace kavro::oauth_sse
