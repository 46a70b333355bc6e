// The fixed texts a new child module is seeded with: byte for byte, and the
// schema text is one the database takes.

#include "registry/child_seed_texts.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "db_front.hpp"

namespace kavro::registry {
namespace {

TEST(ChildSeedTexts, AreByteExact) {
  EXPECT_EQ(kModuleServiceSchemaPath, "system/database/schema/020_tables/module_service.surql");
  EXPECT_EQ(kChildReadmePath, "README.md");
  EXPECT_EQ(kModuleServiceSchema.size(), 3376u);
  EXPECT_EQ(kChildReadme.size(), 1400u);
  // Any edit of either text, a line end or a blank included, shows here.
  EXPECT_EQ(crypto::sha256_hex(kModuleServiceSchema),
            "adef5e378ff2979bbb9af56b12a4e8c1edc4cc7192e0a3d59e501ea31ac0c11e");
  EXPECT_EQ(crypto::sha256_hex(kChildReadme), "03ba607b5838817fa23255fad6e46347e120ec1af4d2268d0d83879215ae9a84");

  EXPECT_TRUE(
      kChildReadme.starts_with("# Your module\n\n- [How a module is built]"
                               "(system/cortex/models/module-anatomy.md)\n"
                               "- [[/system/cortex/models/module-anatomy|How a module is built]]\n"));
  EXPECT_NE(kChildReadme.find(" \"I see none\" still asks"), std::string_view::npos);
  EXPECT_TRUE(kChildReadme.ends_with("leave the occupied files unchanged.\n"));
  EXPECT_TRUE(
      kModuleServiceSchema.ends_with("COMMENT 'derived exact DEDIDIV authority for module-local repo "
                                     "projection';\n"));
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

}  // namespace
}  // namespace kavro::registry
