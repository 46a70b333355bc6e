#pragma once
// Places a new child module under an existing parent, end to end: the
// release prepared and proved, the key checked across the registry, a fresh
// id reserved, the child's directory, namespace, database and generation
// made, the child staged and activated, and its row written into the
// parent's own child list. Once the id is reserved a failure removes the
// disabled row, the child's directory and the generation again.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "deployment/module_manifest.hpp"
#include "deployment/release_descriptor.hpp"
#include "error/lib_error.hpp"
#include "limit_settings/git_limits.hpp"
#include "module/module_id.hpp"
#include "module_substrate/child_staging.hpp"

namespace kavro::module_substrate {

// Files a caller already acquired and read: the module package (ascending
// by path), the source it came from and its built web app.
struct PreparedChildSource {
  std::vector<deployment::PayloadFile> outputs;
  deployment::ModuleSource source;
  std::map<std::string, std::string> files;
};

struct ChildPlacementRequest {
  db::DbClient system;  // the registry's database, allowed to define namespaces
  std::string stage;
  module::ModuleId parent;
  std::string name;
  std::string key;
  // None asks for the standard app: the release source's core package,
  // whose web app the placement builds.
  std::optional<PreparedChildSource> prepared_source;
  config::EnvConfig config;
  std::string kernel_contract;  // the declared kernel-contract.json bytes
  std::string module_root;
  std::filesystem::path source_repository;
  std::filesystem::path served_source_file;
  std::filesystem::path generations_root;
  // The parent's limits: they bound the reading of the standard app package.
  limit_settings::GitLimits git_limits;
};

// Adds the module service table's schema file below "system/" when absent.
void module_service_schema(std::map<std::string, std::string>& files);

// Db "module layout is mixed: {}" / "module layout is incomplete: {}" for a
// package that is not wholly below "system/".
[[nodiscard]] std::expected<void, error::LibError> check_package_layout(
    const std::map<std::string, std::string>& files);

// The path without its last component; Db "child leftover path lost its
// modules directory" for the empty path and "/".
[[nodiscard]] std::expected<std::filesystem::path, error::LibError> modules_directory_of(
    const std::filesystem::path& child_directory);

// Removes a disabled registry row (never an enabled one) and, as told, the
// child directory and the generation directory. Never fails.
[[nodiscard]] boost::asio::awaitable<void> discard_unactivated_child(std::filesystem::path child_directory,
                                                                     std::filesystem::path generation_directory,
                                                                     db::DbClient system, module::ModuleId child,
                                                                     bool remove_child_directory,
                                                                     bool remove_generation_directory);

// The web app of a package (its "system/web-app/" files) built in a
// workspace of its own, which is removed however the build ends. Db "child
// has no web-app/package.json. The standard app was not installed.", "child
// web-app workspace: {}", "child web-app path is unsafe", "child web-app
// path escaped workspace", "child web-app directory `{}`: {}", "child web-app
// file `{}`: {}", or the build's own refusal text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<deployment::PayloadFile>, error::LibError>>
build_package_web_app(const std::map<std::string, std::string>& files);

// A stage is spliced into DEFINE DATABASE, so it must be an address token.
// Placements of one key wait for each other: the leftover clearing of one
// must never meet the reservation of another under way.
[[nodiscard]] boost::asio::awaitable<std::expected<StagedChild, error::LibError>> place_child_module(
    ChildPlacementRequest request);

}  // namespace kavro::module_substrate
