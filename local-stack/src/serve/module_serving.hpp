#pragma once
// Which module a request path names and what serves its web app: the
// resolution of a module path against the served root, a module's
// generation directory, its own stage web app build, and its configuration
// script. Module chains and the root's identity come from the registry in
// the served root's database; every refusal reaches the client as a bare
// status, and nothing is logged.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "serve/app_server_state.hpp"
#include "serve/file_responses.hpp"
#include "serve/module_path.hpp"

namespace kavro::serve {

struct ModuleResolution {
  std::vector<std::string> ids;            // of the chain's modules; empty for the root
  std::optional<ModuleIdentity> identity;  // of the last module, or of the root
};

// A resolution; nothing (unresolved: a name of the chain is no module's
// key); or a refusal status (403, 503).
using ResolveOutcome = std::variant<ModuleResolution, std::monostate, int>;

// The served root's database client, opened on first need and kept; 503
// while it cannot be opened (the next request tries again).
[[nodiscard]] boost::asio::awaitable<std::variant<std::shared_ptr<const db::DbClient>, int>> system_client(
    AppServerState& state);

[[nodiscard]] boost::asio::awaitable<ResolveOutcome> resolve_module_path(AppServerState& state, const ModulePath& path);

// "web-app-builds" beside the child generations directory; nothing when that
// has no parent.
[[nodiscard]] std::optional<std::filesystem::path> web_app_builds_dir(const AppServerState& state);

// The root's active generation for no ids; else the last module's directory
// under the child generations when it holds descriptor.json and
// dist/index.html (in serve-export, a `dist` folder is enough).
[[nodiscard]] std::optional<std::filesystem::path> generation_directory(const AppServerState& state,
                                                                        const std::vector<std::string>& ids);

// A regular file at `p`, links followed; what cannot be inspected counts as
// missing.
[[nodiscard]] bool is_regular_file_at(const std::filesystem::path& p);

// `dir` holds dist/index.html as a regular file (links followed).
[[nodiscard]] bool holds_web_app_index(const std::filesystem::path& dir);

// The module's own stage build answering `path`: a response, a bare 404 or
// 503, or nothing when no build answers it.
[[nodiscard]] std::optional<BuiltResponse> serve_stage_build(const AppServerState& state,
                                                             const std::optional<ModuleResolution>& resolution,
                                                             std::string_view method, std::string_view path);

// Whether the module's own database has a `user` table: true (remembered
// for the life of the server), false, or nothing when it cannot be asked.
[[nodiscard]] boost::asio::awaitable<std::optional<bool>> module_provisioned(AppServerState& state,
                                                                             const std::string& module);

// "config.js" under a module chain.
[[nodiscard]] boost::asio::awaitable<BuiltResponse> module_config_response(AppServerState& state,
                                                                           const ModuleResolution& resolution,
                                                                           std::string_view method);

}  // namespace kavro::serve
