#pragma once
// The world the service benches call into: the root module's own database
// with the kernel loaded, an administrator and a member, as a deployment
// has it.

#include <filesystem>
#include <string>

#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "oauth_world.hpp"
#include "service_process.hpp"

namespace kavro::bench {

// An administrator, so the calls the benches make need no grant rows.
inline void place_root_with_administrator(const test::TestDatabase& where, const std::filesystem::path& module_root,
                                          const std::string& id, const std::string& email,
                                          const std::string& password) {
  test::define_strict_database(where);
  test::load_kernel(where, module_root);
  test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  test::add_person(where, id, email, password);
  test::admit_root_account(where, id);
  test::expect_ok(test::root_sql(where, "UPDATE user:" + id + " SET is_admin = true;"));
}

// An administrator ("boss") and a member ("alice"), each signing in as
// "<id>@example.org" with the password "<id> password".
inline void place_root_with_boss_and_alice(const test::TestDatabase& where, const std::filesystem::path& module_root) {
  test::define_strict_database(where);
  test::load_kernel(where, module_root);
  test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  // Both accounts before the registry's account form, which then holds
  // every account row to it.
  for (const auto* who : {"boss", "alice"}) {
    test::add_person(where, who, std::string(who) + "@example.org", std::string(who) + " password");
  }
  for (const auto* who : {"boss", "alice"}) test::admit_root_account(where, who);
  test::expect_ok(test::root_sql(where, "UPDATE user:boss SET is_admin = true;"));
}

// The member's grants: the capability folders a new member gets (the
// tools declared by then among them), and write (with it read) under
// notes/.
inline void grant_alice_the_notes(const test::TestDatabase& where) {
  test::expect_ok(test::root_sql(where, "RETURN fn::grant_capability_paths(user:alice);"));
  test::expect_ok(
      test::root_sql(where, "CREATE access_grant SET user = user:alice, path_prefix = 'notes/', access = 'write';"));
}

}  // namespace kavro::bench
