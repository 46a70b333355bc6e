// The statement, name and kind rules of a pack's schema files, checked under
// the bound prefix acme, and the name rule of generated removal statements.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "pack/schema_checks.hpp"
#include "temp_dir.hpp"

namespace kavro::pack::schema_checks_test {
namespace {

using test::write_file;

// Each table case runs through schema_verdict, which writes one text as the only schema file of a
// temporary pack and flattens the result of check_pack_schema to "(passed)" or the error text. The
// ordering test calls check_pack_schema itself, because it needs several files and the returned
// lists of files and objects. The removal test needs no pack on disk and hands single names to
// pack_removal_names_error. Errors are compared as whole strings, so a reworded message in the
// checker has to be changed here too.
std::string schema_verdict(std::string_view text) {
  test::TempDir dir;
  write_file(dir.path() / "database/schema/a.surql", text);
  auto checked = check_pack_schema(dir.path(), "acme", KernelObjects{});
  return checked ? std::string("(passed)") : checked.error();
}

TEST(PackSchemaRules, StatementAndKindTable) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const std::string prefix_text = "a pack schema name must use the prefix acme__; ";
  // The first rows hold semicolons inside strings, comments, parentheses and braces. A reader that
  // split on them would see fragments that are not DEFINE and refuse the file. Later rows fix
  // which refusal is reported: "FIELD note ON user" names the field and not the table, while
  // "acme__note ON other__t" is refused for its table although the message quotes the field.
  // PACK_INSTALL in capitals still counts as the kernel table.
  const Case cases[] = {
      {"-- head\ndefine TABLE acme__orders COMMENT 'a;b';\n/* tail; */\n", "(passed)"},
      {"DeFiNe TABLE acme__orders COMMENT \"x\"; -- trailing", "(passed)"},
      {"DEFINE FUNCTION fn::acme__total($a: number) { RETURN ($a; ); } COMMENT 'f';", "(passed)"},
      {"INFO FOR DB;", "pack schema is DEFINE only; ALTER, REMOVE, and other statements are refused"},
      {"ALTER TABLE acme__orders COMMENT 'x';",
       "pack schema is DEFINE only; ALTER, REMOVE, and other statements are refused"},
      {"DEFINE FUNCTION fn::acme::total() { RETURN 1; } COMMENT 'f';",
       prefix_text + "function fn::acme::total does not"},
      {"DEFINE PARAM $acme__limit VALUE 5 COMMENT 'p';", "(passed)"},
      // The head reader leaves a parameter without "$" unclassified.
      {"DEFINE PARAM acme__limit VALUE 5 COMMENT 'p';",
       "a pack schema statement could not be classified, so it is refused"},
      {"DEFINE TABLE other__orders COMMENT 'o';", prefix_text + "table other__orders does not"},
      {"DEFINE FIELD note ON user TYPE option<string> COMMENT 'n';", prefix_text + "field note does not"},
      {"DEFINE FIELD acme__note ON other__t TYPE option<string> COMMENT 'n';",
       prefix_text + "field acme__note does not"},
      {"DEFINE FIELD acme__note ON PACK_INSTALL TYPE option<string> COMMENT 'n';",
       "a pack cannot use that schema scope"},
      {"DEFINE TABLE pack_install COMMENT 'p';",
       "a pack cannot replace or weaken a kernel object; that refusal happens before anything is written"},
      {"DEFINE INDEX acme__i FIELDS a COMMENT 'i';",
       "a pack schema statement could not be classified, so it is refused"},
      {"DEFINE USER acme__u ON DATABASE PASSWORD 'x' COMMENT 'u';",
       "a pack cannot define a user, namespace, database, access, model, or config"},
      {"DEFINE API \"/acme\" FOR get THEN { RETURN 1; } COMMENT 'a';",
       "a pack API path must start with /acme/ and name a next segment"},
      {"DEFINE API \"/orders/x\" FOR get THEN { RETURN 1; } COMMENT 'a';",
       "a pack API path must start with /acme/ and name a next segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // EXPECT lets the loop go on after a mismatch, and the trace above tells which statement
    // failed.
    EXPECT_EQ(schema_verdict(c.text), c.want);
  }
}

TEST(PackSchemaRules, ObjectsAreSortedAndFilesListedInPathOrder) {
  test::TempDir dir;
  write_file(dir.path() / "database/schema/b-x.surql", "DEFINE TABLE acme__b COMMENT 'b';\n");
  // Compared as plain strings, "b-x.surql" would come first, because '-' (0x2D) sorts before '/'
  // (0x2F).
  write_file(dir.path() / "database/schema/b/a.surql",
             "DEFINE FIELD acme__z ON acme__b TYPE option<int> COMMENT 'z';\n"
             "DEFINE FIELD acme__a ON acme__b TYPE option<int> COMMENT 'a';\n"
             "DEFINE TABLE acme__a COMMENT 'a';\n");
  write_file(dir.path() / "database/schema/notes.md", "ignored");
  auto checked = check_pack_schema(dir.path(), "acme", KernelObjects{});
  ASSERT_TRUE(checked.has_value()) << checked.error();
  ASSERT_EQ(checked->files.size(), 2U);
  EXPECT_EQ(checked->files[0].path, "b/a.surql");  // "b" before "b-x" component by component
  EXPECT_EQ(checked->files[1].path, "b-x.surql");
  // Objects from both files form one list, sorted by kind and then by name: acme__z is defined
  // before acme__a yet comes after it. A table has no parent, hence the nullopt.
  const std::vector<SchemaObject> want{{"field", "acme__a", "acme__b"},
                                       {"field", "acme__z", "acme__b"},
                                       {"table", "acme__a", std::nullopt},
                                       {"table", "acme__b", std::nullopt}};
  EXPECT_EQ(checked->objects, want);
}

TEST(PackSchemaRules, RemovalNames) {
  EXPECT_TRUE(pack_removal_names_error("acme__orders").has_value());
  // The 201 letters are all lowercase, so only their number can cause that refusal.
  for (const std::string& bad : {std::string(), std::string("Acme"), std::string("a-b"), std::string(201, 'a')}) {
    EXPECT_EQ(pack_removal_names_error(bad).error(), "a pack removal only emits lowercase schema names");
  }
}

}  // namespace
}  // namespace kavro::pack::schema_checks_test
