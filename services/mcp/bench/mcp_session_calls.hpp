#pragma once
// What the service benches send: a bearer signed in through the SDK's OAuth
// provider, MCP sessions opened on it, tool calls on a session, and the
// front's request count once its log has caught up.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "front_requests.hpp"
#include "node_peer.hpp"
#include "test_http.hpp"

namespace kavro::bench {

// An access token for `email`, through the SDK's OAuth provider.
inline std::string sign_in(const std::string& mcp_url, const std::string& email, const std::string& password) {
  const auto report = test::run_node_peer("mcp-peer", "sdk-sign-in.mjs", {mcp_url, email, password});
  if (!report.contains("access_token")) throw std::runtime_error("sign-in failed: " + report.dump());
  return report["access_token"].get<std::string>();
}

inline test::HttpCall mcp_post(const std::string& bearer, const std::string& session, const nlohmann::json& message) {
  test::HttpCall c;
  c.method = "POST";
  c.target = "/mcp";
  c.headers = {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}};
  if (!bearer.empty()) c.headers.emplace_back("authorization", "Bearer " + bearer);
  if (!session.empty()) {
    c.headers.emplace_back("mcp-session-id", session);
    c.headers.emplace_back("mcp-protocol-version", "2025-06-18");
  }
  c.body = message.dump();
  return c;
}

inline nlohmann::json tool_message(int n, const std::string& name, const nlohmann::json& arguments) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", n + 1},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}};
}

// `count` MCP sessions opened on `port`, each initialized.
inline std::vector<std::string> open_sessions(int port, const std::string& bearer, int count) {
  const nlohmann::json init = {{"jsonrpc", "2.0"},
                               {"id", 0},
                               {"method", "initialize"},
                               {"params",
                                {{"protocolVersion", "2025-06-18"},
                                 {"capabilities", nlohmann::json::object()},
                                 {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
  const nlohmann::json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const auto opened = test::http_call(port, mcp_post(bearer, "", init));
    const auto found = opened.headers.find("mcp-session-id");
    if (opened.status != 200 || found == opened.headers.end()) {
      throw std::runtime_error("initialize failed: " + std::to_string(opened.status) + " " + opened.body);
    }
    (void)test::http_call(port, mcp_post(bearer, found->second, initialized));
    out.push_back(found->second);
  }
  return out;
}

// The front's request count once its log stops growing: it writes a line
// after the answer is out.
inline std::size_t settled_front_requests() {
  using namespace std::chrono_literals;
  std::size_t last = front_request_lines().size();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    const auto now = front_request_lines().size();
    if (now == last) return now;
    last = now;
  }
  return last;
}

}  // namespace kavro::bench
