// The relay of the sign-in and MCP paths, through the kavro-place program,
// to an upstream on 127.0.0.1 (node's HTTP server) that echoes what reached
// it, answers /authorize with a redirect and streams two events a second
// apart from /mcp.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deployment/local_target.hpp"
#include "deployment/proven_placement.hpp"
#include "place_client.hpp"
#include "release_fixture.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;
using testing::curl;
using testing::wait_listening;

// The console lines are read by the tests. "listening <port>" tells SetUp which port the system
// picked for listen(0), "request METHOD url length" shows what reached the upstream, and "sending
// two" marks the moment before the second event. The redirect matches /up/authorize exactly or
// with a query, so /up/authorize/sign-out falls through to the 201 echo. The body is echoed as
// latin1, one character per byte, so JSON can carry whatever bytes arrived.
constexpr std::string_view kUpstream = R"js(
import http from 'node:http';
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    console.log(`request ${req.method} ${req.url} ${body.length}`);
    if (req.url === '/up/authorize' || req.url.startsWith('/up/authorize?')) {
      res.writeHead(302, { location: 'https://signin.test/login?next=%2F', 'cache-control': 'no-store' });
      res.end();
      return;
    }
    if (req.url === '/up/mcp' && req.method === 'GET') {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write('data: one\n\n');
      setTimeout(() => {
        console.log('sending two');
        res.end('data: two\n\n');
      }, 1000);
      return;
    }
    const echo = JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body: body.toString('latin1') });
    res.writeHead(201, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(echo),
                         connection: 'keep-alive', 'x-upstream': 'yes' });
    res.end(echo);
  });
});
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
)js";

// gtest builds a new fixture object for each test, so a test may stop its upstream without
// touching the others. The setup order is fixed by what each step needs: the release is on disk
// before the server starts, and the upstream reports its port before the server's environment is
// written.
class OAuthRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.path().c_str(), 0700);
    module_root = tmp.path() / "root";
    const auto placement = module_root / ".kavro-placement";
    stdfs::create_directories(placement);
    ::chmod(placement.c_str(), 0700);
    // The same string is a field of its own and part of the last field, "root@<inc>/main". Both
    // are built from this variable so that they agree.
    const std::string inc = "0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c";
    const deployment::BoundaryFile boundary{1, "root", "root", inc, "main", "root@" + inc + "/main"};
    auto placed = deployment::restore_prepared_release(placement / "root-placement", boundary,
                                                       deployment::testing::make_release("<p>root</p>\n"),
                                                       "dist/index.html", deployment::kRootGenerationLimits);
    ASSERT_TRUE(placed) << placed.error().text();

    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before node is started to read it.
    std::ofstream(tmp.path() / "upstream.mjs") << kUpstream;
    // The script is given by its bare name, so it depends on the working directory passed as the
    // last argument.
    upstream = std::make_unique<test::ServiceProcess>("/usr/bin/node", std::vector<std::string>{"upstream.mjs"},
                                                      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}},
                                                      tmp.path().string());
    ASSERT_TRUE(upstream->wait_for("listening ", std::chrono::seconds(60))) << upstream->output();
    const auto out = upstream->output();
    // "listening " is 10 characters long, so for "listening 40123\n" the substring starts at the
    // digits, and stoi stops at the newline with 40123.
    upstream_port = std::stoi(out.substr(out.find("listening ") + 10));

    // The port has to be known before the start, because it goes into KAVRO_WEB_BIND and the tests
    // send their requests to it.
    port = test::free_port();
    const std::map<std::string, std::string> env{
        {"MODULE_ROOT", module_root.string()},
        {"SURREAL_ENDPOINT", "http://127.0.0.1:9"},
        {"SURREAL_USER", "root"},
        {"SURREAL_PASS", "secret"},
        // Trailing slashes on the base: no doubled slash upstream.
        {"KAVRO_MCP_URL", "http://127.0.0.1:" + std::to_string(upstream_port) + "/up//"},
        {"KAVRO_PUBLIC_ORIGIN", "https://app.test"},
        {"KAVRO_MODULE_APP_ORIGIN", "https://{module}.apps.test"},
        {"MCP_OAUTH_CLIENT_ID", "kavro-web"},
        {"KAVRO_WEB_BIND", "127.0.0.1:" + std::to_string(port)}};
    server = std::make_unique<test::ServiceProcess>(KAVRO_PLACE_PROGRAM, std::vector<std::string>{"serve"}, env,
                                                    tmp.path().string());
    // Without this wait the first request of a test could arrive before the program has bound its
    // port.
    ASSERT_TRUE(wait_listening(port)) << server->output();
  }

  void TearDown() override {
    // gtest runs TearDown even when an assertion ended SetUp early, so either pointer may still be
    // null here.
    if (server) server->signal(SIGTERM);
    if (upstream) upstream->signal(SIGTERM);
  }

  // Members are destroyed in reverse order, so the directory declared first outlives both process
  // objects that run in it. Keep it above them.
  test::TempDir tmp;
  stdfs::path module_root;
  std::unique_ptr<test::ServiceProcess> upstream;
  std::unique_ptr<test::ServiceProcess> server;
  int upstream_port = 0;
  int port = 0;
};

TEST_F(OAuthRelay, PassesRequestsAndAnswersThrough) {
  const auto token = curl(port, "POST", "/modules/a/token?x=1",
                          {"-H", "cookie: sid=abc; theme=dark", "-H", "content-type: application/x-www-form-urlencoded",
                           "--data-binary", "grant_type=authorization_code&code=c%2Fd"});
  // The upstream's echo answers 201, while the relay's own answers in these tests are 302, 400,
  // 404, 413 and 502. A 201 therefore shows that the request got through.
  EXPECT_EQ(token.status, 201);
  EXPECT_EQ(token.header("x-upstream"), "yes");
  EXPECT_EQ(token.header("content-type"), "application/json");
  // The upstream sets content-length and connection itself, so their absence here shows that the
  // relay drops them instead of copying them. They describe the upstream's connection, not the
  // client's.
  EXPECT_EQ(token.headers.count("content-length"), 0u);
  EXPECT_EQ(token.headers.count("connection"), 0u);
  const auto echo = nlohmann::json::parse(token.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["url"], "/up/modules/a/token?x=1");
  EXPECT_EQ(echo["headers"]["cookie"], "sid=abc; theme=dark");
  EXPECT_EQ(echo["headers"]["content-type"], "application/x-www-form-urlencoded");
  // The client's Host is passed on unchanged: it carries the relay's port, not the upstream's.
  EXPECT_EQ(echo["headers"]["host"], "127.0.0.1:" + std::to_string(port));
  // The %2F is still escaped, so the form body was neither decoded nor encoded again.
  EXPECT_EQ(echo["body"], "grant_type=authorization_code&code=c%2Fd");

  // Paths pass as received, with any prefix, whatever the method.
  struct Case {
    std::string method, target, url;
  };
  // The DELETE case has %2e%2e in its query and still passes, so the refusal of dot segments
  // further down concerns the path alone. "/mcp/" keeps its trailing slash, while "//mcp/" is
  // refused.
  const Case cases[] = {
      {"GET", "/.well-known/oauth-authorization-server/modules/a",
       "/up/.well-known/oauth-authorization-server/modules/a"},
      {"OPTIONS", "/register", "/up/register"},
      {"DELETE", "/modules/a/modules/b/revoke?t=%2e%2e", "/up/modules/a/modules/b/revoke?t=%2e%2e"},
      {"POST", "/mcp/", "/up/mcp/"},
      // The web app's Sign out posts here on a deployment whose service
      // address is the app's own.
      {"POST", "/authorize/sign-out", "/up/authorize/sign-out"},
      {"POST", "/modules/a/authorize/sign-out", "/up/modules/a/authorize/sign-out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = curl(port, c.method, c.target);
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(nlohmann::json::parse(a.body)["url"], c.url);
    EXPECT_EQ(nlohmann::json::parse(a.body)["method"], c.method);
  }

  // A path that is not in normal form is refused before the upstream sees
  // it: dot segments (escaped too), empty segments and backslashes.
  for (const char* target :
       {"/.well-known/oauth-x/../../api/app/root/info", "/.well-known/oauth-x/./y",
        "/.well-known/oauth-x/%2e%2E/%2E%2e/api", "/.well-known/oauth-x/.%2e/api", "/.well-known/oauth-x%2f..%2fapi",
        "/modules/a/modules/../token", "//mcp/", "/modules//a/token", "/.well-known/oauth-x/a%5C..%5Cb"}) {
    SCOPED_TRACE(target);
    // The case depends on the target being sent exactly as written. curl by itself collapses
    // "/../" unless it is given --path-as-is.
    const auto refused = curl(port, "GET", target);
    EXPECT_EQ(refused.status, 400);
    // The helper returns "(absent)" for a header that is missing. The upstream's echo always sets
    // x-upstream, so together with the 400 this shows the relay answered by itself.
    EXPECT_EQ(refused.header("x-upstream"), "(absent)");
  }

  // The redirect is handed to the client, not followed, and its Location keeps both the foreign
  // host and the escaped %2F.
  const auto authorize = curl(port, "GET", "/authorize?client_id=x");
  EXPECT_EQ(authorize.status, 302);
  EXPECT_EQ(authorize.header("location"), "https://signin.test/login?next=%2F");
  EXPECT_EQ(authorize.body, "");
}

// Each module's app has an origin of its own: its path on any other host is
// sent there, the root's path on a module's host goes to the root's origin,
// and the MCP path is relayed on every host.
TEST_F(OAuthRelay, AppPathsAreServedOnlyOnTheirOwnOrigin) {
  const auto child = curl(port, "GET", "/modules/a/files/x?y=1");
  EXPECT_EQ(child.status, 302);
  EXPECT_EQ(child.header("location"), "https://a.apps.test/modules/a/files/x?y=1");
  // Host labels run from the innermost module outwards: /modules/a/modules/b/ belongs to
  // b.a.apps.test, so even its parent's host sends it away.
  const auto nested = curl(port, "GET", "/modules/a/modules/b/", {"-H", "host: a.apps.test"});
  EXPECT_EQ(nested.status, 302);
  EXPECT_EQ(nested.header("location"), "https://b.a.apps.test/modules/a/modules/b/");
  const auto root = curl(port, "GET", "/settings/accounts", {"-H", "host: a.apps.test"});
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header("location"), "https://app.test/settings/accounts");
  const auto relayed = curl(port, "POST", "/mcp", {"-H", "host: a.apps.test"});
  EXPECT_EQ(relayed.status, 201);
  EXPECT_EQ(nlohmann::json::parse(relayed.body)["url"], "/up/mcp");
}

// A module's host never answers the authorization server's paths, whose
// pages its app's script could read there: the sign-in page is sent to the
// issuer's own origin, everything else is not found, and nothing reaches
// the service. The root's host still relays them.
TEST_F(OAuthRelay, AModulesHostAnswersNoSignInPath) {
  // An empty location means that the answer must have no Location header at all.
  struct Case {
    std::string method, host, target;
    int status;
    std::string location;
  };
  // kv-module-host=1 is in the target of every case below, so a single search of the upstream's
  // log covers them all. The escaped redirect_uri also shows that the query is copied into the
  // Location unaltered.
  const std::string query =
      "?client_id=kavro-web&redirect_uri=https%3A%2F%2Fapp.test%2Fauth%2Fcallback&kv-module-host=1";
  // Method and path decide together: GET and HEAD of an authorize page redirect, with or without a
  // trailing slash, while POST and OPTIONS of the same path give 404. Sign-out gives 404 even for
  // GET. The "A.Apps.Test" case shows that the host is matched without regard to case.
  const std::vector<Case> cases{
      {"GET", "a.apps.test", "/authorize" + query, 302, "https://app.test/authorize" + query},
      {"HEAD", "a.apps.test", "/authorize" + query, 302, "https://app.test/authorize" + query},
      {"GET", "a.apps.test", "/modules/a/authorize" + query, 302, "https://app.test/modules/a/authorize" + query},
      {"GET", "b.a.apps.test", "/modules/a/modules/b/authorize/" + query, 302,
       "https://app.test/modules/a/modules/b/authorize/" + query},
      {"GET", "A.Apps.Test", "/authorize" + query, 302, "https://app.test/authorize" + query},
      {"POST", "a.apps.test", "/authorize?kv-module-host=1", 404, ""},
      {"OPTIONS", "a.apps.test", "/authorize?kv-module-host=1", 404, ""},
      {"POST", "a.apps.test", "/authorize/sign-out?kv-module-host=1", 404, ""},
      {"POST", "a.apps.test", "/modules/a/authorize/sign-out?kv-module-host=1", 404, ""},
      {"GET", "a.apps.test", "/authorize/sign-out?kv-module-host=1", 404, ""},
      {"POST", "a.apps.test", "/token?kv-module-host=1", 404, ""},
      {"POST", "a.apps.test", "/modules/a/token?kv-module-host=1", 404, ""},
      {"POST", "a.apps.test", "/revoke?kv-module-host=1", 404, ""},
      {"POST", "a.apps.test", "/register?kv-module-host=1", 404, ""},
      {"GET", "a.apps.test", "/.well-known/oauth-authorization-server?kv-module-host=1", 404, ""},
      {"GET", "a.apps.test", "/.well-known/oauth-protected-resource/mcp?kv-module-host=1", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + c.target);
    const auto a = curl(port, c.method, c.target, {"-H", "host: " + c.host});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("location"), c.location.empty() ? "(absent)" : c.location);
    EXPECT_EQ(a.header("x-upstream"), "(absent)");
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.body, "");
  }
  // The upstream logs a request before it answers it, so the log is read after all the cases have
  // finished.
  const auto log = upstream->output();
  EXPECT_EQ(log.find("kv-module-host=1"), std::string::npos)
      << log;  // absence-marker: a query word only these cases send

  // The root's host and any other name of the server relay them as before.
  for (const char* host : {"app.test", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // This also backs up the empty log above: the upstream is still running and reachable, so the
    // module host's requests were held back by the relay.
    const auto token = curl(port, "POST", "/token", {"-H", std::string("host: ") + host});
    EXPECT_EQ(token.status, 201);
    EXPECT_EQ(nlohmann::json::parse(token.body)["url"], "/up/token");
    const auto page = curl(port, "GET", "/authorize?client_id=x", {"-H", std::string("host: ") + host});
    EXPECT_EQ(page.status, 302);
    // The Location tells who answered: signin.test comes from the upstream, whereas the relay's
    // own redirect would name app.test.
    EXPECT_EQ(page.header("location"), "https://signin.test/login?next=%2F");
  }
}

TEST_F(OAuthRelay, StreamsTheEventStreamAsItComes) {
  // curl runs as a process of its own so that its output can be read while the answer is still
  // open. -N turns off curl's output buffering, which could otherwise hold back the first event.
  test::ServiceProcess events("/usr/bin/curl", {"-s", "-N", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                              {{"PATH", "/usr/bin:/bin"}}, tmp.path().string());
  ASSERT_TRUE(events.wait_for("data: one", std::chrono::seconds(60))) << events.output();
  // The upstream logs "sending two" a second after the first event. If that line is missing while
  // "data: one" has already arrived, the relay passed the event on without waiting for the end of
  // the answer.
  EXPECT_EQ(upstream->output().find("sending two"),
            std::string::npos);                                     // absence-marker: structural (the test's own peer)
  EXPECT_EQ(events.output().find("data: two"), std::string::npos);  // absence-marker: structural (the test's own peer)
  ASSERT_TRUE(events.wait_for("data: two", std::chrono::seconds(60))) << events.output();
  // Exit code 0 means that curl saw the answer end properly, so the relay also passes on the end
  // of the stream.
  EXPECT_EQ(events.wait_exit(std::chrono::seconds(60)), 0);
}

TEST_F(OAuthRelay, BodyLimitAndAnUpstreamThatIsDown) {
  const auto at_limit = tmp.path() / "at_limit";
  const auto over = tmp.path() / "over";
  // 2 << 20 is 2097152 bytes, the largest body that is relayed. The other file is one byte longer
  // and must be refused.
  std::ofstream(at_limit, std::ios::binary) << std::string(std::size_t{2} << 20, 'x');
  std::ofstream(over, std::ios::binary) << std::string((std::size_t{2} << 20) + 1, 'x');
  const auto refused = curl(port, "POST", "/token", {"--data-binary", "@" + over.string()});
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "");
  const auto relayed = curl(port, "POST", "/token", {"--data-binary", "@" + at_limit.string()});
  EXPECT_EQ(relayed.status, 201);
  const auto log = upstream->output();
  // The newline in the search text ends the number, so a longer length that starts with the same
  // digits cannot match.
  EXPECT_NE(log.find("request POST /up/token 2097152\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("request POST /up/token 2097153"), std::string::npos) << log;

  upstream->signal(SIGTERM);
  // The upstream must be gone before the next requests; while shutting down it could still answer
  // one of them.
  upstream->wait_exit();
  // The redirecting, the streaming and the plain path all have to turn a failed connection into a
  // 502 with an empty body.
  for (const char* target : {"/authorize", "/mcp", "/token"}) {
    SCOPED_TRACE(target);
    const auto down = curl(port, "GET", target);
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.body, "");
  }
}

}  // namespace
}  // namespace kavro::place
