// The app server of the serve modes (in process, on a runtime of as many
// threads as the program runs) against nginx with two worker processes
// serving the same dist folder, each loaded by wrk in one run: index.html
// and the JavaScript asset, on 1 and 32 connections. Prints requests per
// second of each and the ratio ours : nginx. Run by hand in an optimised
// build, with nginx and wrk installed:
//
//   build-opt/local-stack/bench/app_server_bench [seconds]
//
// Only 127.0.0.1 is contacted; nginx runs in the foreground with its files
// in a temporary folder and is stopped at the end.

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "nginx_wrk.hpp"
#include "proc/process_runner.hpp"
#include "serve/app_server.hpp"
#include "serve/app_server_state.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "web_app_bundle.hpp"

namespace {

namespace test = kavro::test;
namespace stdfs = std::filesystem;

using kavro::bench::kNginx;
using kavro::bench::kWrk;

void check(bool ok, const std::string& what) { kavro::bench::require(ok, what); }

// A page and a bundle shaped like the web app's build output.
void write_dist(const stdfs::path& dist) {
  stdfs::create_directories(dist / "assets");
  std::ofstream(dist / "index.html")
      << "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"UTF-8\" />\n"
         "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
         "    <title>Kavro</title>\n    <script src=\"/config.js\"></script>\n"
         "    <script type=\"module\" crossorigin src=\"/assets/index-3f9a1c.js\"></script>\n"
         "    <link rel=\"stylesheet\" crossorigin href=\"/assets/index-7b2e44.css\">\n  </head>\n"
         "  <body>\n    <div id=\"app\"></div>\n  </body>\n</html>\n";
  std::ofstream(dist / "assets" / "index-3f9a1c.js") << kavro::bench::web_app_bundle();
}

double requests_per_second(const std::string& url, int connections, int seconds) {
  return kavro::bench::wrk_requests_per_second(url, connections, seconds);
}

// The file as one GET answers it, so both servers are seen to serve the
// same bytes before either is measured.
std::string fetched(const std::string& url) {
  kavro::proc::Command c;
  c.program = "/usr/bin/curl";
  c.args = {"-sS", "--fail-with-body", url};
  c.env = kavro::proc::base_environment();
  c.timeout = std::chrono::seconds(60);
  auto out = kavro::proc::run(c);
  check(out && out->success(), "GET " + url + " failed: " + (out ? out->out + out->err : out.error().detail));
  return out->out;
}

using kavro::bench::accepts_within;
using kavro::bench::nginx_config;

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  check(stdfs::exists(kNginx) && stdfs::exists(kWrk), "needs nginx and wrk (apt-get install nginx-light wrk)");
  test::TempDir dir;
  auto state = std::make_shared<kavro::serve::AppServerState>();
  state->generation_dir = dir.path() / "generation";
  state->config_script = "window.KAVRO = {};";
  state->serving.child_generations_dir = dir.path() / "placement" / "child-generations";
  const auto dist = state->generation_dir / "dist";
  write_dist(dist);
  // nginx started by root serves as an unprivileged user: the folders must
  // be open to it.
  for (const auto& open : {dir.path(), state->generation_dir, dist, dist / "assets"}) {
    stdfs::permissions(open, stdfs::perms::others_read | stdfs::perms::others_exec, stdfs::perm_options::add);
  }

  kavro::async::Runtime runtime(kavro::async::runtime_threads());
  const int ours_port = test::free_port();
  auto started = boost::asio::co_spawn(
      runtime.executor(),
      kavro::serve::start_app_server(state, {"127.0.0.1", static_cast<std::uint16_t>(ours_port), false}),
      boost::asio::use_future);
  auto server = started.get();
  check(server.has_value(), "app server start");

  const auto nginx_dir = dir.path() / "nginx";
  stdfs::create_directories(nginx_dir);
  const int nginx_port = test::free_port();
  std::ofstream(nginx_dir / "nginx.conf") << nginx_config(nginx_dir, dist, nginx_port);
  test::ServiceProcess nginx(kNginx,
                             {"-p", nginx_dir.string(), "-c", (nginx_dir / "nginx.conf").string(), "-g", "daemon off;"},
                             {}, nginx_dir.string());
  check(accepts_within(nginx_port, std::chrono::seconds(20)), "nginx start: " + nginx.output());

  std::printf("app_server_bench: %d s per figure, %u runtime threads against nginx with 2 workers\n", seconds,
              kavro::async::runtime_threads());
  std::printf("  %-28s %5s %12s %12s %7s\n", "file", "conns", "ours req/s", "nginx req/s", "ratio");
  const std::vector<std::pair<std::string, std::string>> files = {{"index.html", "/"},
                                                                  {"JS asset (160 KiB)", "/assets/index-3f9a1c.js"}};
  for (const auto& [name, path] : files) {
    check(fetched(fmt::format("http://127.0.0.1:{}{}", ours_port, path)) ==
              fetched(fmt::format("http://127.0.0.1:{}{}", nginx_port, path)),
          "the two servers answer " + path + " differently");
    for (const int connections : {1, 32}) {
      const auto ours =
          requests_per_second(fmt::format("http://127.0.0.1:{}{}", ours_port, path), connections, seconds);
      const auto theirs =
          requests_per_second(fmt::format("http://127.0.0.1:{}{}", nginx_port, path), connections, seconds);
      std::printf("  %-28s %5d %12.0f %12.0f %7.2f\n", name.c_str(), connections, ours, theirs, ours / theirs);
    }
  }
  std::fflush(stdout);
  nginx.signal(SIGQUIT);
  nginx.wait_exit();
  // The runtime's tasks borrow from the state; the process exit takes both.
  std::_Exit(0);
}
