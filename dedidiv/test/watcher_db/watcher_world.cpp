/*
 * Builds a registry and a module database that share one stage, over a temporary folder tree, and
 * derives a watcher process's environment from them. Construction runs in order: names and
 * folders, databases, kernel, module rows, then the principal, which carries the incarnation read
 * from the registry.
 */
#include "watcher_world.hpp"

#include <filesystem>

#include "db_client_fixture.hpp"
#include "kernel_fixture.hpp"

namespace kavro::test {

config::EnvConfig WatcherWorld::config() const { return test_env_config(module, module_root->path().string()); }

std::map<std::string, std::string> WatcherWorld::environment(const std::map<std::string, std::string>& extra) const {
  const auto c = config();
  std::map<std::string, std::string> env{
      {"KAVRO_ENV_FILE", (module_root->path() / "absent.env").string()},
      {"KAVRO_CUSTOMER", c.customer},
      {"MODULE_ROOT", c.module_root},
      {"SURREAL_USER", c.surreal_user},
      {"SURREAL_PASS", c.surreal_pass},
      {"SURREAL_ENDPOINT", c.surreal_endpoint},
      {"SURREAL_NAMESPACE", c.surreal_namespace},
      {"SURREAL_DATABASE", c.surreal_database},
  };
  // An entry in `extra` wins over a default: passing KAVRO_ENV_FILE replaces the absent.env path,
  // where a plain insert would keep it.
  for (const auto& [k, v] : extra) env.insert_or_assign(k, v);
  return env;
}

void WatcherWorld::remove_principal() const { expect_ok(root_sql(module, "DELETE module_service:dedidiv;")); }

void WatcherWorld::place_principal(bool enabled) const {
  // The record id is fixed, so CREATE would fail on a row still there; deleting first lets this be
  // called repeatedly.
  remove_principal();
  expect_ok(root_sql(module, "CREATE module_service:dedidiv SET module_id = 'alpha', module_incarnation = <uuid>'" +
                                 incarnation + "', stage = '" + stage + "', service = 'DEDIDIV', enabled = " +
                                 (enabled ? "true" : "false") + ", is_admin = true RETURN NONE;"));
}

std::unique_ptr<WatcherWorld> make_watcher_world(const std::string& stage) {
  auto w = std::make_unique<WatcherWorld>();
  w->stage = stage;
  w->registry = TestDatabase{"root", stage};
  w->module = TestDatabase{"alpha", stage};
  w->module_root = std::make_unique<TempDir>();
  std::filesystem::create_directories(w->module_root->path() / "system" / "modules" / "alpha");
  define_strict_database(w->registry);
  define_strict_database(w->module);
  load_kernel(w->registry, w->module_root->path());
  load_kernel(w->module, w->module_root->path() / "system" / "modules" / "alpha");
  expect_ok(root_sql(w->registry, R"(
    CREATE module:root SET name = 'Root', key = 'root';
    CREATE module:alpha SET name = 'Alpha', key = 'alpha', parent = module:root;
  )"));
  // The CREATE above sets no incarnation, so it is read back from alpha's row. This must precede
  // place_principal, which would otherwise put an empty string into its uuid cast.
  w->incarnation =
      expect_ok(root_sql(w->registry, "RETURN <string>module:alpha.incarnation;")).back().get<std::string>();
  w->place_principal(true);
  return w;
}

}  // namespace kavro::test
