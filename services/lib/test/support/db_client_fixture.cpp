#include "db_client_fixture.hpp"

#include <stdexcept>
#include <utility>

#include "db/connection.hpp"
#include "run_awaitable.hpp"

namespace kavro::test {

config::EnvConfig test_env_config(const TestDatabase& where, std::string module_root) {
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

db::DbClient connect_test_client(const TestDatabase& where, std::string module_root) {
  auto client = run(db::connect_database(test_env_config(where, std::move(module_root))));
  if (!client) throw std::runtime_error("connect_database: " + client.error().text());
  return std::move(*client);
}

}  // namespace kavro::test
