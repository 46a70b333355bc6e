#pragma once
// Which module a request path names and what serves its web app: the
// resolution of a module path against the served root, a module's
// generation directory, its own stage web app build, and its configuration
// script.
//
// What is built so far is the part that needs only the disk: the root
// served without a stage build of its own, generation directories and stage
// builds. Resolving a module chain or the root's identity through the
// registry, and the provisioned probe of a module's script, need the root's
// database client; until they exist those answer 503, as when the database
// cannot be reached.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "serve/app_server_state.hpp"
#include "serve/file_responses.hpp"
#include "serve/module_path.hpp"

namespace kavro::place {

struct ModuleResolution {
  std::vector<std::string> ids;             // of the chain's modules; empty for the root
  std::optional<ModuleIdentity> identity;  // of the last module, or of the root
};

// A resolution; nothing (unresolved: a name of the chain is no module's
// key); or a refusal status (403, 503).
using ResolveOutcome = std::variant<ModuleResolution, std::monostate, int>;

[[nodiscard]] boost::asio::awaitable<ResolveOutcome> resolve_module_path(AppServerState& state,
                                                                         const ModulePath& path);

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

// "config.js" under a module chain.
[[nodiscard]] boost::asio::awaitable<BuiltResponse> module_config_response(AppServerState& state,
                                                                           const ModuleResolution& resolution,
                                                                           std::string_view method);

}  // namespace kavro::place
