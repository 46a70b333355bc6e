// The fixed texts a new child module is seeded with: byte for byte, and the
// schema text is one the database takes.

#include "registry/child_seed_texts.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "db_front.hpp"
#include "kernel/kernel_schema.hpp"

namespace kavro::registry {
namespace {

const std::string_view kModuleServiceSchema = kernel::MODULE_SERVICE_SCHEMA;

TEST(ChildSeedTexts, AreByteExact) {
  EXPECT_EQ(kModuleServiceSchemaPath, "system/database/schema/020_tables/module_service.surql");
  EXPECT_EQ(kChildReadmePath, "README.md");
  EXPECT_EQ(kChildReadme.size(), 1400u);
  // Any edit of the text, a line end or a blank included, shows here.
  EXPECT_EQ(crypto::sha256_hex(kChildReadme), "03ba607b5838817fa23255fad6e46347e120ec1af4d2268d0d83879215ae9a84");

  EXPECT_TRUE(
      kChildReadme.starts_with("# Your module\n\n- [How a module is built]"
                               "(system/cortex/models/module-anatomy.md)\n"
                               "- [[/system/cortex/models/module-anatomy|How a module is built]]\n"));
  EXPECT_NE(kChildReadme.find(" \"I see none\" still asks"), std::string_view::npos);
  EXPECT_TRUE(kChildReadme.ends_with("leave the occupied files unchanged.\n"));
}

TEST(ChildSeedTexts, SchemaAppliesAndHoldsOnlyTrustedPrincipals) {
  const auto where = test::fresh_database();
  test::expect_ok(test::root_sql(where, kModuleServiceSchema));
  // Twice: every definition overwrites.
  test::expect_ok(test::root_sql(where, kModuleServiceSchema));
  const auto made = test::expect_ok(test::root_sql(where, R"(
    CREATE module_service:svc SET module_id = 'm', module_incarnation = rand::uuid::v7(), stage = 'main',
      service = 'DEDIDIV', enabled = true, is_admin = true;
    RETURN module_service:svc.can_project_repo;
  )"));
  EXPECT_EQ(made.back(), true);
  const char* refused[] = {
      "CREATE module_service SET module_id = 'm', module_incarnation = rand::uuid::v7(), stage = 'main', "
      "service = 'WEB', enabled = true, is_admin = true;",
      "CREATE module_service SET module_id = 'm', module_incarnation = rand::uuid::v7(), stage = 'main', "
      "service = 'DEDIDIV', enabled = true, is_admin = false;",
      "CREATE module_service SET module_id = '', module_incarnation = rand::uuid::v7(), stage = 'main', "
      "service = 'DEDIDIV', enabled = true, is_admin = true;",
      "CREATE module_service SET module_id = 'm', module_incarnation = (SELECT VALUE module_incarnation FROM ONLY "
      "module_service:svc), stage = 'main', service = 'DEDIDIV', enabled = true, is_admin = true;",
      "UPDATE module_service:svc SET stage = 'other';",
  };
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    const auto answer = test::root_sql(where, sql);
    EXPECT_NE(answer[0].value("status", ""), "OK") << answer.dump();
  }
}

// A child seeded with this text must refuse a disabled service as the
// release package's copy does: the grant still signs in (a refresh runs
// before the session has a subject), but no use of the session gets through.
TEST(ChildSeedTexts, ServiceSessionWorksOnlyWhileEnabled) {
  const auto where = test::fresh_database();
  test::define_strict_database(where);
  test::expect_ok(test::root_sql(where, kModuleServiceSchema));
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    const std::string key = enabled ? "on" : "off";
    test::expect_ok(test::root_sql(
        where, "CREATE module_service:" + key + " SET module_id = 'm', module_incarnation = rand::uuid::v7(), " +
                   "stage = '" + key + "', service = 'DEDIDIV', enabled = " + (enabled ? "true" : "false") +
                   ", is_admin = true RETURN NONE;"));
    const auto grant =
        test::expect_ok(test::root_sql(where, "ACCESS module_service GRANT FOR RECORD module_service:" + key + ";"));
    const auto refresh = grant.back().at("grant").at("key").get<std::string>();
    const auto token = test::record_signin(where, "module_service", {{"refresh", refresh}});
    ASSERT_TRUE(token.has_value());
    const auto used = test::token_sql(where, *token, "RETURN $auth.can_project_repo;");
    const bool worked = used.status == 200 && used.body.is_array() && used.body[0].value("status", "") == "OK" &&
                        used.body[0].value("result", nlohmann::json()) == true;
    EXPECT_EQ(worked, enabled) << used.body.dump();
  }
}

}  // namespace
}  // namespace kavro::registry
