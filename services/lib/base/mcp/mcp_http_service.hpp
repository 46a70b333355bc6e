#pragma once
// The MCP protocol server over streamable HTTP, as one HTTP handler for the
// MCP endpoint: POST carries JSON-RPC messages (answered as JSON or as an
// event stream), GET opens a session's standing event stream, DELETE ends
// a session. It checks Host and Origin against allow lists, keeps sessions
// by `mcp-session-id`, negotiates the protocol version, enforces the
// request `_meta` rule, and answers every request kind the session's
// handler does not take with the protocol's defaults.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/stop_signal.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "mcp/server_handler.hpp"
#include "mcp/session_manager.hpp"

namespace kavro::mcp {

// Builds the handler of a new session from the HTTP request that opens it
// (layers may have put the caller on it); an error text refuses the session.
using SessionFactory = std::function<std::expected<std::shared_ptr<ServerHandler>, std::string>(http::Request&)>;

struct McpServiceConfig {
  SessionFactory factory;
  // Ends every session and stream when it fires.
  async::StopSignal stop;
  // Host header values accepted, without port ("localhost", "[::1]", "::1").
  std::vector<std::string> allowed_hosts;
  // Origin header values accepted when a request carries one.
  std::vector<std::string> allowed_origins;
  // Answer POSTs with a JSON body instead of an event stream.
  bool json_response = false;
  // A comment line on idle event streams, so proxies and clients see the
  // connection alive and a gone client is noticed.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
  // Sessions unused this long are dropped.
  std::chrono::milliseconds session_idle_limit{std::chrono::hours(1)};
  // How many sessions one owner and the service keep open.
  SessionLimits session_limits;
};

class McpHttpService {
 public:
  explicit McpHttpService(McpServiceConfig config);

  [[nodiscard]] boost::asio::awaitable<http::Response> handle(http::Request& request) const;
  [[nodiscard]] SessionManager& sessions() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// True when the Host header value `host` (with or without a port) names one
// of `allowed` (compared without regard to case).
[[nodiscard]] bool host_allowed(std::string_view host, const std::vector<std::string>& allowed);

}  // namespace kavro::mcp
