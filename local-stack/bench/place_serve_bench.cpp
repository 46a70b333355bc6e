// The web app server as the stack runs it, the `kavro-place serve` program
// serving a placed root, against node's own http server (bench's
// node_static_server.mjs) serving the same dist folder, for index.html and a
// 160 KiB JavaScript asset on 1 and 32 keep-alive connections. The load
// comes from this program's threads, one a connection, the same for both;
// the two servers alternate, case by case. Prints requests per second, p50,
// the CPU each server used for it (in cores), and the ratio ours : node.
// Where nginx and wrk are installed (Debian's nginx-light and wrk), it then
// loads the program and nginx with two workers, serving a copy of the same
// files, with wrk on the same files and connections, and prints the ratio
// ours : nginx. Run by hand in an optimised build:
//
//   build-rel/local-stack/bench/place_serve_bench [seconds]
//
// Only 127.0.0.1 is contacted.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "deployment/local_target.hpp"
#include "deployment/proven_placement.hpp"
#include "load_driver.hpp"
#include "nginx_wrk.hpp"
#include "release_fixture.hpp"
#include "service_process.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"
#include "web_app_bundle.hpp"

namespace {

namespace test = kavro::test;
namespace stdfs = std::filesystem;

constexpr std::string_view kIncarnation = "0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c";
using kavro::bench::kAssetBytes;
constexpr const char* kAsset = "/assets/index-3f9a1c.js";

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "place_serve_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// A page and a bundle shaped like the web app's build output.
std::string index_page() {
  return "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"UTF-8\" />\n"
         "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
         "    <title>Kavro</title>\n    <script src=\"/config.js\"></script>\n"
         "    <script type=\"module\" crossorigin src=\"/assets/index-3f9a1c.js\"></script>\n"
         "  </head>\n  <body>\n    <div id=\"app\"></div>\n  </body>\n</html>\n";
}

// The CPU seconds the process has used so far.
double cpu_seconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the line.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  check(fields.size() > 13, "no /proc stat for " + std::to_string(pid));
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figure {
  double rate = 0;
  double p50_ms = 0;
  double cores = 0;
};

Figure load(int port, int pid, const std::string& path, std::size_t least_bytes, int connections, int seconds) {
  test::HttpCall call;
  call.method = "GET";
  call.target = path;
  auto good = [least_bytes](const test::HttpAnswer& a) { return a.status == 200 && a.body.size() >= least_bytes; };
  // Warm-up: connections and the servers' first reads out of the figure.
  (void)test::drive_load(
      port, connections, 200, std::chrono::seconds(5), [&](int) { return call; }, good);
  const double cpu_before = cpu_seconds(pid);
  const auto f = test::drive_load(
      port, connections, 1 << 30, std::chrono::seconds(seconds), [&](int) { return call; }, good);
  const double cpu = cpu_seconds(pid) - cpu_before;
  check(f.failures == 0, fmt::format("{} failed calls on {} at port {}", f.failures, path, port));
  return {static_cast<double>(f.requests) / f.seconds, f.p50_us / 1000, cpu / f.seconds};
}

std::string fetch(int port, const std::string& path) {
  test::HttpCall call;
  call.method = "GET";
  call.target = path;
  const auto a = test::http_call(port, call);
  check(a.status == 200, fmt::format("GET {} on {}: {}", path, port, a.status));
  return a.body;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  const auto module_root = dir.path() / "root";
  stdfs::create_directories(module_root / ".kavro-placement");
  ::chmod((module_root / ".kavro-placement").c_str(), 0700);
  const std::string inc(kIncarnation);
  const kavro::deployment::BoundaryFile boundary{1, "root", "root", inc, "main", "root@" + inc + "/main"};
  const auto js = kavro::bench::web_app_bundle();
  const auto placed = kavro::deployment::restore_prepared_release(
      module_root / ".kavro-placement" / "root-placement", boundary,
      kavro::deployment::testing::make_release(index_page(), "root", {{"dist/assets/index-3f9a1c.js", js}}),
      "dist/index.html", kavro::deployment::kRootGenerationLimits);
  check(placed.has_value(), "placing the root: " + (placed ? std::string() : placed.error().text()));
  // node serves the very files the placement holds.
  stdfs::path dist;
  for (const auto& e : stdfs::recursive_directory_iterator(module_root / ".kavro-placement")) {
    if (e.path().filename() == "index.html" && e.path().parent_path().filename() == "dist")
      dist = e.path().parent_path();
  }
  check(!dist.empty(), "no dist folder in the placement");

  const int ours_port = test::free_port();
  const std::map<std::string, std::string> env{{"MODULE_ROOT", module_root.string()},
                                               {"SURREAL_ENDPOINT", "http://127.0.0.1:9"},
                                               {"SURREAL_USER", "root"},
                                               {"SURREAL_PASS", "bench"},
                                               {"KAVRO_MCP_URL", "http://127.0.0.1:9"},
                                               {"KAVRO_PUBLIC_ORIGIN", "http://127.0.0.1:" + std::to_string(ours_port)},
                                               {"MCP_OAUTH_CLIENT_ID", "kavro-web"},
                                               {"KAVRO_WEB_BIND", "127.0.0.1:" + std::to_string(ours_port)}};
  test::ServiceProcess ours(KAVRO_PLACE_PROGRAM, {"serve"}, env, dir.path().string());
  const int node_port = test::free_port();
  const auto script = test::source_dir() / "local-stack/bench/node_static_server.mjs";
  test::ServiceProcess node("/usr/bin/node", {script.string(), dist.string(), std::to_string(node_port)}, {},
                            dir.path().string());
  check(node.wait_for("listening on"), "node start: " + node.output());
  for (int i = 0; i < 200; ++i) {
    test::HttpCall probe;
    probe.method = "GET";
    probe.target = "/";
    if (test::http_call(ours_port, probe).status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The same bundle from both; the page the program sends carries its mount
  // and policy, so only its presence is checked.
  check(fetch(ours_port, kAsset) == js && fetch(node_port, kAsset) == js, "the servers send different bundles");
  check(fetch(ours_port, "/").find("<div id=\"app\"></div>") != std::string::npos, "our index.html");
  check(fetch(node_port, "/") == index_page(), "node's index.html");

  std::printf("place_serve_bench: %d s a figure, kavro-place serve against node's http (one process)\n", seconds);
  std::printf("  %-20s %5s %11s %8s %6s %11s %8s %6s %7s\n", "file", "conns", "ours req/s", "p50 ms", "cores",
              "node req/s", "p50 ms", "cores", "ratio");
  const std::vector<std::pair<std::string, std::string>> files = {{"index.html", "/"}, {"JS asset (160 KiB)", kAsset}};
  for (const auto& [name, path] : files) {
    const std::size_t least = path == kAsset ? kAssetBytes : index_page().size() / 2;
    for (const int connections : {1, 32}) {
      const auto a = load(ours_port, ours.pid(), path, least, connections, seconds);
      const auto b = load(node_port, node.pid(), path, least, connections, seconds);
      std::printf("  %-20s %5d %11.0f %8.3f %6.2f %11.0f %8.3f %6.2f %7.2f\n", name.c_str(), connections, a.rate,
                  a.p50_ms, a.cores, b.rate, b.p50_ms, b.cores, a.rate / b.rate);
      std::fflush(stdout);
    }
  }
  if (!kavro::bench::nginx_and_wrk_installed()) {
    std::printf("nginx or wrk not installed (apt-get install nginx-light wrk): no figure against nginx\n");
    return 0;
  }
  // nginx started by root serves as an unprivileged user, so it gets a copy
  // of the files in folders open to it.
  test::TempDir open_dir;
  const auto nginx_dist = open_dir.path() / "dist";
  stdfs::copy(dist, nginx_dist, stdfs::copy_options::recursive);
  for (const auto& e : stdfs::recursive_directory_iterator(open_dir.path())) {
    stdfs::permissions(e.path(), stdfs::perms::others_read | stdfs::perms::others_exec, stdfs::perm_options::add);
  }
  stdfs::permissions(open_dir.path(), stdfs::perms::others_read | stdfs::perms::others_exec, stdfs::perm_options::add);
  const auto nginx_dir = open_dir.path() / "nginx";
  stdfs::create_directories(nginx_dir);
  const int nginx_port = test::free_port();
  std::ofstream(nginx_dir / "nginx.conf") << kavro::bench::nginx_config(nginx_dir, nginx_dist, nginx_port);
  test::ServiceProcess nginx(kavro::bench::kNginx,
                             {"-p", nginx_dir.string(), "-c", (nginx_dir / "nginx.conf").string(), "-g", "daemon off;"},
                             {}, nginx_dir.string());
  check(kavro::bench::accepts_within(nginx_port, std::chrono::seconds(20)), "nginx start: " + nginx.output());
  check(fetch(nginx_port, kAsset) == js && fetch(nginx_port, "/") == index_page(), "nginx sends other files");
  std::printf("\nwrk, %d s a figure: kavro-place serve against nginx with 2 workers\n", seconds);
  std::printf("  %-20s %5s %11s %12s %7s\n", "file", "conns", "ours req/s", "nginx req/s", "ratio");
  for (const auto& [name, path] : files) {
    for (const int connections : {1, 32}) {
      const double a = kavro::bench::wrk_requests_per_second(fmt::format("http://127.0.0.1:{}{}", ours_port, path),
                                                             connections, seconds);
      const double b = kavro::bench::wrk_requests_per_second(fmt::format("http://127.0.0.1:{}{}", nginx_port, path),
                                                             connections, seconds);
      std::printf("  %-20s %5d %11.0f %12.0f %7.2f\n", name.c_str(), connections, a, b, a / b);
      std::fflush(stdout);
    }
  }
  nginx.signal(SIGQUIT);
  nginx.wait_exit();
  return 0;
}
