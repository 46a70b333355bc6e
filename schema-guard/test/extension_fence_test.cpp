/*
 * Checks that files in the extension area only add objects and leave those of the managed tree
 * alone. Each test writes managed and extension files, runs the fence and compares the findings
 * with their file, object text and reason. The findings travel in the successful result, so an
 * unsuccessful result does not stand for a violation. Turning findings into the halt message is a
 * separate step, tested last.
 */
#include "schema_guard/extension_fence.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_guard {
namespace {

using testing::put;
using Reason = FenceReason;

TEST(CheckExtensionFence, AdmitsNewObjectsOnManagedTables) {
  kavro::test::TempDir tmp;
  const auto s = tmp.path() / "schema";
  // Managed objects are the ones defined here. The REMOVE does not make "gone" managed, so the
  // extension below may define a table of that name.
  put(s, "010.surql", "DEFINE TABLE user COMMENT 'u'; DEFINE FIELD email ON user TYPE string; REMOVE TABLE gone;");
  put(s, "900_extension/crm.surql",
      "DEFINE TABLE lead COMMENT 'l';\nDEFINE FIELD score ON user TYPE int;\nDEFINE INDEX by_score ON user FIELDS "
      "score;\nDEFINE EVENT ev ON user THEN {};\nDEFINE TABLE gone;");
  auto r = check_extension_fence(s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // A missing schema folder gives an empty list, not an error.
  EXPECT_TRUE(check_extension_fence(tmp.path() / "missing")->empty());
}

TEST(CheckExtensionFence, RefusesChangesToManagedObjectsAndDuplicates) {
  kavro::test::TempDir tmp;
  const auto s = tmp.path() / "schema";
  put(s, "010.surql", "DEFINE TABLE user; DEFINE FIELD email ON user;");
  // IF NOT EXISTS does not excuse touching a managed field, and ALTER and REMOVE are refused even
  // though neither fresh nor t is managed.
  put(s, "900_extension/a.surql",
      "DEFINE TABLE OVERWRITE user;\nDEFINE FIELD IF NOT EXISTS email ON user;\nALTER TABLE fresh;\nREMOVE FIELD f ON "
      "t;\nDEFINE TABLE n; DEFINE TABLE n;\nDEFINE NAMESPACE " +
          std::string(100, 'x') + ";");
  put(s, "900_extension/b.surql", "DEFINE TABLE n;\nDEFINE TABLE user;");
  auto r = check_extension_fence(s);
  // The result holds a value despite the violations, so callers must look at the list and not just
  // at success.
  ASSERT_TRUE(r);
  // An unreadable head is shown as its verb followed by the statement cut to 80 characters:
  // "DEFINE NAMESPACE " takes 17 and 63 letters fill the rest, then an ellipsis in UTF-8. That is
  // why DEFINE appears twice.
  const std::string long_text = "DEFINE DEFINE NAMESPACE " + std::string(63, 'x') + "\xE2\x80\xA6";
  // Findings follow file order and then statement order. One definition can earn two of them: user
  // in b.surql redefines a managed table and also repeats a.surql. A repeat names the earlier
  // file, or says "in this file" when both stand together.
  EXPECT_EQ(*r,
            (std::vector<FenceFinding>{
                {"900_extension/a.surql", "DEFINE TABLE user", Reason::kRedefinesManaged},
                {"900_extension/a.surql", "DEFINE FIELD email ON user", Reason::kRedefinesManaged},
                {"900_extension/a.surql", "ALTER TABLE fresh", Reason::kAlters},
                {"900_extension/a.surql", "REMOVE FIELD f ON t", Reason::kRemoves},
                {"900_extension/a.surql", "DEFINE TABLE n (defined again in this file)", Reason::kDuplicateInExtension},
                {"900_extension/a.surql", long_text, Reason::kUnparsedHead},
                {"900_extension/b.surql", "DEFINE TABLE n (also defined in 900_extension/a.surql)",
                 Reason::kDuplicateInExtension},
                {"900_extension/b.surql", "DEFINE TABLE user", Reason::kRedefinesManaged},
                {"900_extension/b.surql", "DEFINE TABLE user (also defined in 900_extension/a.surql)",
                 Reason::kDuplicateInExtension},
            }));
}

TEST(CheckExtensionFence, SeesDefinitionsNestedInBodiesAndParentheses) {
  // The engine runs these: DDL in a function body, in parentheses, and bare
  // after RETURN all change the schema when the code runs.
  kavro::test::TempDir tmp;
  const auto s = tmp.path() / "schema";
  put(s, "010.surql", "DEFINE TABLE user COMMENT 'u';");
  put(s, "900_extension/a.surql",
      "DEFINE FUNCTION fn::wipe() { REMOVE TABLE user; } COMMENT 'w';\n"
      "DEFINE EVENT e ON lead THEN (DEFINE TABLE OVERWRITE user SCHEMALESS);\n"
      "RETURN ALTER TABLE user COMMENT 'x';\n"
      "DEFINE FUNCTION fn::ok() { RETURN { remove: true, define : 1 }; } COMMENT 'fine';\n");
  auto r = check_extension_fence(s);
  ASSERT_TRUE(r);
  // Three findings come from four statements. The last function uses remove and define as object
  // keys, followed by a colon, and must not be mistaken for schema changes. The new function and
  // event themselves are admitted.
  EXPECT_EQ(*r, (std::vector<FenceFinding>{
                    {"900_extension/a.surql", "REMOVE TABLE user", Reason::kRemoves},
                    {"900_extension/a.surql", "DEFINE TABLE user", Reason::kRedefinesManaged},
                    {"900_extension/a.surql", "ALTER TABLE user", Reason::kAlters},
                }));
}

TEST(RenderFenceHalt, WrapsTheFindings) {
  // Needs no files: the halt text depends on the list alone, with one line per finding between
  // fixed opening and closing paragraphs.
  EXPECT_EQ(
      render_fence_halt({{"900_extension/crm/010_tables.surql", "DEFINE TABLE user", Reason::kRedefinesManaged}}),
      "Schema apply halted: the reserved extension area (900_extension/) is ADDITIVE-ONLY. An extension file may "
      "DEFINE NEW objects (including a new field/event/index attached to a managed core table), but it may "
      "never re-DEFINE, ALTER, or REMOVE a MANAGED object — that is a core change and belongs in the managed "
      "tree, reviewed. Two extension files may not define the same object. Violations:\n"
      "  - DEFINE TABLE user — re-DEFINEs a MANAGED object (extensions may only add NEW objects, never re-define "
      "managed ones — even a plain re-DEFINE is a destructive OVERWRITE) (in 900_extension/crm/010_tables.surql)\n"
      "Fix: build the feature ON the substrate — add NEW objects under 900_extension/, and route any genuine "
      "change to a managed core object through the managed tree. This guard is fail-closed with NO environment "
      "override.\n");
}

}  // namespace
}  // namespace kavro::schema_guard
