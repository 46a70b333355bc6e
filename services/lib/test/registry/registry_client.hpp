#pragma once
// Clients of the shared database front for the registry tests: the
// configuration of a test database and a signed-in DbClient on it.

#include <stdexcept>
#include <string>

#include "../http_client/run_awaitable.hpp"
#include "config/env_config.hpp"
#include "db/connection.hpp"
#include "db_front.hpp"

namespace kavro::test {

inline config::EnvConfig registry_config(const TestDatabase& where, std::string module_root = "/srv/modules/acme") {
  const auto& front = db_front();
  config::EnvConfig c;
  c.customer = "acme";
  c.module_root = std::move(module_root);
  c.surreal_user = front.user;
  c.surreal_pass = front.pass;
  c.surreal_endpoint = front.endpoint;
  c.surreal_namespace = where.ns;
  c.surreal_database = where.db;
  return c;
}

inline db::DbClient registry_client(const TestDatabase& where) {
  auto client = run(db::connect_database(registry_config(where)));
  if (!client) throw std::runtime_error(client.error().text());
  return std::move(*client);
}

}  // namespace kavro::test
