// The scope of background services: configuration checks before anything is
// connected, and chains read from the root module's registry at the stage.

#include "session/service_scope.hpp"

#include <gtest/gtest.h>

#include "kernel_fixture.hpp"
#include "run_awaitable.hpp"
#include "session_world.hpp"
#include "temp_dir.hpp"

namespace kavro::session {
namespace {

using test::run;

// The root module's database at stage "svc": root ── a ── b, and "off",
// which is disabled.
const test::TestDatabase& root_registry() {
  // Built once, on first use, and then shared by all cases in this process. The cases only read
  // it, so their order does not matter.
  static const test::TestDatabase where = [] {
    test::TestDatabase w{"root", "svc"};
    test::define_strict_database(w);
    // Static so that the directory outlives the setup function, since the loaded kernel was given
    // its path.
    static test::TempDir module_root;
    test::load_kernel(w, module_root.path());
    test::expect_ok(test::root_sql(w, R"(
      CREATE module:root SET name = 'Root', key = 'root';
      CREATE module:a SET name = 'A', key = 'ka', parent = module:root;
      CREATE module:b SET name = 'B', key = 'kb', parent = module:a;
      CREATE module:off SET name = 'Off', key = 'off', parent = module:root, enabled = false;
    )"));
    return w;
  }();
  return where;
}

// Gives the stage and then each chain entry as module/key, or the error text, so that one string
// covers every case.
std::string scope_outcome(std::string ns, std::string database) {
  // The registry must exist before the scope is resolved. The returned reference is not needed.
  root_registry();
  auto settings = test::session_world().settings;
  settings.surreal_namespace = std::move(ns);
  settings.surreal_database = std::move(database);
  auto scope = run(resolve_service_scope(settings));
  if (!scope) return scope.error().text();
  std::string out = scope->stage + ":";
  for (const auto& entry : scope->chain) out += " " + entry.module.module.text() + "/" + entry.key;
  return out;
}

TEST(ServiceScope, ChecksThenReadsTheChain) {
  struct Case {
    std::string ns, database, want;
  };
  // The prefix shows how far a case got: "config:" stops at the address checks, "database:" comes
  // from the registry. Spaces and newlines around an address are trimmed. The root module has an
  // empty chain, so it never appears in its own or in b's. With 9lives and 1svc the error names
  // the stage, so a module address may begin with a digit and a stage may not.
  const Case cases[] = {
      {"b", "svc", "svc: a/ka b/kb"},
      {" b\n", " svc ", "svc: a/ka b/kb"},
      {"root", "svc", "svc:"},
      {std::string(65, 'a'), "svc", "config: invalid module address `" + std::string(65, 'a') + "`"},
      {"", "svc", "config: invalid module address ``"},
      {"Big", "svc", "config: invalid module address `Big`"},
      {"9lives", "1svc", "config: invalid stage address `1svc`"},
      {"off", "svc", "database: disabled module `off`"},
      {"nobody", "svc", "database: unknown module `nobody`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + "/" + c.database);
    EXPECT_EQ(scope_outcome(c.ns, c.database), c.want);
  }
}

}  // namespace
}  // namespace kavro::session
