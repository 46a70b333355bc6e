// Load run of the MCP protocol server: a trivial tool call ("echo") through
// the HTTP server and the MCP layer, driven from a second process over
// loopback by several keep-alive connections. Prints requests per second
// and p50/p99 latency for event-stream and JSON answers.
//
//   build/services/lib/bench/mcp_load_bench [connections] [requests] [seconds]
//   build/services/lib/bench/mcp_load_bench serve [--json]   (the server side)
//
// Bounded in count and time; only 127.0.0.1 is contacted.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "async/stop_signal.hpp"
#include "http/server.hpp"
#include "load_driver.hpp"
#include "mcp/mcp_http_service.hpp"
#include "proc/child_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace {

namespace asio = boost::asio;
using njson = nlohmann::json;
using namespace std::chrono_literals;

// Measures the server from outside: the parent process starts its own binary again in serve mode,
// learns the port from the child's log, opens an MCP session and sends echo calls over it. The
// child routes /mcp to a service whose factory hands out this handler, which does almost no work,
// so the figures mostly show the cost of the layers around it. One run covers event-stream answers
// and a second, with a new child, covers JSON.
class Echo : public kavro::mcp::ServerHandler {
 public:
  asio::awaitable<std::expected<njson, kavro::mcp::RpcError>> call_tool(
      kavro::mcp::CallContext&, const std::string&, const std::optional<njson>& arguments) override {
    // The extra braces make "content" an array holding one text object. Absent arguments, or
    // arguments without "text", give an empty string.
    njson result = {{"content", {{{"type", "text"}, {"text", arguments ? (*arguments).value("text", "") : ""}}}},
                    {"isError", false}};
    co_return result;
  }
};

int serve(bool json_answers) {
  asio::io_context io;
  kavro::async::StopSignal stop;
  kavro::mcp::McpServiceConfig config;
  config.factory = [](kavro::http::Request&) -> std::expected<std::shared_ptr<kavro::mcp::ServerHandler>, std::string> {
    return std::make_shared<Echo>();
  };
  // The service, the signal handler and the accept loop all get this stop signal, so one SIGTERM
  // or SIGINT reaches them together.
  config.stop = stop;
  config.allowed_hosts = {"127.0.0.1"};
  config.json_response = json_answers;
  auto service = std::make_shared<kavro::mcp::McpHttpService>(config);
  kavro::http::Router router;
  router.any("/mcp", [service](kavro::http::Request& r) { return service->handle(r); });
  // Port 0 lets the kernel pick a free port; the parent learns it from the line printed below.
  auto server = kavro::http::Server::bind(io.get_executor(), "127.0.0.1", 0);
  if (!server) {
    std::cerr << server.error().message << "\n";
    return 1;
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([stop](auto, int) { stop.fire(); });
  // Captures nothing on purpose: a coroutine keeps its parameters in its own frame, while captures
  // would stay in the lambda object. The server is passed by reference and outlives the
  // coroutine's work, as the threads are joined before this function returns.
  auto run = [](kavro::http::Server& s, kavro::http::Handler app,
                kavro::async::StopSignal st) -> asio::awaitable<void> {
    auto r = co_await s.serve(std::move(app), st);
    (void)r;
  };
  asio::co_spawn(io, run(*server, std::move(router).into_handler(), stop), asio::detached);
  // std::endl flushes, which is needed because output sent to a file is normally buffered and the
  // parent polls the log for this line.
  std::cout << "listening " << server->port() << std::endl;
  std::vector<std::thread> threads;
  // Half the hardware threads, at least two: 16 gives 8, and an unknown count of 0 gives 2. The
  // loop starts at 1 because the calling thread also runs the context.
  const unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

kavro::test::HttpCall mcp_post(const njson& message, const std::string& session) {
  kavro::test::HttpCall c;
  c.method = "POST";
  c.target = "/mcp";
  c.headers = {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}};
  // An empty session marks the initialize request, sent before the server has issued an id.
  if (!session.empty()) {
    c.headers.emplace_back("mcp-session-id", session);
    c.headers.emplace_back("mcp-protocol-version", "2025-11-25");
  }
  c.body = message.dump();
  return c;
}

// Opens one session and shares its id among all the connections of this load.
kavro::test::LoadFigures drive(int port, int connections, int requests, std::chrono::seconds limit) {
  njson init = {{"jsonrpc", "2.0"},
                {"id", 0},
                {"method", "initialize"},
                {"params",
                 {{"protocolVersion", "2025-11-25"},
                  {"capabilities", njson::object()},
                  {"clientInfo", {{"name", "load"}, {"version", "1"}}}}}};
  auto opened = kavro::test::http_call(port, mcp_post(init, ""));
  const auto session = opened.headers["mcp-session-id"];
  if (opened.status != 200 || session.empty()) throw std::runtime_error("initialize failed: " + opened.body);

  // Ids start one above n, so call 0 gets id 1 and stays clear of the 0 used by initialize.
  auto call = [&session](int n) {
    njson message = {{"jsonrpc", "2.0"},
                     {"id", n + 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "echo"}, {"arguments", {{"text", "ping"}}}}}};
    return mcp_post(message, session);
  };
  // Searches the body as plain text, so one check fits both answer formats. Looking for the echoed
  // word also rejects a 200 that carries an error instead of the result.
  auto good = [](const kavro::test::HttpAnswer& a) {
    return a.status == 200 && a.body.find("ping") != std::string::npos;
  };
  const auto f = kavro::test::drive_load(port, connections, requests, limit, call, good);
  if (f.failures) std::cerr << f.failures << " calls failed\n";
  return f;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts this program as the server in a child process and drives it.
int run(bool json_answers, int connections, int requests, int seconds) {
  kavro::test::TempDir dir;
  kavro::proc::Command cmd;
  // Resolves the running binary itself, whatever the working directory or the name it was started
  // by.
  cmd.program = std::filesystem::read_symlink("/proc/self/exe").string();
  cmd.args = {"serve"};
  if (json_answers) cmd.args.push_back("--json");
  cmd.env = kavro::proc::base_environment();
  cmd.env.emplace_back("KAVRO_LOG", "warn");
  const auto log = dir.path() / "server.log";
  auto child = kavro::proc::ChildProcess::spawn(cmd, log);
  if (!child) {
    std::cerr << child.error().detail << "\n";
    return 1;
  }
  int port = 0;
  const std::regex listening(R"(listening (\d+))");
  // Up to 500 tries with 10 ms sleeps, so about five seconds for the child to start. The whole log
  // is read again on each try.
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::smatch m;
    const auto text = read_file(log);
    if (std::regex_search(text, m, listening))
      port = std::stoi(m[1]);
    else
      std::this_thread::sleep_for(10ms);
  }
  if (port == 0) {
    std::cerr << "server did not start\n" << read_file(log);
    return 1;
  }
  // A short warm-up so connection set-up and first allocations stay out.
  drive(port, connections, std::min(requests, 500), std::chrono::seconds(seconds));
  // Opens a session of its own; the figures of the warm-up are dropped.
  const auto f = drive(port, connections, requests, std::chrono::seconds(seconds));
  std::printf("%-13s connections=%d requests=%zu seconds=%.2f rps=%.0f p50_us=%.0f p99_us=%.0f\n",
              json_answers ? "json" : "event-stream", connections, f.requests, f.seconds, f.requests / f.seconds,
              f.p50_us, f.p99_us);
  // SIGTERM fires the stop signal in serve, which lets the child's io threads run out of work and
  // join.
  child->stop(SIGTERM, 5s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Must come before the number parsing, since std::stoi throws on "serve".
  if (!args.empty() && args[0] == "serve") return serve(args.size() > 1 && args[1] == "--json");
  const int connections = args.size() > 0 ? std::stoi(args[0]) : 16;
  const int requests = args.size() > 1 ? std::stoi(args[1]) : 50000;
  const int seconds = args.size() > 2 ? std::stoi(args[2]) : 20;
  // A non-zero result skips the JSON run and becomes the exit code.
  if (int rc = run(false, connections, requests, seconds)) return rc;
  return run(true, connections, requests, seconds);
}
