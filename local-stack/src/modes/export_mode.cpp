/*
 * Serves a single registry module as its own site, stopping at the first step that fails. Settings
 * come from the environment; the registry rows read through the root module then have to confirm
 * the configured module, incarnation and key. Only after that are the settings and the database
 * client handed to the app server, and the coroutine stays suspended until the server's task ends.
 */
#include "modes/export_mode.hpp"

#include <memory>
#include <string>
#include <utility>

#include "db/connection.hpp"
#include "http/listen_address.hpp"
#include "module/module_address.hpp"
#include "registry/module_chain.hpp"
#include "registry/module_lookup.hpp"
#include "registry/registry_snapshot.hpp"
#include "runtime/place_env.hpp"
#include "serve/app_server.hpp"
#include "serve/app_server_state.hpp"

namespace kavro::modes {
namespace {

using ExportOutcome = std::expected<void, error::ContextError>;

constexpr std::string_view kIdentityDisagrees = "export destination identity disagrees with its prepared registry";
constexpr std::string_view kExportClientId = "kavro-dev";

struct ExportSettings {
  config::EnvConfig env;
  std::string module;
  std::string incarnation;
  std::string key;
  std::string child_generations;
  std::string mcp_url;
  std::string surreal_public_url;
  std::string bind;
};

// Every reading is required here, in the order that decides which missing
// variable is reported; SURREAL_ENDPOINT is read twice on purpose (the
// second reading is what browsers are told).
std::expected<ExportSettings, error::ContextError> read_export_settings() {
  std::string values[4];
  const char* const database_names[] = {"SURREAL_ENDPOINT", "SURREAL_USER", "SURREAL_PASS", "MODULE_ROOT"};
  for (int i = 0; i < 4; ++i) {
    auto v = runtime::required_env(database_names[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    values[i] = std::move(*v);
  }
  ExportSettings s;
  // The arguments follow a different order from the names above: user, password, endpoint, module
  // root. The endpoint, values[0], therefore comes third.
  s.env = runtime::local_env_config(values[1], values[2], values[0], values[3]);
  auto database = runtime::required_env("SURREAL_DATABASE");
  if (!database) return std::unexpected(std::move(database.error()));
  s.env = runtime::with_database(std::move(s.env), *database);
  // `targets` and `names` pair up by index, so both must keep the same order and match the loop's
  // bound of 7. Index 5, for example, puts SURREAL_ENDPOINT into `surreal_public_url`.
  std::string* const targets[] = {&s.module,  &s.incarnation,        &s.key, &s.child_generations,
                                  &s.mcp_url, &s.surreal_public_url, &s.bind};
  const char* const names[] = {
      "KAVRO_EXPORT_MODULE", "KAVRO_EXPORT_INCARNATION", "KAVRO_EXPORT_KEY", "KAVRO_CHILD_GENERATIONS",
      "KAVRO_MCP_URL",       "SURREAL_ENDPOINT",         "KAVRO_WEB_BIND"};
  for (int i = 0; i < 7; ++i) {
    auto v = runtime::required_env(names[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *targets[i] = std::move(*v);
  }
  return s;
}

}  // namespace

boost::asio::awaitable<ExportOutcome> serve_export() {
  auto settings = read_export_settings();
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  auto& s = *settings;
  // Parsed before the database is contacted, so a malformed bind address fails without opening a
  // connection.
  auto listen = http::parse_listen_address(s.bind);
  if (!listen) co_return std::unexpected(error::ContextError("export bind", {listen.error()}));

  auto client = co_await db::connect_database(s.env);
  if (!client) co_return std::unexpected(error::ContextError(client.error().text()));
  const auto root = module::parse_module_address("root");
  auto snapshot = co_await registry::read_registry_rows(*root, *client);
  if (!snapshot) co_return std::unexpected(error::ContextError(snapshot.error().text()));

  auto module = module::parse_module_address(s.module);
  if (!module) co_return std::unexpected(error::ContextError(module.error().text()));
  auto recorded = registry::lookup_registry_module(*snapshot, *module);
  if (!recorded) co_return std::unexpected(error::ContextError(recorded.error().text()));
  // Finding the address is not enough: a module recorded there with another incarnation is
  // refused.
  if (recorded->incarnation.text() != s.incarnation)
    co_return std::unexpected(error::ContextError(std::string(kIdentityDisagrees)));
  // The whole key is one segment: a slash in it separates nothing.
  auto path = registry::resolve_child_key_path(*snapshot, {s.key});
  // The key must resolve to exactly one module, the configured one. A path of two modules is
  // refused even if its first is the right one.
  if (!path || path->size() != 1 || path->front() != *module) {
    co_return std::unexpected(error::ContextError(std::string(kIdentityDisagrees)));
  }

  auto state = std::make_shared<serve::AppServerState>();
  // `s.env` is moved from here and must not be read from `s` afterwards; `s.key` is a separate
  // member and still intact for the binding below.
  state->serving = serve::ServingConfig{
      s.surreal_public_url, s.mcp_url,           s.mcp_url, s.mcp_url, std::string(kExportClientId),
      std::move(s.env),     s.child_generations, {},        {}};
  state->export_binding = serve::ExportBinding{recorded->module.text(), recorded->incarnation.text(), s.key};
  // The client that read the registry is passed on to the server, so `client` must not be used
  // below.
  state->system_client.fill(std::make_shared<const db::DbClient>(std::move(*client)));

  auto server = co_await serve::start_app_server(std::move(state), std::move(*listen));
  if (!server) co_return std::unexpected(std::move(server.error()));
  auto joined = co_await server->join();
  if (!joined)
    co_return std::unexpected(error::ContextError("export app server task", {std::move(joined.error().text)}));
  co_return ExportOutcome{};
}

}  // namespace kavro::modes
