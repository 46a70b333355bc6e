/*
 * Turns a parsed module path into registry ids and an identity, then uses them to choose the files
 * or configuration script that answer. For a module chain, resolve_module_path reads the registry
 * anew through the client that system_client keeps, and its result feeds generation_directory,
 * serve_stage_build and module_config_response. The client, the root's identity and the ids of
 * provisioned modules stay in AppServerState across requests. Only successes are stored there, so
 * a later request repeats a failed attempt.
 */
#include "serve/module_serving.hpp"

#include <sys/stat.h>

#include <mutex>

#include "db/connection.hpp"
#include "module/module_address.hpp"
#include "module_refresh/web_app_files.hpp"
#include "registry/module_chain.hpp"
#include "registry/module_lookup.hpp"
#include "registry/registry_snapshot.hpp"
#include "serve/browser_config.hpp"

namespace kavro::serve {
namespace {

constexpr int kModuleUnavailable = 503;
constexpr int kModuleRefused = 403;

bool is_directory_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a symbolic link counts as an entry even when its target is gone, unlike in
// is_directory_at, which follows links.
bool entry_exists_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// "__web_app", and "__web_app/" not followed by a segment and more.
bool is_refused_stage_path(std::string_view path) {
  if (path == "__web_app") return true;
  if (path.starts_with("__web_app/")) {
    // 10 is the length of "__web_app/". For "__web_app/abc/x.js" the rest is "abc/x.js" with its
    // slash at 3, and 4 < 8 lets it pass. "__web_app/abc/" gives 4 >= 4 and is refused, as is
    // "__web_app//x", whose slash is at 0.
    const auto rest = path.substr(10);
    const auto slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 >= rest.size()) return true;
  }
  // This applies to every path, not just those under "__web_app". The ".." test looks for the two
  // characters anywhere, so a name like "a..b.js" is refused too.
  return path.find_first_of("#?\\") != std::string_view::npos || path.find("..") != std::string_view::npos;
}

}  // namespace

bool is_regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

boost::asio::awaitable<std::variant<std::shared_ptr<const db::DbClient>, int>> system_client(AppServerState& state) {
  if (const auto* client = state.system_client.get()) co_return *client;
  auto guard = co_await state.system_client.lock_for_fill();
  // Another request may have filled the slot while this one waited for the guard. Without this
  // second look each waiter would open a connection of its own.
  if (const auto* client = state.system_client.get()) co_return *client;
  auto opened = co_await db::connect_database(state.serving.env);
  if (!opened) co_return kModuleUnavailable;
  auto client = std::make_shared<const db::DbClient>(std::move(*opened));
  state.system_client.fill(client);
  co_return client;
}

namespace {

const module::ModuleId kRootModule("root");

// Reads the rows on each call, so a registry change shows at the next one. No client and
// unreadable rows both come back as nothing, which resolve_module_path answers with 503.
boost::asio::awaitable<std::optional<registry::RegistrySnapshot>> read_served_registry(AppServerState& state) {
  auto client = co_await system_client(state);
  if (std::holds_alternative<int>(client)) co_return std::nullopt;
  auto rows = co_await registry::read_registry_rows(kRootModule, *std::get<0>(client));
  if (!rows) co_return std::nullopt;
  co_return std::move(*rows);
}

ModuleIdentity identity_of(const module::ModuleRef& ref) { return {ref.module.text(), ref.incarnation.text()}; }

// The registry row's display name of an enabled module; nothing when there
// is none or it cannot be read.
boost::asio::awaitable<std::optional<std::string>> module_display_name(AppServerState& state,
                                                                       const std::string& module) {
  auto client = co_await system_client(state);
  if (std::holds_alternative<int>(client)) co_return std::nullopt;
  // The id is bound as a parameter and never becomes part of the statement's text.
  auto name = co_await db::query_statement(
      db::QueryBindings(*std::get<0>(client),
                        "SELECT VALUE name FROM ONLY type::record('module', $id) WHERE enabled = true;")
          .bind("id", module));
  if (!name || !name->is_string() || name->as_string().empty()) co_return std::nullopt;
  co_return name->as_string();
}

// Kept after the first success, so later calls for the root need no registry read. The guard and
// second look work as in system_client.
boost::asio::awaitable<std::optional<ModuleIdentity>> root_identity(AppServerState& state) {
  if (const auto* identity = state.root_identity.get()) co_return *identity;
  auto guard = co_await state.root_identity.lock_for_fill();
  if (const auto* identity = state.root_identity.get()) co_return *identity;
  auto snapshot = co_await read_served_registry(state);
  if (!snapshot) co_return std::nullopt;
  auto root = registry::lookup_registry_module(*snapshot, kRootModule);
  if (!root) co_return std::nullopt;
  state.root_identity.fill(identity_of(*root));
  co_return identity_of(*root);
}

}  // namespace

boost::asio::awaitable<ResolveOutcome> resolve_module_path(AppServerState& state, const ModulePath& path) {
  if (path.chain.empty()) {
    const auto builds = web_app_builds_dir(state);
    // Without a "root" entry among the builds, the root resolves with neither ids nor identity and
    // no database is needed. serve_stage_build then returns nothing for an accepted path, and the
    // caller goes on to the generation's files.
    if (!builds || !entry_exists_at(*builds / "root")) co_return ModuleResolution{};
    auto identity = co_await root_identity(state);
    if (!identity) co_return kModuleUnavailable;
    co_return ModuleResolution{{}, std::move(*identity)};
  }
  auto snapshot = co_await read_served_registry(state);
  if (!snapshot) co_return kModuleUnavailable;
  // Tells an unknown name from a wrong chain. For a/b, if b is no module's key the result is
  // unresolved; if both are keys but the chain does not resolve, the answer is 403 below.
  for (const auto& name : path.chain) {
    if (!registry::find_module_by_key(*snapshot, name)) co_return std::monostate{};
  }
  auto ids = registry::resolve_child_key_path(*snapshot, path.chain);
  if (!ids) co_return kModuleRefused;
  if (const auto& exported = state.export_binding) {
    auto first = registry::lookup_registry_module(*snapshot, ids->front());
    // An export serves only chains that start at the exported module. The incarnation must match
    // as well as the id, so the same id with another incarnation is refused.
    if (!first || first->module.text() != exported->module_id || first->incarnation.text() != exported->incarnation) {
      co_return kModuleRefused;
    }
  }
  auto last = registry::lookup_registry_module(*snapshot, ids->back());
  if (!last) co_return kModuleRefused;
  ModuleResolution resolution;
  resolution.ids.reserve(ids->size());
  for (const auto& id : *ids) resolution.ids.push_back(id.text());
  resolution.identity = identity_of(*last);
  co_return resolution;
}

bool holds_web_app_index(const std::filesystem::path& dir) { return is_regular_file_at(dir / "dist" / "index.html"); }

std::optional<std::filesystem::path> web_app_builds_dir(const AppServerState& state) {
  const auto& children = state.serving.child_generations_dir;
  // For "data/children" the result is "data/web-app-builds"; a bare "children" has no parent and
  // gives nothing.
  if (!children.has_parent_path()) return std::nullopt;
  return children.parent_path() / "web-app-builds";
}

std::optional<std::filesystem::path> generation_directory(const AppServerState& state,
                                                          const std::vector<std::string>& ids) {
  if (ids.empty()) return state.generation_dir;
  // Directories are flat: only the last id counts, so ids {a, b} look at b directly under the
  // child generations, not at a/b.
  auto candidate = state.serving.child_generations_dir / ids.back();
  if (is_regular_file_at(candidate / "descriptor.json") && holds_web_app_index(candidate)) {
    return candidate;
  }
  // The index is not checked on this branch, so a caller that needs the page must still ask
  // holds_web_app_index, as the routing does.
  if (state.export_binding && is_directory_at(candidate / "dist")) return candidate;
  return std::nullopt;
}

std::optional<BuiltResponse> serve_stage_build(const AppServerState& state,
                                               const std::optional<ModuleResolution>& resolution,
                                               std::string_view method, std::string_view path) {
  // Comes before the resolution is looked at, so a refused path is a 404 even when no build could
  // answer it.
  if (is_refused_stage_path(path)) return BuiltResponse::bare(404);
  const auto builds = web_app_builds_dir(state);
  if (!resolution || !resolution->identity || !builds) return std::nullopt;
  const auto& database = state.serving.env.surreal_database;
  if (!module::parse_address_token(database, "stage")) return BuiltResponse::bare(kModuleUnavailable);
  auto file = module_refresh::resolve_web_app_file(*builds, resolution->identity->module_id,
                                                   resolution->identity->incarnation, database, path);
  // The result has two levels: a failed lookup ends the request with 503, while a successful one
  // without a file returns nothing, which lets the caller try the generation directory.
  if (!file) return BuiltResponse::bare(kModuleUnavailable);
  if (!*file) return std::nullopt;
  return uncached_response(method, std::move(**file),
                           content_type_for_path(path.empty() ? std::string_view("index.html") : path));
}

boost::asio::awaitable<BuiltResponse> module_config_response(AppServerState& state, const ModuleResolution& resolution,
                                                             std::string_view method) {
  // The root's script does not come from here: the routing answers it from state.config_script.
  if (resolution.ids.empty()) co_return BuiltResponse::bare(404);
  // An export's script is made without asking the database for provisioning or a name.
  if (state.export_binding) {
    co_return uncached_response(
        method, export_config_script(state.serving, resolution.ids.back(), *state.export_binding), kJavaScriptType);
  }
  const auto& module = resolution.ids.back();
  const auto provisioned = co_await module_provisioned(state, module);
  // Read at each load, so a rename shows at the next one; a module whose
  // name cannot be read is shown by its id, as before.
  const auto name = co_await module_display_name(state, module);
  co_return uncached_response(method,
                              module_config_script(state.serving, module, provisioned,
                                                   name ? std::optional<std::string_view>(*name) : std::nullopt),
                              kJavaScriptType);
}

boost::asio::awaitable<std::optional<bool>> module_provisioned(AppServerState& state, const std::string& module) {
  {
    // The mutex is held only inside this block. It must be released before the co_awaits below,
    // since a suspended coroutine would keep it locked and might resume on another thread.
    std::lock_guard lock(state.provisioned_modules.lock);
    if (state.provisioned_modules.ids.contains(module)) co_return true;
  }
  const auto& database = state.serving.env.surreal_database;
  // An id or database name that does not parse is a definite false, and no connection is tried
  // with it.
  if (!module::parse_module_address(module) || !module::parse_address_token(database, "stage")) co_return false;
  auto client = co_await db::module_system_connection(state.serving.env, module, database);
  if (!client) co_return std::nullopt;
  auto info = co_await db::query_statement(db::QueryBindings(*client, "INFO FOR DB"));
  if (!info) co_return std::nullopt;
  const auto* tables = info->find("tables");
  // A false is not remembered, so a `user` table created later is noticed at the next call.
  if (tables == nullptr || !tables->is_object() || tables->find("user") == nullptr) co_return false;
  std::lock_guard lock(state.provisioned_modules.lock);
  state.provisioned_modules.ids.insert(module);
  co_return true;
}

}  // namespace kavro::serve
