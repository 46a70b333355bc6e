/*
 * Turns environment variables and the placed root on disk into one running web server.
 * read_serve_settings collects the settings first, then serve_placed_root looks up the active
 * generation, builds the database configuration and the browser script, and checks the files to be
 * served. All of it ends up in a shared AppServerState that is handed to the server, whose task is
 * then awaited. The generation is looked up once, so the state keeps pointing at the same folder
 * while the server runs.
 */
#include "modes/serve_mode.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "config/module_app_origin.hpp"
#include "deployment/local_target.hpp"
#include "http/listen_address.hpp"
#include "runtime/place_env.hpp"
#include "serve/app_server.hpp"
#include "serve/app_server_state.hpp"
#include "serve/browser_config.hpp"
#include "serve/module_serving.hpp"
#include "text/trailing_slashes.hpp"

namespace kavro::modes {
namespace {

using ServeOutcome = std::expected<void, error::ContextError>;

constexpr std::string_view kDefaultWebBind = "0.0.0.0:8080";

// Returns a string of its own, because the view it is cut from points into the caller's text.
std::string cut_trailing_slashes(std::string_view text) { return std::string(text::without_trailing_slashes(text)); }

// The settings as values already checked and defaulted: after read_serve_settings succeeds, just
// module_app_origin_pattern may still be empty, which it is when its variable is unset.
struct ServeSettings {
  runtime::DatabaseEnv db;
  std::string mcp_url;
  std::string public_origin;
  std::string public_web_url;
  std::string public_mcp_url;
  std::string oauth_client_id;
  http::ListenAddress listen;
  std::filesystem::path child_generations_dir;
  std::string module_app_origin_pattern;
};

// Steps that only read the environment, in the order that decides which
// missing variable is reported.
std::expected<ServeSettings, error::ContextError> read_serve_settings() {
  ServeSettings s;
  auto db = runtime::read_database_env();
  if (!db) return std::unexpected(std::move(db.error()));
  s.db = std::move(*db);
  auto mcp = runtime::required_env("KAVRO_MCP_URL");
  if (!mcp) return std::unexpected(std::move(mcp.error()));
  s.mcp_url = std::move(*mcp);
  auto origin = runtime::required_env("KAVRO_PUBLIC_ORIGIN");
  if (!origin) return std::unexpected(std::move(origin.error()));
  s.public_origin = cut_trailing_slashes(*origin);
  auto web = runtime::optional_env("KAVRO_PUBLIC_WEB_URL");
  // The fallback is the origin after its slashes were cut, so public_origin has to be filled in
  // before this line. With only KAVRO_PUBLIC_ORIGIN set, the web URL and the MCP URL below both
  // equal it.
  s.public_web_url = web ? cut_trailing_slashes(*web) : s.public_origin;
  auto public_mcp = runtime::optional_env("KAVRO_PUBLIC_MCP_URL");
  s.public_mcp_url = public_mcp ? cut_trailing_slashes(*public_mcp) : s.public_origin;
  auto client = runtime::required_env("MCP_OAUTH_CLIENT_ID");
  if (!client) return std::unexpected(std::move(client.error()));
  s.oauth_client_id = std::move(*client);
  // Without the variable the server listens on port 8080 of every IPv4 interface. The default
  // takes the same way through the parser as a value that was set.
  const auto bind = runtime::optional_env("KAVRO_WEB_BIND").value_or(std::string(kDefaultWebBind));
  auto listen = http::parse_listen_address(bind);
  if (!listen) {
    return std::unexpected(error::ContextError("KAVRO_WEB_BIND is not a valid `host:port`", {listen.error()}));
  }
  s.listen = std::move(*listen);
  // Each module's app on a host of its own, where the deployment's names
  // give one (the local stack: hosts under localhost).
  if (auto pattern = runtime::optional_env("KAVRO_MODULE_APP_ORIGIN")) {
    // An unset variable is fine and leaves the pattern empty, but one that is set and malformed
    // stops the start-up instead of being ignored.
    if (!config::valid_module_app_origin_pattern(*pattern)) {
      return std::unexpected(
          error::ContextError("KAVRO_MODULE_APP_ORIGIN must be an http(s) origin with one {module} in its host"));
    }
    s.module_app_origin_pattern = std::move(*pattern);
  }
  auto children = runtime::optional_env("KAVRO_CHILD_GENERATIONS");
  // The default is the same folder that placement_paths names for the place mode, so the two
  // spellings of child-generations have to stay equal.
  s.child_generations_dir = children ? std::filesystem::path(*children) : s.db.placement_dir / "child-generations";
  return s;
}

std::string public_database_url(const std::string& public_origin) {
  // An address set in the environment wins; otherwise the browser reaches the database through the
  // public origin, with its scheme changed to the websocket one.
  if (auto set = runtime::public_surreal_url_from_env()) return cut_trailing_slashes(*set);
  return serve::with_websocket_schemes(public_origin);
}

}  // namespace

boost::asio::awaitable<ServeOutcome> serve_placed_root() {
  auto settings = read_serve_settings();
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  auto& s = *settings;

  const auto root_placement = s.db.placement_dir / "root-placement";
  auto active = deployment::read_local_boundary(root_placement);
  if (!active) {
    co_return std::unexpected(
        error::ContextError(fmt::format("read active root generation: {}", active.error().text())));
  }
  // The result has two layers: an error means the boundary could not be read, while an empty
  // optional means that nothing is placed there yet, for which the message tells the operator what
  // to run.
  if (!*active) {
    co_return std::unexpected(error::ContextError(
        fmt::format("no placed root under {} — run `kavro-place` (place) first", root_placement.string())));
  }
  const auto generation = std::move(**active);

  // env is still needed for the script below and is moved into the serving configuration later, so
  // the script has to be rendered before that move.
  auto env = runtime::with_database(
      runtime::local_env_config(s.db.user, s.db.password, s.db.endpoint, s.db.module_root), s.db.database);
  const auto surreal_public = public_database_url(s.public_origin);
  auto script = serve::root_config_script(surreal_public, s.public_mcp_url, s.oauth_client_id, env.surreal_database);

  std::fputs(fmt::format("serving placed root {} on {} as {} (mcp {}, surrealdb {})\n", generation.string(),
                         s.listen.text(), s.public_web_url, s.public_mcp_url, surreal_public)
                 .c_str(),
             stderr);
  // Both file checks run after the announcement, so a start that fails here has already printed
  // the generation it tried to serve.
  if (!serve::is_regular_file_at(generation / "descriptor.json")) {
    co_return std::unexpected(
        error::ContextError(fmt::format("installed generation missing descriptor.json: {}", generation.string())));
  }
  if (!serve::holds_web_app_index(generation)) {
    co_return std::unexpected(
        error::ContextError(fmt::format("installed generation missing dist/index.html: {}", generation.string())));
  }

  auto state = std::make_shared<serve::AppServerState>();
  state->generation_dir = generation;
  state->config_script = std::move(script);
  // Filled by position, and most of the values are strings, so two swapped entries would still
  // compile. public_mcp_url is meant to appear twice in a row.
  state->serving =
      serve::ServingConfig{surreal_public,    s.mcp_url,      s.public_mcp_url,        s.public_mcp_url,
                           s.oauth_client_id, std::move(env), s.child_generations_dir, s.module_app_origin_pattern,
                           s.public_web_url};

  auto server = co_await serve::start_app_server(std::move(state), s.listen);
  if (!server) co_return std::unexpected(std::move(server.error()));
  // Suspends until the server's task ends; in normal service this is where the coroutine stays.
  auto joined = co_await server->join();
  if (!joined) co_return std::unexpected(error::ContextError("app server task", {std::move(joined.error().text)}));
  co_return ServeOutcome{};
}

}  // namespace kavro::modes
