#include "serve/module_serving.hpp"

#include <sys/stat.h>

#include "module/module_address.hpp"
#include "serve/browser_config.hpp"
#include "module_refresh/web_app_files.hpp"

namespace kavro::place {
namespace {

constexpr int kModuleUnavailable = 503;

bool is_directory_at(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool entry_exists_at(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// "__web_app", and "__web_app/" not followed by a segment and more.
bool is_refused_stage_path(std::string_view path) {
  if (path == "__web_app") return true;
  if (path.starts_with("__web_app/")) {
    const auto rest = path.substr(10);
    const auto slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 >= rest.size()) return true;
  }
  return path.find_first_of("#?\\") != std::string_view::npos || path.find("..") != std::string_view::npos;
}

}  // namespace

bool is_regular_file_at(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

boost::asio::awaitable<ResolveOutcome> resolve_module_path(AppServerState& state, const ModulePath& path) {
  if (path.chain.empty()) {
    const auto builds = web_app_builds_dir(state);
    if (!builds || !entry_exists_at(*builds / "root")) co_return ModuleResolution{};
    if (const auto* identity = state.root_identity.get()) co_return ModuleResolution{{}, *identity};
  }
  // The root's identity and module chains come from the registry, which is
  // read through the root's database client (not built yet).
  co_return kModuleUnavailable;
}

bool holds_web_app_index(const std::filesystem::path& dir) { return is_regular_file_at(dir / "dist" / "index.html"); }

std::optional<std::filesystem::path> web_app_builds_dir(const AppServerState& state) {
  const auto& children = state.serving.child_generations_dir;
  if (!children.has_parent_path()) return std::nullopt;
  return children.parent_path() / "web-app-builds";
}

std::optional<std::filesystem::path> generation_directory(const AppServerState& state,
                                                          const std::vector<std::string>& ids) {
  if (ids.empty()) return state.generation_dir;
  auto candidate = state.serving.child_generations_dir / ids.back();
  if (is_regular_file_at(candidate / "descriptor.json") && holds_web_app_index(candidate)) {
    return candidate;
  }
  if (state.export_binding && is_directory_at(candidate / "dist")) return candidate;
  return std::nullopt;
}

std::optional<BuiltResponse> serve_stage_build(const AppServerState& state,
                                               const std::optional<ModuleResolution>& resolution,
                                               std::string_view method, std::string_view path) {
  if (is_refused_stage_path(path)) return BuiltResponse::bare(404);
  const auto builds = web_app_builds_dir(state);
  if (!resolution || !resolution->identity || !builds) return std::nullopt;
  const auto& database = state.serving.env.surreal_database;
  if (!module::parse_address_token(database, "stage")) return BuiltResponse::bare(kModuleUnavailable);
  auto file = module_refresh::resolve_web_app_file(*builds, resolution->identity->module_id,
                                                   resolution->identity->incarnation, database, path);
  if (!file) return BuiltResponse::bare(kModuleUnavailable);
  if (!*file) return std::nullopt;
  return uncached_response(method, std::move(**file),
                           content_type_for_path(path.empty() ? std::string_view("index.html") : path));
}

boost::asio::awaitable<BuiltResponse> module_config_response(AppServerState& state,
                                                             const ModuleResolution& resolution,
                                                             std::string_view method) {
  if (resolution.ids.empty()) co_return BuiltResponse::bare(404);
  if (state.export_binding) {
    co_return uncached_response(method, export_config_script(state.serving, resolution.ids.back(), *state.export_binding),
                                kJavaScriptType);
  }
  // A module's script under the root carries its provisioned probe, which
  // asks the module's database (not built yet).
  co_return BuiltResponse::bare(kModuleUnavailable);
}

}  // namespace kavro::place
