#pragma once
// A database client of the program's own kind (root credentials, signed in
// through the real client) pointed at a test's database on the shared front.

#include <string>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "db_front.hpp"

namespace kavro::test {

// The configuration a program would load, aimed at `where` on the front.
config::EnvConfig test_env_config(const TestDatabase& where, std::string module_root = "/srv/modules/acme");

// connect_database() with test_env_config(); throws when it fails.
db::DbClient connect_test_client(const TestDatabase& where, std::string module_root = "/srv/modules/acme");

}  // namespace kavro::test
