#pragma once
// The application router: the builder that turns the checked settings into
// a running HTTP service (routes, layers, background tasks, the bound
// socket) and hands main the handles the drain needs.
//
// Subsystems add their routes in application_routes() (app_router.cpp),
// each into its group; a route is mounted only once its handler exists.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_api/app_state.hpp"
#include "async/stop_signal.hpp"
#include "async/task.hpp"
#include "auth_server/oauth_config.hpp"
#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "http/cors_layer.hpp"
#include "http/listen_address.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/mcp_http_service.hpp"
#include "oauth/authorization_state.hpp"
#include "service/drain.hpp"
#include "service/shutdown_gate.hpp"

namespace kavro::service {

// State of the files, git, AI, bots and web APIs.
struct ApiState {
  db::DbClient db;
  config::EnvConfig env;
  std::string database;
  std::string root_module;
  // Opens the bearer tokens of the APIs' door.
  std::shared_ptr<const oauth::AuthorizationState> auth;
};

// The routes of every subsystem, grouped as the builder mounts them.
struct AppRoutes {
  // The web-app routes merged with the OAuth router (the MCP endpoint among
  // them); unmatched requests go to `module_fallback` when it is set.
  http::Router app;
  std::optional<http::Handler> module_fallback;
  // The hosted git bridge: every request under /git.
  std::optional<http::Handler> hosted_git;
  // "/api/files", "/api/git", "/api/ai", "/api/bots", "/api/web", in this
  // order, each router already carrying its door layer and body limits.
  std::vector<std::pair<std::string, http::Router>> apis;
};

// The MCP protocol server's settings: sessions made by the session factory,
// ended by the MCP stop signal, Host and Origin checked against the lists.
[[nodiscard]] mcp::McpServiceConfig mcp_service_config(const app_api::AppState& app);

// The routes whose handlers exist; the single place subsystems mount into.
[[nodiscard]] AppRoutes application_routes(const app_api::AppState& app, const ApiState& api);

// The CORS settings of the whole application, answering `origins` and the
// module apps' origins of the pattern, when one is set.
[[nodiscard]] http::CorsOptions app_cors_options(std::vector<std::string> origins,
                                                 std::optional<std::string> module_app_origin_pattern = std::nullopt);

// The origins browsers may read answers from: the MCP endpoint's allowed
// origins, then the web app's origin when one is set and not among them.
[[nodiscard]] std::vector<std::string> cors_allowed_origins(const app_api::AppState& app);

// The routes as one handler: the groups nested, a retry time on every 503
// of theirs, CORS (for `origins`) around them, and the draining refusal
// outermost, so it wraps every route and fallback.
[[nodiscard]] http::Handler assemble_application(AppRoutes routes, const std::shared_ptr<ShutdownGate>& gate,
                                                 std::vector<std::string> origins,
                                                 std::optional<std::string> module_app_origin_pattern = std::nullopt);

// Host header values the MCP endpoint accepts: "localhost", "127.0.0.1",
// "[::1]", the listen IP, and the public origin's host when it has one.
[[nodiscard]] std::vector<std::string> mcp_allowed_hosts(const http::ListenAddress& listen,
                                                         std::string_view public_origin);
// Origin header values it accepts: the public origin when it is an http(s)
// origin, then every trimmed, non-empty entry of `extra` (MCP_ALLOWED_ORIGINS).
[[nodiscard]] std::vector<std::string> mcp_allowed_origins(std::string_view public_origin,
                                                           const std::optional<std::string>& extra);

struct RouterHandles {
  std::shared_ptr<ShutdownGate> gate;
  async::StopSignal http_stop;
  async::StopSignal http_force;
  async::StopSignal session_stop;
  async::StopSignal background_stop;
  HttpServerTask http_task;
  // The authorization-code sweep, once the authorization server runs one.
  std::optional<async::Task<void>> code_sweep;
  // The bound port (the listen port, or the one picked for port 0).
  std::uint16_t port = 0;
};

struct RouterInputs {
  db::DbClient db;
  auth_server::OAuthConfig oauth;
  config::EnvConfig env;
  std::string module_root;
  http::ListenAddress listen;
  // The HTTP server's settings; its drain deadline follows the service's.
  http::ServerOptions server;
  const auth_server::EnvLookup* environment = nullptr;  // process environment when null
  // Probe routes a test build of the service adds; empty in the program.
  std::function<void(AppRoutes&)> add_routes;
};

// The authorization server's state from the checked settings; the browser
// sign-in lasts as long as a refresh token.
[[nodiscard]] oauth::AuthorizationState make_authorization_state(const auth_server::OAuthConfig& config,
                                                                 config::EnvConfig env, db::DbClient root_client);

// Checks the database name ("MCP needs a valid stage database: …"), starts
// the background tasks, binds the listen address ("could not resolve to any
// address", or the system's error), assembles the application and starts
// the HTTP server task on `ex`.
[[nodiscard]] boost::asio::awaitable<std::expected<RouterHandles, std::string>> build_app_router(
    boost::asio::any_io_executor ex, RouterInputs in);

}  // namespace kavro::service
