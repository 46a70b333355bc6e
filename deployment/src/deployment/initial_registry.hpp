#pragma once
// The registry of the initial module tree (table `module` of the root system
// database): the placement inputs checked, the selected tree built from them,
// the disabled registry created once when the table is empty, and the
// registry read back and proved equal to the tree. Refusals are
// LibError::Db with fixed texts.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db_client.hpp"
#include "deployment/release_descriptor.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_id.hpp"

namespace kavro::deployment {

// (module id, release id)
using InitialDependency = std::pair<std::string, std::string>;

// One module as the root placement hands it over.
struct InitialModulePlacement {
  std::string module_id;
  std::optional<std::string> parent_id;  // none for the root
  std::string stage;
  std::filesystem::path target;  // the module's placement directory, absolute
  std::string selected_release;
  std::vector<InitialDependency> dependencies;
  // The module id as recorded with the target and with the release, and the
  // release recorded with the target: all must agree with the fields above.
  std::string target_module_id;
  std::string release_module_id;
  std::string target_release;
  std::filesystem::path local_root;
  std::string served;
  std::shared_ptr<const PreparedRelease> release;  // shared with the placement threads
  // Scoped to namespace = module id, database = stage, with stored credentials.
  db::DbClient system;
};

struct InitialTreeModule {
  std::string id;
  std::string release;
  std::vector<InitialDependency> dependencies;
  std::optional<std::string> parent;
  friend bool operator==(const InitialTreeModule&, const InitialTreeModule&) = default;
};

// One verified row of `module`.
struct StagedRow {
  module::ModuleRef module;
  std::optional<module::ModuleRef> parent;
  std::string initial_release;
  bool enabled = false;
  friend bool operator==(const StagedRow&, const StagedRow&) = default;
};

struct StagedRegistry {
  std::string root;
  std::map<std::string, StagedRow> rows;  // by module id
  bool enabled = false;
};

// The same rows apart from their enabled flags.
[[nodiscard]] bool same_rows_ignoring_enabled(const StagedRegistry& a, const StagedRegistry& b);

[[nodiscard]] InitialTreeModule tree_module_of(const InitialModulePlacement& placement);

// Root first, then the children as given; resolves the targets' parents on disk.
[[nodiscard]] std::expected<void, error::LibError> check_initial_placements(
    const InitialModulePlacement& root, const std::vector<InitialModulePlacement>& children);

// The root, then its children by ascending id.
[[nodiscard]] std::expected<std::vector<InitialTreeModule>, error::LibError> build_initial_tree(
    const InitialTreeModule& root, const std::vector<InitialTreeModule>& children);

extern const std::string_view kInitialRegistryQuery;

// {modules: [...]} or [[...]]; nothing for no rows.
[[nodiscard]] std::expected<std::optional<StagedRegistry>, error::LibError> verify_initial_registry(
    const json::Value& rows, const std::vector<InitialTreeModule>& tree);

[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<StagedRegistry>, error::LibError>>
read_initial_registry(const db::DbClient& system, const std::vector<InitialTreeModule>& tree);

// The verified registry, created disabled first when the table is empty.
[[nodiscard]] boost::asio::awaitable<std::expected<StagedRegistry, error::LibError>> stage_initial_registry(
    const db::DbClient& system, const std::vector<InitialTreeModule>& tree);

// The creation transactions for a tree in tree order: the root row alone
// into an empty table, then (`children`) the children under the staged root.
[[nodiscard]] std::string initial_registry_create_text(const std::vector<InitialTreeModule>& tree, bool children);

}  // namespace kavro::deployment
