/*
 * Builds one database with a small module tree and its grants, and shares it with every test that
 * asks. The first call to seeded_registry() runs the seeding, and later calls get the same object.
 * Some modules are deleted and created again on purpose, which leaves references to lifetimes that
 * have ended. Since the database is shared, a test that writes to it would change what the others
 * see.
 */
#include "seeded_registry.hpp"

#include "kernel_fixture.hpp"
#include "registry_client.hpp"
#include "temp_dir.hpp"

namespace kavro::test {
namespace {

SeededRegistry seed() {
  SeededRegistry s;
  s.where = fresh_database();
  TempDir root;
  load_kernel(s.where, root.path());
  expect_ok(root_sql(s.where, R"(
    CREATE module:root SET name = 'Root';
    CREATE module:`alpha-1` SET parent = module:root;
    CREATE module:a2 SET parent = module:`alpha-1`, key = 'docs';
    CREATE module:b2 SET parent = module:`alpha-1`, key = 'notes';
    CREATE module:`9lives` SET parent = module:root, key = 'nine';
    CREATE module:off SET parent = module:root, enabled = false;
    CREATE module:`under-off` SET parent = module:off;
    CREATE module:redo SET parent = module:root;
    CREATE module:`old-parent` SET parent = module:root;
    CREATE module:kid SET parent = module:`old-parent`;
    CREATE module_grant:g1 SET issuer = module:a2, grantee = module:a2, target = module:`alpha-1`;
    CREATE module_grant:g2 SET issuer = module:`alpha-1`, grantee = module:a2, target = module:`alpha-1`, enabled = false;
    CREATE module_grant:g3 SET issuer = module:`alpha-1`, grantee = module:b2, target = module:`alpha-1`;
    CREATE module_grant:g4 SET issuer = module:root, grantee = module:a2, target = module:`9lives`;
    CREATE module_grant:g5 SET issuer = module:`alpha-1`, grantee = module:a2, target = module:b2;
    CREATE module_grant:g6 SET issuer = module:root, grantee = module:a2, target = module:b2;
    CREATE module_grant:g7 SET issuer = module:root, grantee = module:b2, target = module:redo;
  )"));
  // Has to run before the deletes below: once the rows are created again, their first incarnations
  // can no longer be read from them.
  const auto old = expect_ok(
      root_sql(s.where, "RETURN [<string>module:`old-parent`.incarnation, <string>module:redo.incarnation];"));
  s.old_parent_incarnation = old.back()[0].get<std::string>();
  s.old_redo_incarnation = old.back()[1].get<std::string>();
  // Each id comes back with a new incarnation. The row kid was written against the first
  // old-parent and g7 against the first redo, while g8 is created only now, against the new redo.
  expect_ok(root_sql(s.where, R"(
    DELETE module:redo;
    CREATE module:redo SET parent = module:root;
    DELETE module:`old-parent`;
    CREATE module:`old-parent` SET parent = module:root;
    CREATE module_grant:g8 SET issuer = module:`9lives`, grantee = module:a2, target = module:redo;
  )"));
  s.client = registry_client(s.where);
  return s;
}

}  // namespace

const SeededRegistry& seeded_registry() {
  // A local static is initialised once, even with several threads calling. If seeding throws,
  // nothing is stored and the next call tries again.
  static const SeededRegistry registry = seed();
  return registry;
}

}  // namespace kavro::test
