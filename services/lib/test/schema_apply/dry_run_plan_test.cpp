// Reading the dry run: notices, destructive words (statements, never file
// names), the plan's output shapes, duplicates and unreadable files.

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "schema_apply/dry_run_plan.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_apply {
namespace {
using test::write_file;

// The count must be a plain positive decimal that fits 64 unsigned bits. 18446744073709551615 is
// the largest such value, and one more is refused, as are zero, a leading zero, a sign and a
// missing number.
TEST(DryRunOutput, StaleEntityNotice) {
  struct Case {
    std::string_view line;
    bool want;
  };
  const Case cases[] = {
      {"detected 3 stale managed entities; rerun without --no-prune to remove", true},
      {"detected 18446744073709551615 stale managed entities; rerun without --no-prune to remove", true},
      {"detected 18446744073709551616 stale managed entities; rerun without --no-prune to remove", false},
      {"detected 0 stale managed entities; rerun without --no-prune to remove", false},
      {"detected 03 stale managed entities; rerun without --no-prune to remove", false},
      {"detected +3 stale managed entities; rerun without --no-prune to remove", false},
      {"Detected 3 stale managed entities; rerun without --no-prune to remove", false},
      {"detected  stale managed entities; rerun without --no-prune to remove", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stale_entity_notice(c.line), c.want) << c.line;
  EXPECT_TRUE(only_stale_entity_notices("detected 3 stale managed entities; rerun without --no-prune to remove\n"));
  // Output with only a blank line holds no notice, so it does not pass as notices only.
  EXPECT_FALSE(only_stale_entity_notices("\n"));
  EXPECT_FALSE(only_stale_entity_notices("warning\n"));
}

// Destructive words match in upper, lower or mixed case, but only as whole words: removed, REMOVE1
// and DROP_ do not count.
TEST(DryRunOutput, DestructiveWordsInStatementsNotInFileNames) {
  struct Case {
    std::string_view output;
    bool want;
  };
  // The stale notice ends in the word remove and still has to pass. File paths in plan and error
  // lines are left out of the search, but the message after an error's path is searched, so the
  // last row is caught by REMOVE TABLE and not by its file name.
  const Case cases[] = {
      {"REMOVE FIELD a ON t;\n", true},
      {"would run: drop table x\n", true},
      {"Delete from x\n", true},
      {"detected 2 stale managed entities; rerun without --no-prune to remove\n", false},
      {"removed nothing, dropped none\n", false},
      {"REMOVE1 DROP_ x\n", false},
      {"DRY RUN: would apply database/schema/remove/x.surql\n", false},
      {"DRY RUN: would apply database/schema/soft-delete.surql\r\n", false},
      {"error: database/schema/drop/x.surql: Parse error\n", false},
      {"error: database/schema/a.surql: REMOVE TABLE a\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_destructive_ddl(c.output), c.want) << c.output;
}

// Reason expected when a line is neither a plan line, a stale notice nor the in-sync line.
constexpr std::string_view kShape =
    "successful dry-run output contained a line other than the pinned `DRY RUN: would apply <file>` shape; cannot "
    "prove the plan is additive";
// Reason expected when the plan prefix matches but the rest is not an acceptable .surql path.
constexpr std::string_view kMalformed =
    "successful dry-run output contained a malformed changed-file path; cannot prove the plan is additive";

// Runs whole outputs against real files, since accepted plan lines lead to the named files being
// read for their definitions.
TEST(DryRunOutput, ShapesOfTheOutput) {
  test::TempDir dir;
  write_file(dir.path() / "database/schema/a.surql", "DEFINE FIELD x ON t TYPE int;\n");
  // An empty file whose whole name is the extension: the path is well formed and readable, so its
  // row expects no finding and no definitions.
  write_file(dir.path() / ".surql", "");
  const auto base = dir.path().string();
  struct Case {
    std::string_view out;
    std::string_view finding;  // empty: none
    std::size_t definitions;
  };
  // Lines are cut at the newline alone, so a carriage return stays in the text: it spoils the
  // in-sync line as a shape error and the path as a malformed one. Case and spacing must match
  // exactly. In the noise row the path is valid, yet zero definitions are expected, because one
  // bad line voids the whole plan.
  const Case cases[] = {
      {"", "", 0},
      {"schema already in sync", "", 0},
      {"schema already in sync\n", "", 0},
      {"schema already in sync\n\n", kShape, 0},
      {"\n", kShape, 0},
      {"schema already in sync\r\n", kShape, 0},
      {"DRY RUN: would apply database/schema/a.surql\r\n", kMalformed, 0},
      {"DRY RUN: would apply \n", kMalformed, 0},
      {"DRY RUN: would apply  database/schema/a.surql\n", kMalformed, 0},
      {"DRY RUN: would apply database/schema/a.SURQL\n", kMalformed, 0},
      {"DRY RUN: would apply database/schema/a.sql\n", kMalformed, 0},
      {"dry run: would apply database/schema/a.surql\n", kShape, 0},
      {"DRY RUN:would apply database/schema/a.surql\n", kShape, 0},
      {"DRY RUN: would apply database/schema/a.surql\nnoise\n", kShape, 0},
      {"DRY RUN: would apply .surql\n", "", 0},
      {"DRY RUN: would apply database/schema/a.surql\n"
       "detected 1 stale managed entities; rerun without --no-prune to remove\nschema already in sync\n",
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const auto plan = check_dry_run_output(base, c.out);
    EXPECT_EQ(plan.definitions.size(), c.definitions);
    if (c.finding.empty()) {
      EXPECT_TRUE(plan.findings.empty());
    } else {
      // Guards the index below: a rejected output gives exactly one finding, not one for each bad
      // line.
      ASSERT_EQ(plan.findings.size(), 1u);
      // A finding about the output itself has no table, field or file, so fixed placeholders fill
      // those places.
      EXPECT_EQ(plan.findings[0],
                (AdditiveFinding{"(dry-run)", "(format)", std::string(c.finding), "(dry-run output)"}));
    }
  }
}

// Checks that findings from several files pile up in plan order and that one bad file does not
// stop the later ones.
TEST(DryRunOutput, PlansFieldsDuplicatesAndUnreadableFiles) {
  test::TempDir dir;
  // Two usable fields and one refused statement, so this file adds both definitions and a finding.
  write_file(dir.path() / "a.surql",
             "DEFINE FIELD tags[*] ON post TYPE string;\nDEFINE FIELD x ON t TYPE int ASSERT $value > 0;\n"
             "DEFINE FIELD y ON t SCHEMAFULL;\n");
  write_file(dir.path() / "b.surql", "DEFINE FIELD x ON t TYPE string;\n");
  // The byte 0xff cannot occur in UTF-8, so this file exists but its content cannot be accepted as
  // text.
  write_file(dir.path() / "bad.surql", "\xff");
  // The order matters: a.surql comes first and owns t.x, so b.surql becomes the duplicate, and the
  // repeated a.surql then collides with itself.
  const auto plan = check_dry_run_output(dir.path().string(),
                                         "DRY RUN: would apply a.surql\nDRY RUN: would apply bad.surql\n"
                                         "DRY RUN: would apply b.surql\nDRY RUN: would apply a.surql\n");
  // Duplicates are reported and not added, so only the two fields from the first pass over a.surql
  // remain.
  ASSERT_EQ(plan.definitions.size(), 2u);
  EXPECT_EQ(plan.definitions[0], (PlannedFieldDefinition{"post", "tags.*", "string", std::nullopt, "a.surql"}));
  EXPECT_EQ(plan.definitions[1], (PlannedFieldDefinition{"t", "x", "int", "$value > 0", "a.surql"}));
  // Six is one issue from a.surql, one for bad.surql, one duplicate from b.surql, then one issue
  // and two duplicates from the second a.surql.
  ASSERT_EQ(plan.findings.size(), 6u);
  EXPECT_EQ(plan.findings[0].reason, "unsupported token before the first FIELD clause");
  EXPECT_EQ(plan.findings[1].table, "(file)");
  EXPECT_TRUE(plan.findings[1].reason.starts_with("could not read the file to verify it is additive: "))
      << plan.findings[1].reason;
  EXPECT_EQ(plan.findings[2], (AdditiveFinding{"t", "x",
                                               "duplicate DEFINE FIELD; first definition is in a.surql, so apply "
                                               "order is ambiguous",
                                               "b.surql"}));
  // a.surql again: its issue again, then every field a duplicate.
  EXPECT_EQ(plan.findings[3].reason, "unsupported token before the first FIELD clause");
  EXPECT_EQ(plan.findings[4].field, "tags.*");
  EXPECT_EQ(plan.findings[5].field, "x");
  // The finding is printed as table, dot, field, an em dash, the reason and the source file, with
  // the indent and newline included.
  EXPECT_EQ(finding_line(plan.findings[2]),
            "  - t.x \u2014 duplicate DEFINE FIELD; first definition is in a.surql, so apply order is ambiguous (from "
            "b.surql)\n");
}

}  // namespace
}  // namespace kavro::schema_apply
