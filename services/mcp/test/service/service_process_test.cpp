// The built kavro_mcp program: start-up failures with their exact texts,
// a start against the database front, and the draining shutdown on SIGTERM.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "password_hash.hpp"
#include "proc/process_runner.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::oauth_sse {
namespace {

using test::HttpCall;
using test::ServiceProcess;

using Env = std::map<std::string, std::string>;

// Settings that start the service against a fresh database on the shared
// front on `port`.
Env good_env(const std::filesystem::path& dir, int port) {
  // Each call takes another database, so a test that calls this once per case shares no stored
  // state between its cases.
  return test::service_env(dir, port, test::fresh_database());
}

// Outcome of a run that has ended. The default status of -1 differs from both exit codes these
// tests expect, 0 and 1.
struct Ran {
  int status = -1;
  std::string err;
};

// Blocks until the program ends, so it suits only starts that are expected to fail; tests of a
// running service use ServiceProcess instead. Failing to run the program at all throws, which
// keeps it apart from a program that ran and exited with an error.
Ran run_program(const Env& env, const std::filesystem::path& cwd) {
  proc::Command cmd;
  cmd.program = KAVRO_MCP_PROGRAM;
  for (const auto& [k, v] : env) cmd.env.emplace_back(k, v);
  cmd.cwd = cwd;
  // Settings that were wrongly accepted would leave the service running with nobody to signal it;
  // the limit bounds that wait.
  cmd.timeout = std::chrono::seconds(60);
  auto out = proc::run(cmd);
  if (!out) throw std::runtime_error("cannot run kavro_mcp: " + out.error().detail);
  return {out->exit_code, out->err};
}

// The last line of stderr: the "Error: …" report follows any log lines.
std::string last_line(const std::string& text) {
  // end moves back over the closing newlines so that they do not count as an empty last line. For
  // "a\nError: x\n" it goes from 11 to 10, the newline at 1 is found, and the 8 characters from 2
  // on are "Error: x".
  auto end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  // The search runs backwards from the last character kept. When no newline is found the text is a
  // single line and is taken from position 0.
  const auto start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// Every case starts from settings that work and alters only what it names, so the reported error
// can be put down to that change. The text is compared in full because it is what an operator has
// to go by.
TEST(KavroMcpProgram, EachMissingOrMalformedSettingStopsStartUpWithItsText) {
  test::TempDir dir;
  struct Case {
    std::string name;
    // Set over the good settings first; the names in removed are erased afterwards.
    Env changes;
    std::vector<std::string> removed;
    std::string want;
  };
  // The bytes 0xff and 0xfe never occur in valid UTF-8. For the client id the report quotes the
  // value with the byte escaped, as ab\xFF, while for the secret it gives only the variable's
  // name. The trailing comma in "alpha, beta," leaves an empty third entry, which is why the
  // quoted address is empty.
  const std::vector<Case> cases = {
      {"missing shared setting",
       {},
       {"SURREAL_ENDPOINT"},
       "Error: config: missing required environment variable SURREAL_ENDPOINT"},
      {"bind not valid UTF-8",
       {{"MCP_BIND", "127.0.0.1:\xff"}},
       {},
       "Error: config: environment variable MCP_BIND is not valid UTF-8"},
      {"bind with a host name", {{"MCP_BIND", "localhost:7878"}}, {}, "Error: invalid socket address syntax"},
      {"bind without a port", {{"MCP_BIND", "127.0.0.1"}}, {}, "Error: invalid socket address syntax"},
      {"client id missing", {}, {"MCP_OAUTH_CLIENT_ID"}, "Error: environment variable not found"},
      {"client id not UTF-8",
       {{"MCP_OAUTH_CLIENT_ID", "ab\xff"}},
       {},
       "Error: environment variable was not valid unicode: \"ab\\xFF\""},
      {"secret missing", {}, {"MCP_OAUTH_CLIENT_SECRET"}, "Error: environment variable not found"},
      {"secret not UTF-8 is named, not shown",
       {{"MCP_OAUTH_CLIENT_SECRET", "kvleak-s3cr3t-qwzmtrpx\xfe"}},
       {},
       "Error: environment variable MCP_OAUTH_CLIENT_SECRET was not valid unicode"},
      {"secret placeholder",
       {{"MCP_OAUTH_CLIENT_SECRET", "change-me"}},
       {},
       "Error: MCP_OAUTH_CLIENT_SECRET must be set to a non-placeholder value"},
      {"secret empty",
       {{"MCP_OAUTH_CLIENT_SECRET", ""}},
       {},
       "Error: MCP_OAUTH_CLIENT_SECRET must be set to a non-placeholder value"},
      {"issuer with a path",
       {{"MCP_OAUTH_ISSUER", "https://auth.example/x"}},
       {},
       "Error: MCP_OAUTH_ISSUER must be an http(s) origin without a path, query, or fragment"},
      {"issuer with default port",
       {{"MCP_OAUTH_ISSUER", "https://auth.example:443"}},
       {},
       "Error: MCP_OAUTH_ISSUER must use its canonical origin form (lowercase scheme/host, no default port or trailing "
       "path)"},
      {"app origin over http elsewhere",
       {{"MCP_APP_ORIGIN", "http://app.example"}},
       {},
       "Error: MCP_APP_ORIGIN requires HTTPS except for loopback development"},
      {"app origin with a path",
       {{"MCP_APP_ORIGIN", "https://app.example/x"}},
       {},
       "Error: MCP_APP_ORIGIN must be an exact HTTP(S) origin"},
      {"app origin not UTF-8",
       {{"MCP_APP_ORIGIN", "\xff"}},
       {},
       "Error: environment variable was not valid unicode: \"\\xFF\""},
      {"https app with an http issuer elsewhere",
       {{"MCP_APP_ORIGIN", "https://app.example"}, {"MCP_OAUTH_ISSUER", "http://auth.example"}},
       {},
       "Error: remembered web app login requires an HTTPS issuer except for loopback development"},
      {"credential modules with a trailing comma",
       {{"MCP_APP_CREDENTIAL_MODULES", "alpha, beta,"}},
       {},
       "Error: invalid web app credential modules: invalid module address ``"},
      {"credential module with a capital",
       {{"MCP_APP_CREDENTIAL_MODULES", "alpha,Beta"}},
       {},
       "Error: invalid web app credential modules: invalid module address `Beta`"},
      {"stage database name",
       {{"SURREAL_DATABASE", "9db"}},
       {},
       "Error: MCP needs a valid stage database: invalid stage address `9db`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so neither a change nor a removal carries over into the next one.
    auto env = good_env(dir.path(), test::free_port());
    for (const auto& [k, v] : c.changes) env[k] = v;
    for (const auto& k : c.removed) env.erase(k);
    const auto ran = run_program(env, dir.path());
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(last_line(ran.err), c.want) << ran.err;
    // Asked of every case, though only one sets this value; there it shows that the bytes before
    // the invalid one are not echoed either.
    EXPECT_EQ(ran.err.find("kvleak-s3cr3t-qwzmtrpx"), std::string::npos) << "a secret reached stderr";
    // The comparison above sees only the last line, so a start that was logged before the failure
    // has to be looked for separately.
    EXPECT_EQ(ran.err.find("KAVRO MCP OAuth SSE server started"), std::string::npos);
  }
}

TEST(KavroMcpProgram, RefusedDatabaseSignInStopsStartUpWithoutAStart) {
  test::TempDir dir;
  auto env = good_env(dir.path(), test::free_port());
  // The settings themselves are well formed here, so start-up gets past reading them and fails at
  // the database.
  env["SURREAL_PASS"] = "not-the-password";
  const auto ran = run_program(env, dir.path());
  EXPECT_EQ(ran.status, 1);
  // Only the prefix is compared; the rest of the text is left open, unlike in the table of
  // settings above.
  EXPECT_TRUE(last_line(ran.err).starts_with("Error: ")) << ran.err;
  EXPECT_EQ(ran.err.find("KAVRO MCP OAuth SSE server started"), std::string::npos);
  // The drain belongs to a service that has started, so a failed start must log none of its lines.
  EXPECT_EQ(ran.err.find("MCP_SHUTDOWN"), std::string::npos);
}

TEST(KavroMcpProgram, StartsAndAnswersThroughItsLayers) {
  test::TempDir dir;
  const int port = test::free_port();
  auto env = good_env(dir.path(), port);
  env["MCP_ALLOWED_ORIGINS"] = "https://app.example";
  env["MCP_APP_ORIGIN"] = "http://127.0.0.1:17880";
  // Leaving this out while the app origin is set is what brings about the notice about the shared
  // origin looked for below.
  env.erase("KAVRO_MODULE_APP_ORIGIN");
  ServiceProcess service(KAVRO_MCP_PROGRAM, {}, env, dir.path().string());
  // Fatal, because the requests below need a service that has started; the output is printed to
  // show why it did not.
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();
  const auto log = service.output();
  EXPECT_NE(log.find("bind=127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
  EXPECT_NE(log.find("MCP_OAUTH_CLIENT_SECRET fingerprint"), std::string::npos) << log;
  // A web app whose modules all share its origin is said at the start.
  EXPECT_NE(log.find("KAVRO_MODULE_APP_ORIGIN is unset: every module's web app shares the one app origin"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("app_origin=http://127.0.0.1:17880"), std::string::npos) << log;
  // The fingerprint line looked for above lets an operator tell secrets apart; the secret's own
  // text must not be in the log with it.
  EXPECT_EQ(log.find("a-test-secret"), std::string::npos) << "the secret reached the log";

  // A preflight is answered by the CORS layer on any path.
  auto preflight = test::http_call(port, HttpCall{"OPTIONS",
                                                  "/mcp",
                                                  {{"origin", "https://app.example"},
                                                   {"access-control-request-method", "POST"},
                                                   {"access-control-request-headers", "mcp-session-id"}},
                                                  ""});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.headers["access-control-allow-origin"], "https://app.example");
  // Compared as one string, so the order counts too: the methods come in alphabetical order.
  EXPECT_EQ(preflight.headers["access-control-allow-methods"], "DELETE,GET,HEAD,OPTIONS,PATCH,POST,PUT");
  // The answer is the whole list of allowed headers, not an echo: the request asked for
  // mcp-session-id alone and gets five names.
  EXPECT_EQ(preflight.headers["access-control-allow-headers"],
            "authorization,content-type,kavro-module,mcp-session-id,mcp-protocol-version");
  // An origin nobody configured is told nothing a browser would act on.
  auto foreign = test::http_call(port, HttpCall{"OPTIONS",
                                                "/api/web/bots/list",
                                                {{"origin", "https://evil.example"},
                                                 {"access-control-request-method", "POST"},
                                                 {"access-control-request-headers", "authorization"}},
                                                ""});
  // count tells an absent header from an empty one, which the lookups with [] above cannot do.
  EXPECT_EQ(foreign.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(foreign.headers.count("access-control-allow-headers"), 0u);
  // A path no route answers: a plain 404, still marked for the browser.
  auto absent = test::http_call(port, HttpCall{"GET", "/api/nowhere", {{"origin", "https://app.example"}}, ""});
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.headers["access-control-allow-origin"], "https://app.example");
  // A browser hides most response headers from scripts of another origin unless they are listed
  // here, so a web client could not read its mcp-session-id without this.
  EXPECT_EQ(absent.headers["access-control-expose-headers"], "mcp-session-id,kavro-turn,retry-after,www-authenticate");

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.output();
  // Read again after the exit: the copy in log was taken at the start and holds no shutdown lines.
  const auto out = service.output();
  // No request is open at this point, hence pending=0. The program was given no argument, and the
  // deadline it reports is 120000 ms, two minutes.
  EXPECT_NE(out.find("MCP_SHUTDOWN_BEGIN reason=SIGTERM deadline_ms=120000 pending=0"), std::string::npos) << out;
  EXPECT_NE(out.find("OAuth SSE HTTP admission closed"), std::string::npos) << out;
  EXPECT_NE(out.find("MCP_SHUTDOWN_SAFE reason=SIGTERM"), std::string::npos) << out;
}

// The filter its environment file sets, with none in its environment, is
// the service's from its first line: the settings' target turned off there
// says nothing, the rest says what it always says.
TEST(KavroMcpProgram, TheEnvironmentFilesLogFilterIsTheFilterFromTheStart) {
  test::TempDir dir;
  const int port = test::free_port();
  auto env = good_env(dir.path(), port);
  env.erase("KAVRO_LOG");
  const auto file = dir.path() / "service.env";
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the service that reads it is started.
  std::ofstream(file) << "KAVRO_LOG=info,kavro_mcp::oauth_sse::config=off\n";
  env["KAVRO_ENV_FILE"] = file.string();
  ServiceProcess service(KAVRO_MCP_PROGRAM, {}, env, dir.path().string());
  // This line also proves that info is on in general, so the missing fingerprint line below comes
  // from the target being off and not from a silent log.
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();
  // Logged while the settings are read, before the line above.
  EXPECT_EQ(service.output().find("MCP_OAUTH_CLIENT_SECRET fingerprint"), std::string::npos) << service.output();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.output();
}

// A log reader that went away, and clients that leave before or during
// their answers: every log line then fails to write, and the service goes
// on answering until it is told to stop.
TEST(KavroMcpProgram, PeersThatGoAwayDoNotStopIt) {
  test::TempDir dir;
  const int port = test::free_port();
  // With the output unread there is no log line to wait for, so readiness is found by asking over
  // HTTP instead.
  ServiceProcess service(KAVRO_MCP_PROGRAM, {}, good_env(dir.path(), port), dir.path().string(),
                         ServiceProcess::Output::kUnread);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  // A 404 for an unrouted path is proof enough that the service answers. The call throws while
  // nothing accepts connections yet, and that counts as not ready.
  const auto answers = [&] {
    try {
      return test::http_call(port, HttpCall{"GET", "/api/nowhere", {}, ""}).status == 404;
    } catch (const std::exception&) {
      return false;
    }
  };
  // Stops at the first answer, when the process has ended, or after 180 seconds, pausing 50 ms
  // between attempts.
  while (!answers() && !service.ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // wait_exit stands in the failure message, which is evaluated only when the process has already
  // ended, so it does not block a healthy run.
  ASSERT_FALSE(service.ended()) << "ended with status " << service.wait_exit();
  const std::string registration =
      R"({"client_name":"leaver","redirect_uris":["http://evil.example/cb"],"token_endpoint_auth_method":"none"})";
  // Each round leaves in two ways: one connection goes out of scope without reading its answer,
  // the other after at least one byte of it. Ten rounds give a failure that depends on timing more
  // than one chance to show.
  for (int i = 0; i < 10; ++i) {
    test::RawConnection left_after_asking(port);
    left_after_asking.send(
        "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(registration.size()) + "\r\n\r\n" + registration);
    test::RawConnection left_mid_answer(port);
    left_mid_answer.send("GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    (void)left_mid_answer.receive_at_least(1);
  }
  // A whole exchange on a new connection shows that the service still answers after the
  // departures, which being alive alone would not prove.
  const auto answered = test::http_call(port, HttpCall{"GET", "/.well-known/oauth-authorization-server", {}, ""});
  EXPECT_EQ(answered.status, 200);
  ASSERT_FALSE(service.ended()) << "ended with status " << service.wait_exit();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
}

TEST(KavroMcpProgram, ServesTheDiscoveryDocumentsAndRegistersClients) {
  test::TempDir dir;
  const int port = test::free_port();
  auto env = good_env(dir.path(), port);
  // The public origin and the issuer are given different hosts so that the documents show which
  // one each address comes from: endpoints follow the issuer, resources and scopes the public
  // origin.
  env["KAVRO_PUBLIC_ORIGIN"] = "https://kavro.example";
  env["MCP_OAUTH_ISSUER"] = "https://auth.example";
  ServiceProcess service(KAVRO_MCP_PROGRAM, {}, env, dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();

  // Bodies are compared byte for byte, and their members stand in alphabetical order. The two
  // protected-resource documents differ only in the resource value put between this head and the
  // tail.
  const std::string resource_head =
      R"({"authorization_servers":["https://auth.example"],"bearer_methods_supported":["header"],"resource":)";
  const std::string resource_tail = R"(,"scopes_supported":["https://kavro.example/mcp"]})";
  struct Case {
    std::string target;
    std::string body;
  };
  // The query strings must not change the answer. The path does: the plain address describes the
  // origin itself, and the one ending in /mcp describes the origin followed by /mcp.
  const std::vector<Case> cases{
      {"/.well-known/oauth-authorization-server?x=1",
       R"({"authorization_endpoint":"https://auth.example/authorize",)"
       R"("authorization_response_iss_parameter_supported":true,"code_challenge_methods_supported":["S256"],)"
       R"("grant_types_supported":["authorization_code","refresh_token"],"issuer":"https://auth.example",)"
       R"("registration_endpoint":"https://auth.example/register","response_types_supported":["code"],)"
       R"("revocation_endpoint":"https://auth.example/revoke",)"
       R"("scopes_supported":["https://kavro.example/mcp","offline_access"],)"
       R"("token_endpoint":"https://auth.example/token",)"
       R"("token_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post","none"]})"},
      {"/.well-known/oauth-protected-resource", resource_head + R"("https://kavro.example")" + resource_tail},
      {"/.well-known/oauth-protected-resource/mcp?resource=other",
       resource_head + R"("https://kavro.example/mcp")" + resource_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = test::http_call(port, HttpCall{"GET", c.target, {{"origin", "https://kavro.example"}}, ""});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    EXPECT_EQ(answer.body, c.body);
    // Discovery is read by browsers too, from the public origin.
    EXPECT_EQ(answer.headers["access-control-allow-origin"], "https://kavro.example");
  }
  auto post = test::http_call(port, HttpCall{"POST", "/.well-known/oauth-authorization-server", {}, ""});
  EXPECT_EQ(post.status, 405);
  // A 405 has to name the methods that would work; HEAD is listed beside GET.
  EXPECT_EQ(post.headers["allow"], "GET,HEAD");

  // Registration answers with the sealed id; a script address is refused
  // and logged with its reason.
  auto registered = test::http_call(
      port,
      HttpCall{
          "POST",
          "/register",
          {{"content-type", "application/json"}},
          R"({"client_name":"peer","redirect_uris":["http://127.0.0.1:9/cb"],"token_endpoint_auth_method":"none"})"});
  EXPECT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(registered.headers["cache-control"], "no-store");
  // rfind with position 0 can match only at the very start, so this is a prefix test; what follows
  // the prefix in the id is not fixed.
  EXPECT_EQ(registered.body.rfind(R"({"client_id":"kavro-dcr.)", 0), 0u) << registered.body;
  // The body leaves out client_name and the authentication method as well, yet the refusal speaks
  // only of the redirect address.
  auto refused = test::http_call(port, HttpCall{"POST",
                                                "/register",
                                                {{"content-type", "application/json"}},
                                                R"j({"redirect_uris":["javascript:alert(1)"]})j"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.headers["cache-control"], "no-store");
  EXPECT_EQ(refused.body, R"({"error":"invalid_client_metadata","error_description":"invalid redirect_uri"})");
  // Waited for and not just searched, since the answer may reach the test before the log line
  // does.
  ASSERT_TRUE(service.wait_for("OAuth registration rejected")) << service.output();
  EXPECT_NE(service.output().find("invalid redirect_uri"), std::string::npos) << service.output();

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.output();
}

TEST(KavroMcpProgram, RoutesAnswer405WithAllowAndKeepTheirBodyLimit) {
  test::TempDir dir;
  const int port = test::free_port();
  // The probe program serves the /probe routes used here and in the drain tests below.
  ServiceProcess service(KAVRO_MCP_PROBE_PROGRAM, {}, good_env(dir.path(), port), dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();

  const std::string public_origin = "http://127.0.0.1:" + std::to_string(port);
  auto wrong = test::http_call(port, HttpCall{"GET", "/probe/limited", {{"origin", public_origin}}, ""});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers["allow"], "PUT");
  // The origin header must be present on a refusal too, or a browser would hide the 405 from the
  // page that asked.
  EXPECT_EQ(wrong.headers["access-control-allow-origin"], public_origin);

  // The limit is inclusive: 16384 bytes are accepted and the handler answers with their count,
  // while one byte more is refused with 413.
  auto at_limit = test::http_call(port, HttpCall{"PUT", "/probe/limited", {}, std::string(16384, 'x')});
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, "16384");
  auto over = test::http_call(port, HttpCall{"PUT", "/probe/limited", {}, std::string(16385, 'x')});
  EXPECT_EQ(over.status, 413);

  // SIGINT goes through the same drain as SIGTERM and is named as the reason.
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(), 0) << service.output();
  EXPECT_NE(service.output().find("MCP_SHUTDOWN_SAFE reason=SIGINT"), std::string::npos) << service.output();
}

// The request head that holds a request open until the rest of its body comes.
constexpr std::string_view kHeldHead = "POST /probe/hold HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 4\r\n\r\nab";

TEST(KavroMcpProgram, SigtermRefusesNewRequestsLetsTheOpenOneFinishAndExitsSafe) {
  test::TempDir dir;
  const int port = test::free_port();
  ServiceProcess service(KAVRO_MCP_PROBE_PROGRAM, {}, good_env(dir.path(), port), dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();

  test::RawConnection open(port);
  open.send(kHeldHead);
  // The signal must wait until the handler has the request. It announced 4 bytes and sent only
  // "ab", so it stays open, and the count below is 1 instead of 0.
  ASSERT_TRUE(service.wait_for("PROBE_HOLD_STARTED")) << service.output();

  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait_for("MCP_SHUTDOWN_BEGIN")) << service.output();
  EXPECT_NE(service.output().find("MCP_SHUTDOWN_BEGIN reason=SIGTERM deadline_ms=120000 pending=1"), std::string::npos)
      << service.output();
  // A second signal neither ends the process nor shortens the drain.
  service.signal(SIGTERM);

  // The rest of the body, and a new request pipelined behind it.
  open.send("cdGET /probe/limited HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  // Answers on one connection come in the order of their requests, so the held request's answer is
  // read first and the pipelined one's second.
  const auto finished = open.read_response();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, "held");
  const auto refused = open.read_response();
  EXPECT_EQ(refused.status, 503);
  // at throws when the header is missing, which fails the test instead of comparing with an empty
  // value.
  EXPECT_EQ(refused.headers.at("retry-after"), "1");
  EXPECT_EQ(refused.headers.at("connection"), "close");
  EXPECT_EQ(refused.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "MCP is draining; retry on the replacement instance");

  EXPECT_EQ(service.wait_exit(), 0) << service.output();
  const auto out = service.output();
  EXPECT_NE(out.find("MCP_SHUTDOWN_SAFE reason=SIGTERM"), std::string::npos) << out;
  // The opening shutdown line said pending=1, so this text has to come from a later one, after the
  // held request finished.
  EXPECT_NE(out.find("pending=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("MCP_SHUTDOWN_FAILED"), std::string::npos) << out;
}

// The heartbeat scheduler is a task nothing joins: the stop signal ends it
// only between passes. A SIGTERM that meets a heartbeat still running must
// end the process cleanly all the same.
TEST(KavroMcpProgram, SigtermDuringARunningHeartbeatExitsSafe) {
  test::TempDir dir;
  const int port = test::free_port();
  // Kept in a variable because the test and the service must work on the same database: the test
  // plants the heartbeat and later looks at its run there.
  const test::TestDatabase where{"root", test::fresh_database().db};
  test::define_strict_database(where);
  test::load_kernel(where, dir.path());
  // Runs SQL on that database and fails on an error; back() on its result is the value of the last
  // statement.
  const auto root = [&where](const std::string& sql) { return test::expect_ok(test::root_sql(where, sql)); };
  root("CREATE module:root SET name = 'Root', key = 'root';");
  // The user comes before the heartbeat, which names it in run_as.
  root("CREATE user:person SET email = 'person@example.com', password_hash = " +
       test::quick_password_hash_sql("long-password") + ", kind = 'person' RETURN NONE;");
  // The action sleeps for 20 seconds, long enough for the signal to arrive while it is still
  // running.
  root(
      "CREATE heartbeat:slow SET path = 'system/heartbeats/slow.md', run_as = 'user:person', timeout = '20s', "
      "action_sql = 'sleep(20s)';");
  // One second in the past makes the heartbeat due as soon as the scheduler looks for work.
  root("UPDATE heartbeat:slow SET next_run_at = time::now() - 1s;");

  ServiceProcess service(KAVRO_MCP_PROGRAM, {}, test::service_env(dir.path(), port, where), dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();
  // Prepared: its run row exists and the claim is held.
  bool running = false;
  // Polls up to 300 times with 100 ms between tries, so at least 30 seconds pass before it gives
  // up. Signalling before the run row exists would test only an idle scheduler.
  for (int i = 0; i < 300 && !running; ++i) {
    running = root("RETURN count(SELECT * FROM heartbeat_run);").back() == 1;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(running) << service.output();

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.output();
  const auto out = service.output();
  EXPECT_NE(out.find("MCP_SHUTDOWN_SAFE reason=SIGTERM"), std::string::npos) << out;
  // The run was left where it stood, not finished.
  EXPECT_EQ(root("RETURN count(SELECT * FROM heartbeat_run WHERE status = 'ok');").back(), 0);
}

TEST(KavroMcpProgram, DrainPastItsDeadlineFailsWithTheUnresolvedCount) {
  test::TempDir dir;
  const int port = test::free_port();
  // The argument is the drain deadline in milliseconds; 300 keeps the test short where the drains
  // above report 120000.
  ServiceProcess service(KAVRO_MCP_PROBE_PROGRAM, {"300"}, good_env(dir.path(), port), dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();

  test::RawConnection open(port);
  // The remaining two bytes are never sent and the connection stays open to the end of the test,
  // so the request cannot finish and the deadline has to pass.
  open.send(kHeldHead);
  ASSERT_TRUE(service.wait_for("PROBE_HOLD_STARTED")) << service.output();
  service.signal(SIGTERM);

  // A drain that runs out exits with 1, so whoever supervises the process can tell it from the 0
  // of a completed one.
  EXPECT_EQ(service.wait_exit(), 1) << service.output();
  const auto out = service.output();
  EXPECT_NE(out.find("MCP_SHUTDOWN_FAILED reason=SIGTERM"), std::string::npos) << out;
  // The count is the one held request. Only the beginning is compared, which leaves the rest of
  // the line free.
  EXPECT_TRUE(last_line(out).starts_with(
      "Error: MCP_SHUTDOWN_FAILED: drain deadline exceeded with 1 admitted operation(s) unresolved"))
      << out;
}

}  // namespace
}  // namespace kavro::oauth_sse
