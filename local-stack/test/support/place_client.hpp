#pragma once
// The client side of kavro-place's program tests: curl as the client,
// answers split into status, headers and body, and waits for the app server
// to listen.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/process_runner.hpp"

namespace kavro::place::testing {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("(absent)") : it->second;
  }
};

// The final answer of curl's `-i` output (interim 1xx heads skipped).
inline Answer parse_curl_answer(std::string raw) {
  while (raw.starts_with("HTTP/1.1 1")) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) break;
    raw.erase(0, head_end + 4);
  }
  Answer a;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return a;
  a.body = raw.substr(end + 4);
  std::size_t pos = raw.find("\r\n");
  a.status = std::stoi(raw.substr(9, 3));
  while (pos < end) {
    const auto next = raw.find("\r\n", pos + 2);
    const auto line = raw.substr(pos + 2, next - pos - 2);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers[name] = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
    pos = next;
  }
  return a;
}

// One request by curl; `-I` for HEAD so curl expects no body. `extra` goes
// before the URL (headers, a body).
inline Answer curl(int port, std::string_view method, std::string_view target,
                   const std::vector<std::string>& extra = {}) {
  proc::Command cmd;
  cmd.program = "curl";
  cmd.env = proc::base_environment();
  cmd.args = {"-s", "-i", "--path-as-is", "--max-time", "120"};
  if (method == "HEAD") {
    cmd.args.push_back("-I");
  } else {
    cmd.args.insert(cmd.args.end(), {"-X", std::string(method)});
  }
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.args.push_back("http://127.0.0.1:" + std::to_string(port) + std::string(target));
  auto out = proc::run(cmd);
  EXPECT_TRUE(out && out->success()) << target;
  if (!out) return {};
  return parse_curl_answer(out->out);
}

inline bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline bool wait_listening(int port) {
  for (int i = 0; i < 1200; ++i) {
    if (port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kavro::place::testing
