#pragma once
// MCP servers on 127.0.0.1 that do what the official SDK will not: answer
// the first request with a redirect, never answer, or answer tools/list
// with a next cursor for ever (each page one tool named "again"); and one
// whose answers after the handshake a test scripts.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_http_server.hpp"

namespace kavro::test {

struct MisbehavingMcpServers {
  FakeHttpServer redirect{[](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply reply{302, ""};
    reply.headers.emplace_back("Location", "http://169.254.169.254/");
    return reply;
  }};
  FakeHttpServer silent{[](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply reply{200, ""};
    reply.hang = true;
    return reply;
  }};
  FakeHttpServer endless{[](const FakeHttpServer::Request& r) {
    const auto message = nlohmann::json::parse(r.body, nullptr, false);
    if (r.method != "POST" || !message.is_object() || !message.contains("id")) return FakeHttpServer::Reply{202, ""};
    nlohmann::json result = {
        {"tools", nlohmann::json::array({{{"name", "again"}, {"inputSchema", {{"type", "object"}}}}})},
        {"nextCursor", "more"}};
    if (message["method"] == "initialize") {
      result = {{"protocolVersion", "2025-11-25"},
                {"capabilities", nlohmann::json::object()},
                {"serverInfo", {{"name", "endless"}, {"version", "1"}}}};
    }
    FakeHttpServer::Reply reply{200,
                                nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump()};
    reply.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s1"}};
    return reply;
  }};
};

// An MCP server that answers initialize as it should (session "s1") and
// every later request as `reply` makes of the JSON-RPC message.
struct ScriptedMcpServer {
  std::function<FakeHttpServer::Reply(const nlohmann::json& message)> reply;
  FakeHttpServer http{[this](const FakeHttpServer::Request& r) {
    const auto message = nlohmann::json::parse(r.body, nullptr, false);
    if (r.method != "POST" || !message.is_object() || !message.contains("id")) return FakeHttpServer::Reply{202, ""};
    if (message["method"] == "initialize") {
      const nlohmann::json result = {{"protocolVersion", "2025-11-25"},
                                     {"capabilities", nlohmann::json::object()},
                                     {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}};
      FakeHttpServer::Reply init{200,
                                 nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump()};
      init.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s1"}};
      return init;
    }
    return reply(message);
  }};
  // Every request as received (headers included), for tests that look at the bearer.
  [[nodiscard]] std::vector<FakeHttpServer::Request> requests() const { return http.requests(); }
};

// A JSON answer holding `result` for the request `message`.
inline FakeHttpServer::Reply json_answer(const nlohmann::json& message, const nlohmann::json& result) {
  FakeHttpServer::Reply r{200, nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump()};
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

}  // namespace kavro::test
