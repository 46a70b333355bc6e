#pragma once
// The world the service benches call into: the root module's own database
// with the kernel loaded and one administrator, as a deployment has it.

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

}  // namespace kavro::bench
