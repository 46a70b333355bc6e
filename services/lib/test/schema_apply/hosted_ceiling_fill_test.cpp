// Reading the shipped hosted ceilings (statements as the shared lexer cuts
// them, so a commented-out definition counts for nothing), the admitted
// administrator overrides, the fill transaction and the count reader.

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "json/reader.hpp"
#include "schema_apply/hosted_ceiling_fill.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_apply {
namespace {
using test::write_file;

// Built to trip a naive splitter: the function body has inner semicolons and a nested block, its
// comment holds a closing brace in quotes, and a commented-out field definition stands before the
// real one.
constexpr std::string_view kShipped =
    "DEFINE FUNCTION OVERWRITE fn::hosted_slot_ceiling() { IF true { RETURN 7; }; RETURN 7; } COMMENT 'a } b';\n"
    "DEFINE PARAM OVERWRITE $hosted_slot_ceiling VALUE 7 COMMENT 'p';\n"
    "-- DEFINE FIELD OVERWRITE hosted_slots ON git_settings TYPE int;\n"
    "DEFINE FIELD OVERWRITE hosted_slots ON git_settings TYPE int ASSERT $value <= fn::hosted_slot_ceiling() "
    "COMMENT 's';\n";

// Checks that each statement comes back whole, with its closing semicolon, and that duplicates are
// found across files.
TEST(HostedCeilingFill, ReadsShippedStatements) {
  test::TempDir dir;
  const auto s = dir.path() / "database/schema";
  write_file(s / "010.surql", std::string(kShipped));
  auto r = read_shipped_ceilings(s);
  ASSERT_TRUE(r) << r.error().text();
  // The result has two layers: the first check rules out an error, this one rules out a schema
  // that ships no ceiling.
  ASSERT_TRUE(*r);
  EXPECT_EQ(
      (*r)->slot_function,
      "DEFINE FUNCTION OVERWRITE fn::hosted_slot_ceiling() { IF true { RETURN 7; }; RETURN 7; } COMMENT 'a } b';");
  EXPECT_TRUE((*r)->slot_field.starts_with("DEFINE FIELD OVERWRITE hosted_slots ON git_settings TYPE int ASSERT"));
  // The sample has no object ceiling, and a statement that is not found is left as empty text.
  EXPECT_TRUE((*r)->object_field.empty());
  EXPECT_EQ(*shipped_ceiling_value((*r)->slot_function), 7);

  // A second file repeats the param with the same value. It is still an error, because the
  // directory is read as one set of declarations.
  write_file(s / "020.surql", "DEFINE PARAM OVERWRITE $hosted_slot_ceiling VALUE 7;\n");
  EXPECT_EQ(read_shipped_ceilings(s).error().text(),
            "database: occupied git_settings hosted_slots: DEFINE PARAM OVERWRITE $hosted_slot_ceiling is declared "
            "more than once");
}

TEST(HostedCeilingFill, DeclarationChecks) {
  test::TempDir dir;
  const auto s = dir.path() / "schema";
  // The outer dereference takes the successful result, so a missing directory means no ceilings
  // and not a failure.
  EXPECT_FALSE(*read_shipped_ceilings(dir.path() / "missing"));
  // A hosted_slots field alone is not enough: without a call to the ceiling function there is
  // nothing to fill.
  write_file(s / "a.surql", "DEFINE FIELD OVERWRITE hosted_slots ON git_settings TYPE int COMMENT 'no ceiling';\n");
  EXPECT_FALSE(*read_shipped_ceilings(s));
  write_file(
      s / "a.surql",
      "DEFINE FUNCTION OVERWRITE fn::hosted_slot_ceiling() { RETURN 7; };\n"
      "DEFINE FIELD OVERWRITE hosted_slots ON git_settings TYPE int ASSERT $value <= fn::hosted_slot_ceiling();\n");
  // Once the field calls the function, the param has to be declared as well; a partial set is an
  // error, not an absence.
  EXPECT_EQ(read_shipped_ceilings(s).error().text(),
            "database: occupied git_settings hosted_slots: the field calls fn::hosted_slot_ceiling() but the param is "
            "not declared");
  // A value needs an explicit RETURN, so a block ending in 1 has none, and a returned variable is
  // not accepted as an integer.
  EXPECT_EQ(shipped_ceiling_value("DEFINE FUNCTION f() { 1 }").error().text(),
            "database: occupied git_settings hosted_slots: the shipping function has no RETURN");
  EXPECT_EQ(shipped_ceiling_value("DEFINE FUNCTION f() { RETURN $x }").error().text(),
            "database: occupied git_settings hosted_slots: the shipping function does not return an integer");
}

// An administrator's function may lower the ceiling but not lift it above the shipped value.
TEST(HostedCeilingFill, AdmittedCeilingFunction) {
  struct Case {
    std::string_view body;
    std::string_view error;  // empty: admitted
  };
  // The body must be one integer literal, with or without the semicolon. 3 + 1 would come to 4,
  // which is in range, but expressions are refused without being worked out.
  const Case cases[] = {
      {"RETURN 3;", ""},
      {"RETURN 3", ""},
      {"RETURN 0;", "an admitted ceiling function returns 0, outside 1 through 7"},
      {"RETURN 8;", "an admitted ceiling function returns 8, outside 1 through 7"},
      {"RETURN 3 + 1;", "an admitted ceiling function is not a bare integer from 1 through 7"},
      {"RETURN $x;", "an admitted ceiling function is not a bare integer from 1 through 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh directory for each row keeps one row's override from reaching the next.
    test::TempDir dir;
    const auto s = dir.path() / "database/schema";
    write_file(s / "010.surql", std::string(kShipped));
    // The override lies in the admin directory beside the schema, and only the schema path is
    // passed on, so the function finds the sibling itself. The marker comment names the function
    // being overridden.
    write_file(dir.path() / "database/admin/010.surql",
               "-- KAVRO ADMIN OVERRIDE function fn::hosted_slot_ceiling\n"
               "DEFINE FUNCTION OVERWRITE fn::hosted_slot_ceiling() { " +
                   std::string(c.body) + " } COMMENT 'local';\n");
    // The 7 is the shipped ceiling and becomes the upper bound quoted in the error texts.
    auto r = admitted_ceiling_function(s, 7);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(*r);
      EXPECT_NE((*r)->find("fn::hosted_slot_ceiling"), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "database: occupied git_settings hosted_slots: " + std::string(c.error));
    }
  }
}

// The order inside the transaction is what counts. The admitted function A follows the shipped F,
// so the update calls A's version. The field is loosened to option<int> with no ASSERT before rows
// change, and the shipped definition S goes back on afterwards.
TEST(HostedCeilingFill, TransactionAndCounts) {
  // Only the slot statements are set; the three empty strings show up as blank lines in the
  // expected text.
  ShippedCeilings s{"F;", "P;", "S;", "", "", ""};
  // The 5 adds the condition hosted_slots = 5, so rows holding that value move to the ceiling
  // along with unset and too large ones.
  EXPECT_EQ(hosted_fill_transaction(s, 5, std::nullopt, "A;"),
            "BEGIN TRANSACTION;\nF;\nA;\nP;\n\n\n"
            "DEFINE FIELD OVERWRITE hosted_slots ON git_settings TYPE option<int> PERMISSIONS FOR select FULL FOR "
            "create, update FULL;\n\n"
            "UPDATE git_settings SET hosted_slots = fn::hosted_slot_ceiling() WHERE hosted_slots = NONE OR "
            "hosted_slots > fn::hosted_slot_ceiling() OR hosted_slots = 5;\n\nS;\n\n\nCOMMIT TRANSACTION;\n");
  // A count may arrive bare, in an array, as an object's count member or as such an object in an
  // array; each must unwrap to 3.
  for (std::string_view three : {"3", "[3]", R"({"count":3})", R"([{"count":3}])"}) {
    EXPECT_EQ(*integer_from_result(*json::read(three)), 3) << three;
  }
  // Fractions and quoted numbers are refused rather than rounded or converted.
  EXPECT_FALSE(integer_from_result(*json::read("2.5")));
  EXPECT_FALSE(integer_from_result(*json::read("\"3\"")));
}

}  // namespace
}  // namespace kavro::schema_apply
