#pragma once
// MCP servers on 127.0.0.1 that do what the official SDK will not: answer
// the first request with a redirect, never answer, or answer tools/list
// with a next cursor for ever (each page one tool named "again").

#include <string>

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
    nlohmann::json result = {{"tools", nlohmann::json::array({{{"name", "again"}, {"inputSchema", {{"type", "object"}}}}})},
                             {"nextCursor", "more"}};
    if (message["method"] == "initialize") {
      result = {{"protocolVersion", "2025-11-25"},
                {"capabilities", nlohmann::json::object()},
                {"serverInfo", {{"name", "endless"}, {"version", "1"}}}};
    }
    FakeHttpServer::Reply reply{200, nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump()};
    reply.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s1"}};
    return reply;
  }};
};

}  // namespace kavro::test
