// The statement planned for one administrator override: the override's own
// statement, its permissions merged onto the last shipped text, or the halt
// when nothing is shipped.

#include <gtest/gtest.h>

#include "schema_apply/admin_override_plan.hpp"
#include "schema_guard/admin_override.hpp"

namespace kavro::schema_apply {
namespace {

TEST(AdminOverridePlan, AnOverrideWhoseShippedDefinitionIsGoneHalts) {
  schema_guard::AdminOverride item;
  item.head = schema_guard::DdlIdentity{"field", "title", "book"};
  item.permissions = "PERMISSIONS NONE";
  item.comment = "COMMENT 'Title'";
  auto gone = admin_override_orphan_halt("database/admin/020.surql", item, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(
      gone.error().text(),
      "database: Schema apply halted: an admin override in database/admin/020.surql names field title ON book and "
      "the shipped definition is gone.");
  auto merged = admin_override_orphan_halt(
      "f", item, {"DEFINE FIELD old", "DEFINE FIELD title ON book TYPE string PERMISSIONS FULL COMMENT 'T'"});
  ASSERT_TRUE(merged);
  EXPECT_NE(merged->find("TYPE string"), std::string::npos) << *merged;
  EXPECT_NE(merged->find("PERMISSIONS NONE"), std::string::npos) << *merged;
  item.replace = true;
  item.statement = "DEFINE FIELD OVERWRITE title ON book;";
  EXPECT_EQ(*admin_override_orphan_halt("f", item, {"x"}), "DEFINE FIELD OVERWRITE title ON book;");
}

}  // namespace
}  // namespace kavro::schema_apply
