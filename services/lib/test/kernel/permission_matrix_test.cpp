// What each kind of principal may select, create, update and delete in the
// kernel tables of accounts, the module registry, service principals and
// limit settings. Other kernel tables have their rows in their own tests,
// through the same runner (run_permission_matrix).
//
// The projection writer's service row carries is_admin = true (the shape
// existing module schemas require), so every "administrator" clause admits
// it as well.

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_test_fixture.hpp"

namespace kavro::test {
namespace {

// A limit settings table: one member to write, valid below its ceiling.
TableMatrixRow settings_row(std::string_view table, std::string_view member, int value,
                            std::deque<std::string>& texts) {
  auto keep = [&](std::string text) -> std::string_view {
    texts.push_back(std::move(text));
    return texts.back();
  };
  const std::string t(table);
  const std::string set = std::string(member) + " = " + std::to_string(value);
  TableMatrixRow row;
  row.table = table;
  row.select = {keep("UPSERT " + t + ":s_{r} SET " + set + ";"), keep("SELECT * FROM " + t + ":s_{r};"), {}};
  row.create = {{}, keep("CREATE " + t + ":c_{r} SET " + set + ";"), keep("RETURN record::exists(" + t + ":c_{r});")};
  row.update = {keep("UPSERT " + t + ":u_{r} SET " + set + ";"),
                keep("UPDATE " + t + ":u_{r} SET " + std::string(member) + " = " + std::to_string(value - 1) + ";"),
                keep("RETURN " + t + ":u_{r}." + std::string(member) + " = " + std::to_string(value - 1) + ";")};
  row.remove = {keep("UPSERT " + t + ":d_{r} SET " + set + ";"), keep("DELETE " + t + ":d_{r};"),
                keep("RETURN !record::exists(" + t + ":d_{r});")};
  //                admin  person agent writer disabled
  row.expect = {"scud", "s", "s", "scud", ""};
  return row;
}

using PermissionMatrix = KernelTest;

TEST_F(PermissionMatrix, AccountsRegistryServicesAndSettings) {
  // Texts live here while the rows point into them (a deque keeps them in place).
  std::deque<std::string> texts;
  const char* agent_row = "CREATE user:{r} SET email = '{r}@example.com', password_hash = 'x', kind = 'agent';";
  const char* module_seed = "UPSERT module:root SET name = 'Root'; CREATE module:{r} SET parent = module:root;";
  const char* grant_seed =
      "UPSERT module:root SET name = 'Root'; CREATE module:a_{r} SET parent = module:root;"
      "CREATE module_grant:{r} SET issuer = module:root, grantee = module:a_{r}, target = module:a_{r};";
  const char* service_seed =
      "CREATE module_service:{r} SET module_id = 'elsewhere', module_incarnation = rand::uuid::v7(), stage = 'db', "
      "service = 'DEDIDIV', enabled = true, is_admin = true;";

  std::vector<TableMatrixRow> rows = {
      {.table = "user",
       .select = {agent_row, "SELECT id FROM user:{r};", {}},
       .create = {{},
                  "CREATE user:{r} SET email = '{r}@example.com', password_hash = 'x', kind = 'agent';",
                  "RETURN record::exists(user:{r});"},
       .update = {agent_row, "UPDATE user:{r} SET timezone = 'Europe/Oslo';",
                  "RETURN user:{r}.timezone = 'Europe/Oslo';"},
       .remove = {agent_row, "DELETE user:{r};", "RETURN !record::exists(user:{r});"},
       // Another account's row is administrators' alone: a member reads only
       // its own (indexed reads would hand out any field a row shows).
       .expect = {"scud", "", "", "scud", ""}},
      {.table = "module",
       .select = {module_seed, "SELECT id FROM module:{r};", {}},
       .create = {"UPSERT module:root SET name = 'Root';", "CREATE module:{r} SET parent = module:root;",
                  "RETURN record::exists(module:{r});"},
       .update = {module_seed, "UPDATE module:{r} SET name = 'Renamed';", "RETURN module:{r}.name = 'Renamed';"},
       .remove = {module_seed, "DELETE module:{r};", "RETURN !record::exists(module:{r});"},
       // Deletion stays closed until a bounded removal protocol owns it.
       .expect = {"scu", "", "", "scu", ""}},
      {.table = "module_grant",
       .select = {grant_seed, "SELECT id FROM module_grant:{r};", {}},
       .create = {"UPSERT module:root SET name = 'Root'; CREATE module:a_{r} SET parent = module:root;",
                  "CREATE module_grant:{r} SET issuer = module:root, grantee = module:a_{r}, target = module:a_{r};",
                  "RETURN record::exists(module_grant:{r});"},
       .update = {grant_seed, "UPDATE module_grant:{r} SET enabled = false;",
                  "RETURN module_grant:{r}.enabled = false;"},
       .remove = {grant_seed, "DELETE module_grant:{r};", "RETURN !record::exists(module_grant:{r});"},
       .expect = {"scud", "", "", "scud", ""}},
      {.table = "module_service",
       .select = {service_seed, "SELECT id FROM module_service:{r};", {}},
       .create = {{},
                  "CREATE module_service:{r} SET module_id = 'x', module_incarnation = rand::uuid::v7(), "
                  "stage = 'db', service = 'DEDIDIV', enabled = true, is_admin = true;",
                  "RETURN record::exists(module_service:{r});"},
       .update = {service_seed, "UPDATE module_service:{r} SET enabled = false;",
                  "RETURN module_service:{r}.enabled = false;"},
       .remove = {service_seed, "DELETE module_service:{r};", "RETURN !record::exists(module_service:{r});"},
       // Placed by the provisioner only; a principal reads its own row (see
       // the registry tests), never another.
       .expect = {"", "", "", "", ""}},
      settings_row("git_settings", "repository_files", 100, texts),
      settings_row("files_settings", "list_entries_max", 100, texts),
      settings_row("pack_settings", "archive_files", 100, texts),
      settings_row("ui_settings", "live_operation_secs", 100, texts),
      settings_row("advanced_settings", "web_app_output_files", 100, texts),
      {.table = "own_password_change",
       // No row outlives its statement and none can be read; creating one
       // is the own-password path of an enabled account. Last: the change
       // ends the prober's earlier sessions, so no row may follow it.
       .create = {{},
                  "CREATE own_password_change SET current_password = '{pw}', next_password = 'changed-password';",
                  // The password changed: a disabled account's generation has
                  // risen already, so the generation cannot tell.
                  "LET $hash = SELECT VALUE password_hash FROM ONLY type::record('user_credential', record::id({me})); "
                  "RETURN $hash != NONE AND crypto::argon2::compare($hash, 'changed-password');"},
       .expect = {"c", "c", "c", "", ""}},
  };
  run_permission_matrix(*this, rows);
}

}  // namespace
}  // namespace kavro::test
