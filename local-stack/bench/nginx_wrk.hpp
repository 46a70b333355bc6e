#pragma once
// nginx with two workers as the baseline web server, and wrk as the load:
// what the app server benchmarks compare the app server with. Both come
// from Debian (`apt-get install nginx-light wrk`); only 127.0.0.1 is used.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "proc/process_runner.hpp"

namespace kavro::bench {

inline constexpr const char* kNginx = "/usr/sbin/nginx";
inline constexpr const char* kWrk = "/usr/bin/wrk";

[[nodiscard]] inline bool nginx_and_wrk_installed() {
  return std::filesystem::exists(kNginx) && std::filesystem::exists(kWrk);
}

inline void require(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// Requests per second wrk reaches on `url` (one wrk thread for one
// connection, two otherwise); any error answer or socket error stops the
// benchmark, so a rate is never taken from failures.
inline double wrk_requests_per_second(const std::string& url, int connections, int seconds) {
  proc::Command c;
  c.program = kWrk;
  c.args = {"-t", connections > 1 ? "2" : "1", "-c", std::to_string(connections),
            "-d", fmt::format("{}s", seconds), url};
  c.env = proc::base_environment();
  c.timeout = std::chrono::seconds(seconds + 60);
  auto out = proc::run(c);
  require(out && out->success(), "wrk on " + url + " failed: " + (out ? out->err : out.error().detail));
  std::smatch m;
  static const std::regex kRate(R"(Requests/sec:\s+([0-9.]+))");
  require(std::regex_search(out->out, m, kRate), "wrk output: " + out->out);
  static const std::regex kErrors(R"(Non-2xx or 3xx responses|Socket errors)");
  require(!std::regex_search(out->out, kErrors), "wrk saw errors on " + url + ": " + out->out);
  return std::stod(m[1].str());
}

// nginx serving `dist` on 127.0.0.1:`port` with two workers, sendfile on and
// no access log, every temporary folder under `dir`.
[[nodiscard]] inline std::string nginx_config(const std::filesystem::path& dir, const std::filesystem::path& dist,
                                              int port) {
  const auto d = dir.string();
  return fmt::format(R"(worker_processes 2;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  types {{ text/html html; text/javascript js; }}
  server {{
    listen 127.0.0.1:{port};
    root {dist};
    add_header Cache-Control no-store;
  }}
}}
)",
                     fmt::arg("d", d), fmt::arg("port", port), fmt::arg("dist", dist.string()));
}

[[nodiscard]] inline bool accepts_within(int port, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kavro::bench
