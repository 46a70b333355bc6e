// kavro-place as an operator runs it: started with a chosen environment, its
// error report and exit status read, and its app server asked over HTTP by
// curl on a free loopback port, serving a root placed through the
// deployment library.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deployment/local_target.hpp"
#include "deployment/proven_placement.hpp"
#include "place_client.hpp"
#include "proc/process_runner.hpp"
#include "release_fixture.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;
using Env = std::map<std::string, std::string>;

constexpr std::string_view kIncarnation = "0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c";
constexpr std::string_view kIndexPage = "<!doctype html><title>root</title>\n";
// fmt fills the `{}` with the mode as typed, so this one text covers the wrongly capitalised mode
// and the empty one, which leaves two backticks side by side.
constexpr std::string_view kModesMessage =
    "unknown mode `{}`; run `kavro-place` to place or `kavro-place serve` to serve, or `kavro-place "
    "relocate-rocksdb` to move the stopped database";

// Binary mode keeps the bytes as they are for comparison with a response body. A file that cannot
// be opened reads as an empty string.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using testing::Answer;
using testing::curl;
using testing::port_accepts;
using testing::wait_listening;

// Each test gets its own temporary folder, module root and port, and starts the real program
// against them. Nothing is placed until a test calls place_root, which has to happen before the
// program starts in serve mode.
class PlaceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.path().c_str(), 0700);
    module_root = tmp.path() / "root";
    stdfs::create_directories(module_root / ".kavro-placement");
    ::chmod((module_root / ".kavro-placement").c_str(), 0700);
    port = test::free_port();
  }

  // Places the root module's release with the tiny web app: dist/index.html
  // and dist/assets/app.js.
  stdfs::path place_root() {
    const std::string inc(kIncarnation);
    // The last field repeats the incarnation and the database inside one string,
    // `root@<incarnation>/main`, so a change to either value has to be made in both places.
    const deployment::BoundaryFile boundary{1, "root", "root", inc, "main", "root@" + inc + "/main"};
    auto placed = deployment::restore_prepared_release(module_root / ".kavro-placement" / "root-placement", boundary,
                                                       deployment::testing::make_release(kIndexPage), "dist/index.html",
                                                       deployment::kRootGenerationLimits);
    // An ASSERT cannot be used in a function that returns a value. A failed placement is recorded
    // here and comes back as an empty path, which is why callers assert that the path is not empty
    // before going on.
    EXPECT_TRUE(placed) << (placed ? "" : placed.error().text());
    return placed ? *placed : stdfs::path();
  }

  // The database and the MCP server both point at port 9 of the loopback address, where nothing is
  // expected to answer; the 502 and 503 rows below depend on that. The public origin ends in three
  // slashes so that the startup line can show them trimmed.
  Env serve_env() const {
    return Env{{"MODULE_ROOT", module_root.string()},
               {"SURREAL_ENDPOINT", "http://127.0.0.1:9"},
               {"SURREAL_USER", "root"},
               {"SURREAL_PASS", "secret"},
               {"KAVRO_MCP_URL", "http://127.0.0.1:9"},
               {"KAVRO_PUBLIC_ORIGIN", "https://app.test///"},
               {"MCP_OAUTH_CLIENT_ID", "kavro-web"},
               {"KAVRO_WEB_BIND", "127.0.0.1:" + std::to_string(port)}};
  }

  // Runs the program to its end: its whole output and exit status.
  std::pair<std::string, int> run_to_end(const std::vector<std::string>& args, const Env& env) {
    // For runs that end by themselves: a program that goes on serving would hold the test until
    // the three-minute limit. The output is read only after the exit, so that it is complete.
    test::ServiceProcess p(KAVRO_PLACE_PROGRAM, args, env, tmp.path().string());
    const int status = p.wait_exit(std::chrono::seconds(180));
    return {p.output(), status};
  }

  test::TempDir tmp;
  stdfs::path module_root;
  int port = 0;
};

TEST_F(PlaceProgramTest, FailuresAreReportedOnceWithExitStatusOne) {
  const auto placement = (module_root / ".kavro-placement" / "root-placement").string();
  // Builds a full, valid environment and overwrites just the named variables, so that each case
  // fails for the one reason it is about.
  auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> changes) {
    Env env = serve_env();
    for (const auto& [k, v] : changes) env[k] = v;
    return env;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string output;
  };
  // A value of blanks counts as empty, and words after `serve` are ignored: the last case gets as
  // far as looking for a placed root. The "Caused by" part appears only where an underlying error
  // exists.
  const Case cases[] = {
      {"place with an empty environment",
       {},
       {},
       "Error: missing required environment variable MODULE_ROOT\n\nCaused by:\n    environment variable not found\n"},
      {"mode with a capital",
       {"Serve"},
       serve_env(),
       "Error: " + fmt::format(fmt::runtime(kModesMessage), "Serve") + "\n"},
      {"empty mode", {""}, serve_env(), "Error: " + fmt::format(fmt::runtime(kModesMessage), "") + "\n"},
      {"blank user", {"serve"}, with({{"SURREAL_USER", "   "}}), "Error: environment variable SURREAL_USER is empty\n"},
      {"host name as bind",
       {"serve"},
       with({{"KAVRO_WEB_BIND", "localhost:8080"}}),
       "Error: KAVRO_WEB_BIND is not a valid `host:port`\n\nCaused by:\n    invalid socket address syntax\n"},
      {"nothing placed",
       {"serve", "extra", "words"},
       serve_env(),
       "Error: no placed root under " + placement + " — run `kavro-place` (place) first\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [output, status] = run_to_end(c.args, c.env);
    EXPECT_EQ(status, 1);
    // Equality on the whole output, not a search in it, is what catches a second report or a stray
    // log line.
    EXPECT_EQ(output, c.output);
  }
}

TEST_F(PlaceProgramTest, ServesThePlacedRoot) {
  const auto generation = place_root();
  ASSERT_FALSE(generation.empty());
  // A linked file and a file with a second hard link inside dist.
  const auto dist = generation / "dist";
  ::chmod(dist.c_str(), 0700);
  // The link points at a file that is itself served with 200, so the 404 expected below is due to
  // the link and not to its target.
  stdfs::create_symlink("assets/app.js", dist / "linked.js");
  std::ofstream(tmp.path() / "outside.js") << "outside();\n";
  // A hard link looks like a regular file; only its link count of two gives it away. Its bytes are
  // also reachable under a name outside dist.
  stdfs::create_hard_link(tmp.path() / "outside.js", dist / "twice.js");

  Env env = serve_env();
  env["SURREAL_NAMESPACE"] = "x";
  test::ServiceProcess p(KAVRO_PLACE_PROGRAM, {"serve"}, env, tmp.path().string());
  // Both waits are needed. The program prints this line before it listens, as the test of a
  // missing index shows, so the line alone does not mean that a request will be accepted.
  ASSERT_TRUE(p.wait_for("serving placed root")) << p.output();
  ASSERT_TRUE(wait_listening(port)) << p.output();
  // With no separate web or MCP address set, both fall back to the public origin, and the database
  // address is that origin with `https` turned into `wss`.
  EXPECT_EQ(p.output(),
            "note: SURREAL_NAMESPACE=x ignored; the root module's namespace is `root`\n"
            "serving placed root " +
                generation.string() + " on 127.0.0.1:" + std::to_string(port) +
                " as https://app.test (mcp https://app.test, surrealdb wss://app.test)\n");

  const auto script = curl(port, "GET", "/config.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(script.header("cache-control"), "no-store");
  // The golden file holds the script for the values in serve_env, so changing one that reaches the
  // script means changing the golden file with it.
  EXPECT_EQ(script.body, read_all(stdfs::path(KAVRO_PLACE_GOLDEN) / "root_config.js"));

  const auto index = read_all(dist / "index.html");
  // Every one of these gets the index page itself, not a redirect, including the path with a
  // doubled slash.
  for (const char* route : {"/", "/settings/profile", "/files/a/b", "/index.html", "//settings"}) {
    SCOPED_TRACE(route);
    const auto a = curl(port, "GET", route);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.header("cache-control"), "no-store");
    EXPECT_EQ(a.body, index);
  }
  const auto app = curl(port, "GET", "/assets/app.js");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(app.body, read_all(dist / "assets" / "app.js"));

  const auto head = curl(port, "HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length that GET would send, though no body follows.
  EXPECT_EQ(head.header("content-length"), std::to_string(app.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(head.header("cache-control"), "no-store");
  EXPECT_EQ(head.body, "");
  const auto head_script = curl(port, "HEAD", "/config.js");
  EXPECT_EQ(head_script.status, 200);
  EXPECT_EQ(head_script.header("cache-control"), "no-store");
  EXPECT_EQ(head_script.body, "");

  const auto callback = curl(port, "GET", "/auth/callback?code=c");
  EXPECT_EQ(callback.status, 302);
  EXPECT_EQ(callback.header("location"), "/#/auth/callback?code=c");
  EXPECT_EQ(callback.header("cache-control"), "no-store");
  EXPECT_EQ(curl(port, "GET", "/auth/callback").header("location"), "/#/auth/callback");

  struct Refusal {
    std::string method, target;
    int status;
  };
  // Some rows are answered with 200 and mark where a rule ends: "/token" is relayed and "/tokens"
  // is not. "/mcp" is relayed too, while "/mcp/x" is a plain 404.
  const Refusal refusals[] = {
      {"POST", "/settings", 405},
      {"PUT", "/assets/app.js", 405},
      {"DELETE", "/config.js", 405},
      {"GET", "/a/../b", 404},
      {"GET", "/assets/../index.html", 404},
      {"GET", "/assets/app..js", 404},
      {"GET", "/linked.js", 404},
      {"GET", "/twice.js", 404},
      {"GET", "/missing.js", 404},
      {"GET", "/assets", 200},
      {"GET", "/assets/", 200},
      {"GET", "/favicon.ico", 404},
      {"GET", "/tokens", 200},
      {"GET", "/mcp/x", 404},
      // Relayed whatever the method; the MCP server here is down.
      {"POST", "/token", 502},
      {"OPTIONS", "/authorize", 502},
      {"GET", "/mcp", 502},
      {"GET", "/.well-known/oauth-authorization-server/modules/a", 502},
      // A module path needs the registry; the database here is down.
      {"GET", "/modules/a/", 503},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.target);
    const auto a = curl(port, r.method, r.target);
    EXPECT_EQ(a.status, r.status);
    // Errors of each kind here, whether refused, not found or failed upstream, go out with no body
    // and no cache header; `no-store` belongs to the successful answers and redirects.
    if (r.status != 200) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.headers.count("cache-control"), 0u);
    }
  }

  // Once the root has a stage build of its own, its files need the root's
  // identity from the database: unreachable here. The script does not.
  stdfs::create_directories(module_root / ".kavro-placement" / "web-app-builds" / "root");
  // The same path gave 200 a moment ago, and the server has not been restarted: it notices the new
  // folder while running.
  EXPECT_EQ(curl(port, "GET", "/").status, 503);
  EXPECT_EQ(curl(port, "GET", "/config.js").status, 200);
  p.signal(SIGTERM);
  p.wait_exit();
}

// A bundle past the size kept in memory goes out from the open file: whole,
// with its length, again and again on one kept descriptor; once the file is
// replaced or rewritten in place, the next answer carries the new bytes.
TEST_F(PlaceProgramTest, ALargeFileGoesOutWholeAndAChangedOneIsNotServedStale) {
  const auto generation = place_root();
  ASSERT_FALSE(generation.empty());
  const auto bundle = generation / "dist" / "assets" / "bundle.js";
  // Produces "a0;a1;a2;…" until the text reaches 300,000 bytes. Only the mark differs between
  // versions, so all of them have the same length, and a stale answer shows in the bytes but not
  // in the content length.
  const auto bundle_text = [](char mark) {
    std::string text;
    for (int i = 0; text.size() < 300'000; ++i) text += fmt::format("{}{};", mark, i);
    return text;
  };
  // Opening with truncation keeps the inode of an existing file. Writing straight to the bundle is
  // therefore a rewrite in place, while writing elsewhere and renaming puts a new inode under the
  // old name.
  const auto write_bundle = [&](const stdfs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  write_bundle(bundle, bundle_text('a'));

  test::ServiceProcess p(KAVRO_PLACE_PROGRAM, {"serve"}, serve_env(), tmp.path().string());
  ASSERT_TRUE(p.wait_for("serving placed root")) << p.output();
  ASSERT_TRUE(wait_listening(port)) << p.output();
  // The second round matters: had the first answer moved a read position shared through the kept
  // descriptor, this one would come up short.
  for (int i = 0; i < 2; ++i) {
    const auto a = curl(port, "GET", "/assets/bundle.js");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-length"), std::to_string(bundle_text('a').size()));
    EXPECT_EQ(a.header("content-type"), "application/javascript; charset=utf-8");
    // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes; the size
    // is printed instead.
    EXPECT_TRUE(a.body == bundle_text('a')) << a.body.size() << " bytes";
  }
  // Replaced by a rename, as a build publishes a file.
  write_bundle(generation / "dist" / "assets" / "next.js", bundle_text('b'));
  stdfs::rename(generation / "dist" / "assets" / "next.js", bundle);
  const auto replaced = curl(port, "GET", "/assets/bundle.js");
  EXPECT_TRUE(replaced.body == bundle_text('b')) << replaced.body.substr(0, 20);
  // Rewritten in place at the same size, with a later modification time
  // even on a coarse clock: the same inode, other bytes.
  write_bundle(bundle, bundle_text('c'));
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
  // modification time. Since size and inode are unchanged by the rewrite, the time is what tells
  // the two versions apart.
  const timespec times[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, bundle.c_str(), times, 0), 0);
  const auto rewritten = curl(port, "GET", "/assets/bundle.js");
  EXPECT_TRUE(rewritten.body == bundle_text('c')) << rewritten.body.substr(0, 20);
  EXPECT_EQ(curl(port, "HEAD", "/assets/bundle.js").header("content-length"), std::to_string(bundle_text('c').size()));
  p.signal(SIGTERM);
  p.wait_exit();
}

// Browsers that leave halfway through a large file (a tab closed or reloaded
// during page load), and a log reader that went away: the server goes on
// serving, and stops only when told to.
TEST_F(PlaceProgramTest, ReadersThatLeaveMidFileDoNotStopTheServer) {
  const auto generation = place_root();
  ASSERT_FALSE(generation.empty());
  // Past what the server keeps in memory, so it goes out by sendfile.
  const std::string bundle(1'000'000, 'b');
  std::ofstream(generation / "dist" / "assets" / "bundle.js", std::ios::binary) << bundle;
  // The second round runs with a log nobody reads, so the server's own log writes can fail as well
  // as its socket writes.
  for (const auto output : {test::ServiceProcess::Output::kRead, test::ServiceProcess::Output::kUnread}) {
    SCOPED_TRACE(output == test::ServiceProcess::Output::kRead ? "log read" : "log unread");
    test::ServiceProcess p(KAVRO_PLACE_PROGRAM, {"serve"}, serve_env(), tmp.path().string(), output);
    // Waits on the port alone, because in the unread round there is no log text to wait for.
    ASSERT_TRUE(wait_listening(port)) << p.output();
    for (int i = 0; i < 10; ++i) {
      test::RawConnection c(port);
      c.send("GET /assets/bundle.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      // About 16 KB of a million bytes is enough to know that the body is under way. The
      // connection then closes at the end of the loop body, with most of the file still unsent.
      EXPECT_GE(c.receive_at_least(16 * 1024), 16u * 1024);
    }
    const auto whole = curl(port, "GET", "/assets/bundle.js");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == bundle) << whole.body.size() << " bytes";
    // The streamed message is evaluated only when the assertion fails, so wait_exit does not block
    // here while the server is still running.
    ASSERT_FALSE(p.ended()) << "ended with status " << p.wait_exit() << ": " << p.output();
    // Ended by this signal, not by a broken pipe.
    p.signal(SIGTERM);
    // 128 + 15 gives 143. Death by a broken pipe would give 128 + 13, or 141, so the two ends
    // cannot be confused.
    EXPECT_EQ(p.wait_exit(), 128 + SIGTERM) << p.output();
  }
}

TEST_F(PlaceProgramTest, GenerationWithoutIndexFailsBeforeListening) {
  const auto generation = place_root();
  ASSERT_FALSE(generation.empty());
  ::chmod((generation / "dist").c_str(), 0700);
  stdfs::remove(generation / "dist" / "index.html");
  // Each more specific address wins over the origin: web and MCP take their own, and only the
  // database address still comes from it, with `http` turned into `ws`. A namespace equal to
  // `root` draws no note, unlike the `x` used above.
  Env env = serve_env();
  env["KAVRO_PUBLIC_ORIGIN"] = "http://o.test/";
  env["KAVRO_PUBLIC_WEB_URL"] = "https://w.test//";
  env["KAVRO_PUBLIC_MCP_URL"] = "https://m.test/";
  env["SURREAL_NAMESPACE"] = "root";
  auto [output, status] = run_to_end({"serve"}, env);
  EXPECT_EQ(status, 1);
  // The serving line comes out before the index is looked for, so it appears even in a run that
  // never listens.
  EXPECT_EQ(output, "serving placed root " + generation.string() + " on 127.0.0.1:" + std::to_string(port) +
                        " as https://w.test (mcp https://m.test, surrealdb ws://o.test)\n"
                        "Error: installed generation missing dist/index.html: " +
                        generation.string() + "\n");
  EXPECT_FALSE(port_accepts(port));
}

TEST_F(PlaceProgramTest, AddressInUseFailsWithBind) {
  ASSERT_FALSE(place_root().empty());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The test holds the port itself with a listening socket for the whole run, so the program's own
  // bind has to fail.
  ASSERT_EQ(::listen(fd, 1), 0);
  auto [output, status] = run_to_end({"serve"}, serve_env());
  ::close(fd);
  EXPECT_EQ(status, 1);
  // The search stops right after "Caused by", since the wording of the cause comes from the system
  // and may vary.
  EXPECT_NE(output.find("Error: bind 127.0.0.1:" + std::to_string(port) + "\n\nCaused by:\n    "), std::string::npos)
      << output;
}

}  // namespace
}  // namespace kavro::place
