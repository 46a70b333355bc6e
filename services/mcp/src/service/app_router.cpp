/*
 * Builds the service's HTTP application and starts it. build_app_router turns its inputs into one
 * shared AppState, starts the background tasks, prepares the hosted git store, binds the socket
 * and spawns the server task. The routes pass through two steps on the way: application_routes
 * makes them as separate parts, which the add_routes hook may still change, and
 * assemble_application joins the parts into one router and adds the layers. The smaller functions
 * derive what these steps need from the configuration: allowed hosts and origins, CORS options,
 * authorization settings. The returned handles carry the port, the gate, the tasks and the stop
 * signals.
 */
#include "service/app_router.hpp"

#include <algorithm>
#include <utility>

#include "ai_api/ai_api.hpp"
#include "app_api/app_actions.hpp"
#include "app_api/app_live.hpp"
#include "app_api/credential_home.hpp"
#include "app_api/module_endpoint.hpp"
#include "app_api/module_icons.hpp"
#include "app_api/module_info.hpp"
#include "app_api/settings_endpoints.hpp"
#include "async/blocking.hpp"
#include "async/task.hpp"
#include "auth_server/authorize/authorize_routes.hpp"
#include "auth_server/code_sweep.hpp"
#include "auth_server/handlers/metadata.hpp"
#include "auth_server/handlers/revoke.hpp"
#include "auth_server/handlers/token.hpp"
#include "auth_server/registration/register_client.hpp"
#include "bots_api/bots_api.hpp"
#include "bots_api/orphan_sweep.hpp"
#include "briefing/operating_discipline.hpp"
#include "config/module_app_origin.hpp"
#include "files_api/files_router.hpp"
#include "heartbeat/heartbeat_scheduler.hpp"
#include "hosted_git/git_api.hpp"
#include "hosted_git/git_events.hpp"
#include "hosted_git/hosted_store.hpp"
#include "hosted_git/official_seed.hpp"
#include "hosted_git/smart_http.hpp"
#include "hosted_git_tokens/token_api.hpp"
#include "http/drain_gate.hpp"
#include "http/retry_after.hpp"
#include "http/security_headers.hpp"
#include "http_door/http_door.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "mcp_endpoint/mcp_endpoint.hpp"
#include "mcp_endpoint/mcp_session.hpp"
#include "module/module_address.hpp"
#include "session/kept_module_sessions.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"
#include "web_api/web_api.hpp"

namespace kavro::service {

namespace asio = boost::asio;

namespace {

// The authorization server's routes: /mcp, /authorize, /token, /revoke,
// /register and the three discovery documents. Built twice, for the
// service's own endpoints and for the per-module endpoint, over one MCP
// service, so an MCP session is found whichever way it is reached.
http::Router oauth_router(const app_api::AppState& app, const std::shared_ptr<const mcp::McpHttpService>& mcp) {
  // Both builds are handed the same app.auth and app.oauth pointers, so the second router doubles
  // the routes but not the authorization state behind them.
  http::Router oauth_routes;
  mcp_endpoint::add_mcp_route(oauth_routes, app.auth, mcp);
  auth_server::handlers::add_metadata_routes(oauth_routes, app.oauth);
  auth_server::registration::add_registration_route(oauth_routes, *app.oauth);
  auth_server::authorize::add_authorize_routes(oauth_routes, app.auth);
  auth_server::handlers::add_token_route(oauth_routes, app.auth);
  auth_server::handlers::add_revoke_route(oauth_routes, app.auth);
  return oauth_routes;
}

}  // namespace

// Each call makes a new KeptModuleSessions inside the factory's ServiceState. application_routes
// calls this once and shares the resulting service, so both MCP routes work with one set of kept
// sessions; a second call would split them.
mcp::McpServiceConfig mcp_service_config(const app_api::AppState& app) {
  mcp::McpServiceConfig config;
  // The operating discipline's revision joins the instructions once the
  // briefing that carries the discipline exists.
  config.factory = mcp_endpoint::mcp_session_factory(
      app.module_root, briefing::operating_discipline_revision(),
      std::make_shared<const tool_kit::ServiceState>(tool_kit::ServiceState{
          app.env, app.db, app.database,
          std::make_shared<session::KeptModuleSessions>(session::KeptModuleSessions::keep_from_environment())}));
  // This signal is a child of handles.session_stop, separate from http_stop and background_stop,
  // so MCP sessions can be ended at their own moment of a shutdown.
  config.stop = app.mcp.stop;
  config.allowed_hosts = app.mcp.allowed_hosts;
  config.allowed_origins = app.mcp.allowed_origins;
  return config;
}

AppRoutes application_routes(const app_api::AppState& app, const ApiState& api) {
  AppRoutes routes;
  // Web-app routes (/api/app/…), then the OAuth router (/mcp, /authorize,
  // /token, /revoke, /register, the metadata documents) merged in, then the
  // per-module endpoint as module_fallback. Further web-app routes join
  // here, with `app` as their state, when their handlers land.
  app_api::add_module_icon_routes(routes.app, app);
  app_api::add_module_info_routes(routes.app, app);
  app_api::add_settings_routes(routes.app, app);
  app_api::add_credential_home_route(routes.app, app);
  app_api::add_app_live_route(routes.app, app);
  app_api::add_app_action_routes(routes.app, app);
  const auto mcp = std::make_shared<const mcp::McpHttpService>(mcp_service_config(app));
  routes.app.merge(oauth_router(app, mcp));
  // The first OAuth router was given away to merge, so the module endpoint gets a second one of
  // its own, over the same MCP service.
  routes.module_fallback =
      app_api::module_endpoint_handler(app, std::make_shared<const http::Router>(oauth_router(app, mcp)));
  routes.hosted_git = hosted_git::hosted_git_http(std::make_shared<const hosted_git::HostedGitState>(
      hosted_git::HostedGitState{app.db, app.module_root, app.auth}));
  //
  // The APIs go into
  // routes.apis in the order /api/files, /api/git, /api/ai, /api/bots,
  // /api/web, each built from its own copy of `api` with its door layer.
  const auto door = std::make_shared<const http_door::DoorState>(
      http_door::DoorState{api.auth, oauth::KnownUserInputs{api.db, api.env, api.database, api.root_module}});
  // All five APIs hold the same const DoorState; the git API receives it inside its TokenApiState.
  routes.apis.emplace_back("/api/files", files_api::files_api_router(door));
  // The ServiceState built here names only env, db and database; the kept module sessions belong
  // to the one made for MCP.
  routes.apis.emplace_back(
      "/api/git",
      hosted_git::git_api_router(std::make_shared<const hosted_git::GitApiState>(hosted_git::GitApiState{
          std::make_shared<const hosted_git_tokens::TokenApiState>(hosted_git_tokens::TokenApiState{door, api.db}),
          std::make_shared<const tool_kit::ServiceState>(tool_kit::ServiceState{api.env, api.db, api.database})})));
  routes.apis.emplace_back("/api/ai", ai_api::ai_api_router(door));
  routes.apis.emplace_back("/api/bots", bots_api::bots_api_router(door));
  routes.apis.emplace_back("/api/web", web_api::web_api_router(door));
  return routes;
}

// Takes its arguments by value because both end up inside the returned options, which outlive the
// call.
http::CorsOptions app_cors_options(std::vector<std::string> origins,
                                   std::optional<std::string> module_app_origin_pattern) {
  // Stays empty when no pattern is configured; the options then carry the origin list alone.
  std::function<bool(std::string_view)> module_apps;
  if (module_app_origin_pattern) {
    // The pattern is moved into the closure, since the CORS layer keeps calling it long after this
    // function's parameters are gone; a capture by reference would dangle.
    module_apps = [pattern = std::move(*module_app_origin_pattern)](std::string_view origin) {
      return config::is_some_module_app_origin(pattern, origin);
    };
  }
  // The members are filled by position. The first header list is what a page may send, the second
  // what its script may read from the answer: a browser hides headers such as retry-after from
  // cross-origin scripts unless they are exposed. mcp-session-id stands in both because it travels
  // both ways.
  return http::CorsOptions{
      {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"},
      {"authorization", "content-type", "kavro-module", "mcp-session-id", "mcp-protocol-version"},
      {"mcp-session-id", "kavro-turn", "retry-after", "www-authenticate"},
      std::move(origins),
      std::move(module_apps),
  };
}

// Works on a copy, so the web app's origin joins the CORS list without entering the list the MCP
// service checks with.
std::vector<std::string> cors_allowed_origins(const app_api::AppState& app) {
  auto origins = app.mcp.allowed_origins;
  const auto& web_app = app.oauth->app_origin;
  // With allowed origins A and B, a web app at B adds nothing and one at C gives A, B, C. The
  // comparison is on exact text.
  if (web_app && std::find(origins.begin(), origins.end(), *web_app) == origins.end()) origins.push_back(*web_app);
  return origins;
}

http::Handler assemble_application(AppRoutes routes, const std::shared_ptr<ShutdownGate>& gate,
                                   std::vector<std::string> origins,
                                   std::optional<std::string> module_app_origin_pattern) {
  http::Router app = std::move(routes.app);
  // The fallback hands requests on to routes that read their bodies as
  // they choose: nothing is buffered before it runs.
  if (routes.module_fallback) app.fallback(std::move(*routes.module_fallback), http::RouteOptions{{}, true});
  // The nested router has no routes but its fallback, so one handler receives whatever arrives
  // under /git.
  if (routes.hosted_git) {
    http::Router git;
    // Upload bodies are read and bounded by the bridge itself.
    git.fallback(std::move(*routes.hosted_git), http::RouteOptions{http::BodyLimit::none(), true});
    app.nest("/git", std::move(git));
  }
  for (auto& [prefix, router] : routes.apis) app.nest(prefix, std::move(router));
  app.layer(http::retry_after_layer());
  app.layer(http::cors_layer(app_cors_options(std::move(origins), std::move(module_app_origin_pattern))));
  app.layer(http::security_headers_layer());
  // The admission comes from the same gate that build_app_router returns in its handles, which
  // lets the holder of the handles act on requests to a handler already running.
  app.layer(http::drain_layer(gate->admission()));
  return std::move(app).into_handler();
}

std::vector<std::string> mcp_allowed_hosts(const http::ListenAddress& listen, std::string_view public_origin) {
  std::vector<std::string> hosts{"localhost", "127.0.0.1", "[::1]", listen.ip};
  if (auto parsed = url::parse(public_origin); parsed && parsed->host && parsed->host->kind != url::HostKind::kEmpty) {
    hosts.push_back(parsed->host->text);
  }
  return hosts;
}

// The public origin is kept as the text it was given, not rebuilt from its parsed parts, and only
// for http and https. The extra list is split at commas; if it is not valid UTF-8 it is skipped as
// a whole.
std::vector<std::string> mcp_allowed_origins(std::string_view public_origin, const std::optional<std::string>& extra) {
  std::vector<std::string> origins;
  if (auto parsed = url::parse(public_origin); parsed && (parsed->scheme == "http" || parsed->scheme == "https")) {
    origins.emplace_back(public_origin);
  }
  if (extra && text::is_valid_utf8(*extra)) {
    std::string_view rest = *extra;
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = text::trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) origins.emplace_back(piece);
      // Must come before the remove_prefix: npos + 1 wraps to 0, so the view would not shrink and
      // the last piece would be added forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return origins;
}

oauth::AuthorizationState make_authorization_state(const auth_server::OAuthConfig& config, config::EnvConfig env,
                                                   db::DbClient root_client) {
  oauth::AuthorizationSettings settings;
  settings.issuer = config.issuer;
  settings.public_origin = config.public_origin;
  settings.client_id = config.client_id;
  settings.client_secret = config.client_secret;
  settings.tenant_brand = config.tenant_brand;
  settings.app_origin = config.app_origin;
  settings.module_app_origin_pattern = config.module_app_origin_pattern;
  settings.app_credential_modules = config.app_credential_modules;
  // The bare count drops the duration's unit, so a change of the unit of refresh_token_ttl would
  // silently change this number.
  settings.browser_lifetime = static_cast<std::uint64_t>(config.refresh_token_ttl.count());
  settings.redirect_allowed_hosts = config.redirect_allowed_hosts;
  return oauth::build_authorization_state(std::move(settings), std::move(env), std::move(root_client));
}

asio::awaitable<std::expected<RouterHandles, std::string>> build_app_router(asio::any_io_executor ex, RouterInputs in) {
  const auth_server::EnvLookup env = in.environment ? *in.environment : auth_server::process_environment();
  RouterHandles handles;
  handles.gate = std::make_shared<ShutdownGate>();

  // Checked before any task is started, so this refusal leaves nothing running.
  auto database = module::parse_address_token(in.env.surreal_database, "stage");
  if (!database) co_return std::unexpected("MCP needs a valid stage database: " + database.error().text());

  // in.oauth is moved from here; everything below reads the configuration through this shared
  // pointer.
  auto oauth = std::make_shared<const auth_server::OAuthConfig>(std::move(in.oauth));
  app_api::AppState app{
      in.env,
      *database,
      std::string(app_api::kRootModule),
      in.db,
      oauth,
      in.module_root,
      app_api::McpServiceSettings{mcp_allowed_hosts(in.listen, oauth->public_origin),
                                  mcp_allowed_origins(oauth->public_origin, env("MCP_ALLOWED_ORIGINS")),
                                  handles.session_stop.child()},
      std::make_shared<const oauth::AuthorizationState>(make_authorization_state(*oauth, in.env, in.db))};
  ApiState api{in.db, in.env, *database, std::string(app_api::kRootModule), app.auth};
  // The background tasks (authorization-code sweep, orphaned bot-turn
  // sweep, heartbeat scheduler) start here, each on a child of
  // handles.background_stop, before the socket is bound.
  handles.code_sweep =
      async::spawn_void(ex, auth_server::oauth_code_sweep(app.auth->codes, handles.background_stop.child()));
  heartbeat::spawn_heartbeat_scheduler(ex, in.env, handles.background_stop.child());
  bots_api::spawn_orphan_turn_sweep(ex, in.env, handles.background_stop.child());

  // Leftovers of runs a crash interrupted, swept while no git works in the store.
  const hosted_git::HostedGitStore hosted_store{hosted_git::hosted_git_root(in.module_root)};
  // The closure owns its copy of the store. The sweep is awaited before the socket is bound, so no
  // request can start git in the store meanwhile.
  auto sweeping =
      async::run_blocking([hosted_store] { return hosted_git::sweep_hosted_git_temporaries(hosted_store); });
  auto swept = co_await std::move(sweeping);
  // Two levels can fail: the blocking call itself, or the sweep it ran. Either is only logged, and
  // startup goes on.
  if (!swept || !*swept) {
    log::warn(hosted_git::kHostedGitLogTarget, "hosted git startup sweep failed",
              {{"error", swept ? swept->error().text() : swept.error().text}});
  }

  // The release's own module trees, once per start, before anything is served.
  if (auto source = hosted_git::seed_source_repository(env("KAVRO_SOURCE_REPOSITORY"))) {
    auto seeding = hosted_git::seed_official_repositories(in.module_root, *source, in.db);
    co_await std::move(seeding);
  }

  auto server = http::Server::bind(ex, in.listen.ip, in.listen.port, in.server);
  if (!server) {
    handles.background_stop.fire();  // nobody will drain what was started
    co_return std::unexpected(server.error().message);
  }
  // Read before the server is moved into its task below. When port 0 is requested the system picks
  // one, so this value, not in.listen.port, is the one to connect to.
  handles.port = server->port();

  auto routes = application_routes(app, api);
  // The hook sees the complete set of parts and runs before they are joined, so what it adds gets
  // the same layers.
  if (in.add_routes) in.add_routes(routes);
  auto handler = assemble_application(std::move(routes), handles.gate, cors_allowed_origins(app),
                                      app.oauth->module_app_origin_pattern);

  handles.http_stop.on_fire([] { log::info(log::kOauthSseTarget, "OAuth SSE HTTP admission closed"); });
  // The server lives inside its task: serve() needs it for as long as it runs.
  auto serve = [](http::Server s, http::Handler h, async::StopSignal stop,
                  async::StopSignal force) -> asio::awaitable<std::expected<void, http::ServerError>> {
    // Everything arrives as by-value parameters, which the coroutine frame keeps. Captures would
    // live in the lambda object, which is destroyed when build_app_router returns while the server
    // is still running.
    auto served = s.serve(std::move(h), std::move(stop), std::move(force));
    co_return co_await std::move(served);
  };
  handles.http_task =
      async::spawn(ex, serve(std::move(*server), std::move(handler), handles.http_stop, handles.http_force));
  co_return handles;
}

}  // namespace kavro::service
