#pragma once
// One registry and two module databases on the database front, shared by the
// session tests (loading the kernel is the slow part):
//
//   registry (root module database): module:root ─┬─ module:<home>
//                                                 └─ module:<target>
//   grant: root issues <home> → <target>
//   registry account user:alice, home module <home>
//   target database (<target>/stage): user:alice (local, active),
//   user:reset (password reset pending), user:proj (projection of
//   registry user:alice into the target)

#include <string>

#include <nlohmann/json.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "db_front.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::test {

struct SessionWorld {
  TestDatabase registry;  // the root module's database
  TestDatabase target;    // ns = target module id, db = stage
  std::string home_module;
  std::string target_module;
  std::string stage = "stage";
  std::string target_incarnation;
  config::EnvConfig settings;  // root credentials on the front
  db::DbClient registry_client;
  db::DbClient target_client;  // the service's own client of the target database
};

const SessionWorld& session_world();

// Grants of the module_session access in the target database that are neither
// revoked nor expired.
nlohmann::json live_session_grants();

// The registry as it is now.
registry::RegistrySnapshot registry_snapshot_now();

}  // namespace kavro::test
