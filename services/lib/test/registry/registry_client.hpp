#pragma once
// Clients of the shared database front for the registry tests: the
// configuration of a test database and a signed-in DbClient on it.

#include <stdexcept>
#include <string>

#include "config/env_config.hpp"
#include "db/connection.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "run_awaitable.hpp"

namespace kavro::test {

inline config::EnvConfig registry_config(const TestDatabase& where, std::string module_root = "/srv/modules/acme") {
  return test_env_config(where, std::move(module_root));
}

inline db::DbClient registry_client(const TestDatabase& where) { return connect_test_client(where); }

}  // namespace kavro::test
