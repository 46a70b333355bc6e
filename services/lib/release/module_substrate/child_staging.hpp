#pragma once
// Takes a reserved child from "reserved" to "active": the row read back and
// held against the prepared release, the child's repository directory
// seeded with the release, its schema applied, its DEDIDIV principal made,
// its identity stamped, its Pull-from source recorded, the row enabled in one
// guarded transaction and the active child proved to resolve as a service
// module. Nothing is undone here on failure; placement decides what goes.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "db/db_client.hpp"
#include "deployment/release_descriptor.hpp"
#include "error/lib_error.hpp"
#include "module/module_id.hpp"

namespace kavro::module_substrate {

struct ChildStagingInput {
  module::ModuleId child;
  std::string stage;
  deployment::PreparedRelease release;
  db::DbClient child_connection;  // namespace = child, database = stage, stored credentials
  std::string module_root;        // absolute
  std::string name;
  std::string key;
  std::string kernel_contract;
};

struct StagedChild {
  module::ModuleRef child;
  std::filesystem::path directory;
};

extern const std::string_view kActivateChildStatement;
extern const std::string_view kZeroUsersStatement;

// Db "module:root is placed by the initial tree, never as a submodule", "a
// submodule cannot be its own parent", "submodule placement input for `{}`
// has a mismatched parent, target, or release".
[[nodiscard]] std::expected<void, error::LibError> check_staging_input(const module::ModuleId& root,
                                                                       const module::ModuleId& parent,
                                                                       const ChildStagingInput& input);

// `root_system` is the registry's client with the root system credential.
[[nodiscard]] boost::asio::awaitable<std::expected<StagedChild, error::LibError>> stage_child_module(
    db::DbClient root_system, module::ModuleId parent, ChildStagingInput input);

}  // namespace kavro::module_substrate
