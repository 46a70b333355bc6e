/*
 * Sets up one registry database and one target module database with a fixed set of modules, a
 * grant and accounts, and keeps them for the rest of the process. The first call of
 * session_world() runs the build; the two readers below go through it, so a test may start with
 * whichever it needs. Both query the databases at each call, so they also see what earlier tests
 * in the same process changed.
 */
#include "session_world.hpp"

#include <stdexcept>

#include "db/connection.hpp"
#include "db_client_fixture.hpp"
#include "kernel/kernel_schema.hpp"
#include "kernel_fixture.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::test {
namespace {

db::DbClient connect(const TestDatabase& where) { return connect_test_client(where); }

SessionWorld build() {
  SessionWorld w;
  w.home_module = "home-mod";
  w.target_module = "target-mod";
  w.registry = fresh_database();
  w.target = TestDatabase{w.target_module, w.stage};
  // The target is named by hand instead of coming from fresh_database(), so it is defined here,
  // before the kernel is loaded into it.
  define_strict_database(w.target);
  // Each module database keeps its users' homes under its own root.
  static TempDir registry_root;
  // Being static, both folder objects outlive build(). They are also finished before the world is,
  // so at exit the world is destroyed first.
  static TempDir target_root;
  load_kernel(w.registry, registry_root.path());
  load_kernel(w.target, target_root.path());
  // The registry's form of the account table carries the home module.
  // Definitions the kernel already made without OVERWRITE stay as they are.
  for (const auto& statement : root_sql(w.registry, std::string(kernel::KERNEL_REGISTRY_TEXTS[2]))) {
    if (statement.value("status", "") == "OK") continue;
    // Read only for a failed statement: a successful one may hold a result that is no string, and
    // value() would throw on it.
    const auto text = statement.value("result", "");
    if (text.find("already exists") == std::string::npos) throw std::runtime_error("registry user form: " + text);
  }
  expect_ok(root_sql(w.registry, R"(
    CREATE module:root SET name = 'Root', key = 'root';
    CREATE module:`home-mod` SET name = 'Home', key = 'home', parent = module:root;
    CREATE module:`target-mod` SET name = 'Target', key = 'target', parent = module:root;
    CREATE module_grant:g SET issuer = module:root, grantee = module:`home-mod`, target = module:`target-mod`;
    CREATE user:alice SET name = 'Alice', email = 'alice@example.org', password_hash = 'x', home_module = module:`home-mod`;
  )"));
  // The CREATE above gives no incarnation, so it is read back from the row. This has to come
  // before the target's accounts, because user:proj carries it.
  w.target_incarnation =
      expect_ok(root_sql(w.registry, "RETURN <string>module:`target-mod`.incarnation;")).back().get<std::string>();
  expect_ok(root_sql(w.target,
                     "CREATE user:alice SET email = 'alice@example.org', password_hash = 'x';"
                     "CREATE user:reset SET email = 'reset@example.org', password_hash = 'x', "
                     "must_reset_password = true;"
                     "CREATE user:proj SET email = 'proj@example.org', password_hash = 'x', "
                     "root_subject = 'user:alice', module_incarnation = <uuid>'" +
                         w.target_incarnation + "';"));
  w.settings = test_env_config(w.registry);
  w.registry_client = connect(w.registry);
  w.target_client = connect(w.target);
  return w;
}

}  // namespace

const SessionWorld& session_world() {
  // If build() throws, the static stays unset and the next call runs the whole build again.
  static const SessionWorld world = build();
  return world;
}

nlohmann::json live_session_grants() {
  auto all = expect_ok(root_sql(session_world().target, "ACCESS module_session SHOW ALL;")).back();
  // Starts as an array, so that no live grant gives an empty array and not null.
  nlohmann::json live = nlohmann::json::array();
  for (const auto& g : all) {
    if (g.contains("revocation") && !g["revocation"].is_null()) continue;
    live.push_back(g);
  }
  return live;
}

registry::RegistrySnapshot registry_snapshot_now() {
  const auto& w = session_world();
  auto snapshot = run(registry::read_registry_rows(registry::ModuleId("root"), w.registry_client));
  if (!snapshot) throw std::runtime_error(snapshot.error().text());
  // The move is needed because *snapshot is an lvalue; without it the rows would be copied.
  return std::move(*snapshot);
}

}  // namespace kavro::test
