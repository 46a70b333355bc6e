// The module registry (module, its events, module_grant) and the service
// principals (module_service) as a module database holds them.

#include <gtest/gtest.h>

#include "kernel_test_fixture.hpp"

namespace kavro::test {
namespace {

using RegistryTest = KernelTest;

TEST_F(RegistryTest, ModuleWrites) {
  root("CREATE module:root SET name = 'Root';");
  struct Case {
    const char* name;
    const char* sql;
    const char* error;  // "" when the write succeeds; else a part of the error
  };
  const Case cases[] = {
      {"child", "CREATE module:a SET parent = module:root;", ""},
      {"blank name", "CREATE module:b SET parent = module:root, name = '   ';", "field `name`"},
      {"256-character name", "CREATE module:c SET parent = module:root, name = string::repeat('n', 256);", ""},
      {"257-character name", "CREATE module:d SET parent = module:root, name = string::repeat('n', 257);",
       "field `name`"},
      {"64-character key",
       "CREATE module:e SET parent = module:root, key = string::concat('k', string::repeat('_', 62), '-');", ""},
      {"65-character key", "CREATE module:f SET parent = module:root, key = string::repeat('k', 65);", "field `key`"},
      {"leading dash", "CREATE module:g SET parent = module:root, key = '-k';", "field `key`"},
      {"leading underscore", "CREATE module:h SET parent = module:root, key = '_k';", "field `key`"},
      {"capital", "CREATE module:i SET parent = module:root, key = 'Kk';", "field `key`"},
      {"taken key", "CREATE module:j SET parent = module:root, key = 'a';", "module_key_unique"},
      {"release", "CREATE module:k SET parent = module:root, initial_release = string::repeat('a', 64);", ""},
      {"bad release", "CREATE module:l SET parent = module:root, initial_release = string::repeat('A', 64);",
       "field `initial_release`"},
      {"root with parent", "UPDATE module:root SET parent = module:a;", "module:root parent must be NONE"},
      {"own parent", "CREATE module:m SET parent = module:m;", "module.parent cannot point to itself"},
      {"missing parent", "CREATE module:n SET parent = module:nope;", "module.parent must exist"},
      {"no parent", "CREATE module:o;", "only module:root may have parent NONE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = root_raw(c.sql);
    const std::string error = answer[0]["status"] == "OK" ? "" : answer[0]["result"].dump();
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // Key and name default to the record id; the lifetime is minted and the
  // parent's lifetime derived.
  const auto a = root_value("SELECT * FROM ONLY module:a;");
  EXPECT_EQ(a["key"], "a");
  EXPECT_EQ(a["name"], "a");
  EXPECT_EQ(a["parent_incarnation"], root_value("RETURN module:root.incarnation;"));
  EXPECT_TRUE(a["incarnation"].is_string());
}

TEST_F(RegistryTest, FixedFieldsAndLifetimes) {
  root("CREATE module:root; CREATE module:a SET parent = module:root; CREATE module:b SET parent = module:root;");
  const auto incarnation = root_value("RETURN module:a.incarnation;");
  // The engine refuses a write that supplies another value for a READONLY
  // field; the stored value stays either way.
  for (const auto* sql :
       {"UPDATE module:a SET key = 'other';", "UPDATE module:a SET incarnation = rand::uuid::v7();"}) {
    SCOPED_TRACE(sql);
    EXPECT_NE(root_raw(sql)[0]["result"].dump().find("readonly"), std::string::npos);
  }
  EXPECT_EQ(root_value("RETURN module:a.key;"), "a");
  EXPECT_EQ(root_value("RETURN module:a.incarnation;"), incarnation);
  // A caller-given lifetime at creation is not taken.
  root("CREATE module:c SET parent = module:root, incarnation = u'00000000-0000-7000-8000-000000000000';");
  EXPECT_NE(root_value("RETURN module:c.incarnation;"), "00000000-0000-7000-8000-000000000000");

  // Re-parenting follows the new parent's lifetime.
  root("UPDATE module:c SET parent = module:b;");
  EXPECT_EQ(root_value("RETURN module:c.parent_incarnation;"), root_value("RETURN module:b.incarnation;"));
  // A parent recreated under the same address is not silently adopted.
  root("DELETE module:b; CREATE module:b SET parent = module:root;");
  EXPECT_NE(root_raw("UPDATE module:c SET name = 'C';")[0]["result"].dump().find(
                "module parent lifetime changed without explicit re-parenting"),
            std::string::npos);
}

// In a module's own database the table holds copies of registry rows: the
// module's child list (rows under the module itself) and its own row. A
// system session writes them with parents that have no row there and the
// lifetimes the registry minted. Nobody else may, and any other absent
// parent is still refused.
TEST_F(RegistryTest, AModuleDatabaseCopiesRegistryRows) {
  const std::string lifetime = "0190a1b2-0000-7000-8000-000000000001";
  root(
      "CREATE module:c SET parent = type::record('module', session::ns()), key = 'c', name = 'C', enabled = true, "
      "incarnation = u'" +
      lifetime + "';");
  const auto c = root_value(
      "SELECT <string>incarnation AS incarnation, <string>parent AS parent, parent_incarnation "
      "FROM ONLY module:c;");
  // No parent row, so no parent lifetime to derive.
  EXPECT_EQ(c, (nlohmann::json{{"incarnation", lifetime}, {"parent", "module:" + db().ns}}));
  root("UPDATE module:c SET repository = 'https://example.org/c.git';");
  EXPECT_EQ(root_value("RETURN <string>module:c.incarnation;"), lifetime);

  const auto& admin_session = admin();
  struct Refusal {
    const char* name;
    bool as_admin;
    const char* sql;
  };
  const Refusal refusals[] = {
      {"another absent parent", false, "CREATE module:d SET parent = module:elsewhere;"},
      {"a record session", true, "CREATE module:e SET parent = type::record('module', session::ns());"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto error = r.as_admin ? first_error(as(admin_session, r.sql)) : root_raw(r.sql)[0]["result"].dump();
    EXPECT_NE(error.find("module.parent must exist"), std::string::npos) << error;
  }
  // The module's own row, under a parent that has no row here.
  const std::string own = "0190a1b2-0000-7000-8000-000000000003";
  root(
      "UPSERT type::record('module', session::ns()) SET parent = module:grandparent, enabled = true, "
      "incarnation = u'" +
      own + "';");
  EXPECT_EQ(root_value("RETURN <string>type::record('module', session::ns()).incarnation;"), own);

  // The deleting tool's cleanup removes the child's row again.
  root("DELETE module:c;");
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM module WHERE parent = type::record('module', session::ns()));"), 0);
}

TEST_F(RegistryTest, GrantsBindExactLifetimes) {
  root("CREATE module:root; CREATE module:a SET parent = module:root; CREATE module:b SET parent = module:root;");
  const auto grant = root_value(
      "CREATE ONLY module_grant SET issuer = module:root, grantee = module:a, target = module:b, "
      "issuer_incarnation = rand::uuid::v7();");
  EXPECT_EQ(grant["issuer_incarnation"], root_value("RETURN module:root.incarnation;"));
  EXPECT_EQ(grant["grantee_incarnation"], root_value("RETURN module:a.incarnation;"));
  EXPECT_EQ(grant["target_incarnation"], root_value("RETURN module:b.incarnation;"));
  EXPECT_EQ(grant["enabled"], true);
  EXPECT_NE(
      root_raw("CREATE module_grant SET issuer = module:root, grantee = module:a, target = module:b;")[0].dump().find(
          "module_grant_tuple_unique"),
      std::string::npos);
  EXPECT_NE(
      root_raw("CREATE module_grant SET issuer = module:root, grantee = module:a, target = module:zz;")[0]["status"],
      "OK");
  const std::string id = grant["id"];
  EXPECT_NE(root_raw("UPDATE " + id + " SET target = module:a;")[0]["status"], "OK");
  root("UPDATE " + id + " SET enabled = false;");
  EXPECT_EQ(root_value("RETURN " + id + ".enabled;"), false);
}

TEST_F(RegistryTest, ServicePrincipals) {
  const auto& me = writer();
  // The computed authority follows the service kind.
  EXPECT_EQ(as_value(me, "SELECT VALUE can_project_repo FROM ONLY module_service:dedidiv;"), true);
  EXPECT_EQ(as_value(me, "RETURN fn::repo_projection_writer();"), true);
  EXPECT_EQ(as_value(admin(), "RETURN fn::repo_projection_writer();"), false);

  root(
      "CREATE module_service:other SET module_id = 'elsewhere', module_incarnation = rand::uuid::v7(), "
      "stage = 'db', service = 'DEDIDIV', enabled = true, is_admin = true;");
  // A principal sees its own row only and writes none.
  EXPECT_EQ(as_value(me, "SELECT VALUE id FROM module_service;"),
            nlohmann::json::parse(R"(["module_service:dedidiv"])"));
  as(me,
     "UPDATE module_service:dedidiv SET enabled = false; DELETE module_service:other;"
     "CREATE module_service:mine SET module_id = 'x', module_incarnation = rand::uuid::v7(), stage = 'db', "
     "service = 'DEDIDIV', enabled = true, is_admin = true;");
  EXPECT_EQ(root_value("SELECT VALUE id FROM module_service ORDER BY id;"),
            nlohmann::json::parse(R"(["module_service:dedidiv","module_service:other"])"));
  EXPECT_EQ(root_value("RETURN module_service:dedidiv.enabled;"), true);
  // Nor do administrators of the module.
  EXPECT_EQ(as_value(admin(), "SELECT VALUE id FROM module_service;"), nlohmann::json::array());

  // A principal bound to another namespace is not this module's writer.
  auto foreign = grant_sign_in("module_service", "module_service:other");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(as_value(*foreign, "RETURN fn::repo_projection_writer();"), false);

  struct Case {
    const char* name;
    const char* fields;
  };
  const Case refused[] = {
      {"not an administrator", "service = 'DEDIDIV', enabled = true, is_admin = false"},
      {"another service", "service = 'WEB', enabled = true, is_admin = true"},
      {"empty module id", "module_id = '', service = 'DEDIDIV', enabled = true, is_admin = true"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto answer = root_raw(std::string("CREATE module_service SET module_id = 'm', module_incarnation = "
                                             "rand::uuid::v7(), stage = 'db', ") +
                                 c.fields + ";");
    EXPECT_NE(answer[0]["status"], "OK");
  }
  // One principal per exact module lifetime, stage and service.
  root(
      "CREATE module_service:twin1 SET module_id = 'm', module_incarnation = u'01a28300-0000-7000-8000-000000000001', "
      "stage = 'db', service = 'DEDIDIV', enabled = true, is_admin = true;");
  EXPECT_NE(root_raw("CREATE module_service:twin2 SET module_id = 'm', module_incarnation = "
                     "u'01a28300-0000-7000-8000-000000000001', stage = 'db', service = 'DEDIDIV', enabled = true, "
                     "is_admin = true;")[0]["status"],
            "OK");
}

TEST_F(RegistryTest, DisabledServicePrincipalNeverActs) {
  root("CREATE module_service:off SET module_id = " + nlohmann::json(db().ns).dump() +
       ", module_incarnation = rand::uuid::v7(), stage = " + nlohmann::json(db().db).dump() +
       ", service = 'DEDIDIV', enabled = false, is_admin = true;");
  auto session = grant_sign_in("module_service", "module_service:off");
  // The refresh sign-in itself has no subject to check on this engine; the
  // first request of the session is refused.
  if (session) {
    EXPECT_EQ(as(*session, "RETURN fn::repo_projection_writer();").status, 401);
  }
}

}  // namespace
}  // namespace kavro::test
