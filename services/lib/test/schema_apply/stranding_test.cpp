// Stranding: which fields are required and how they are named, the probe's
// conditions and statements, the count reader, the verdict and its text.

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "schema_apply/stranding_probe.hpp"
#include "schema_source/stranding_names.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_apply {
namespace {

// Covers the check that stops a schema apply when existing rows would lack a newly required field.
// Field definitions are parsed into candidates, each candidate becomes a query that returns its
// row count inside a numbered marker, the counts are read back from the output, and a verdict is
// formed from the rows found. The index in the marker ties a count to its candidate, so building
// and reading must agree on its form. Errors along the way end in a halt, not in a count of zero.
// This helper flattens candidates to table.field strings for comparison.
std::vector<std::string> named(std::string_view text) {
  auto r = schema_source::stranding_candidate_names(text);
  EXPECT_TRUE(r) << r.error();
  std::vector<std::string> out;
  if (r) {
    for (const auto& c : *r) out.push_back(c.table_ident + "." + c.field);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(StrandingNames, RequiredFieldsAreNamed) {
  EXPECT_EQ(named("DEFINE FIELD email ON user TYPE string;"), V{"user.email"});
  // None of these can strand a row: the type admits NONE, there is no type, or VALUE or COMPUTED
  // supplies the content. DEFINE text within a comment or a string literal is not a definition at
  // all.
  for (std::string_view optional :
       {"DEFINE FIELD email ON user TYPE option<string>;", "DEFINE FIELD email ON user TYPE string | option<int>;",
        "DEFINE FIELD email ON user TYPE any;", "DEFINE FIELD email ON user;", "DEFINE FIELD a ON t TYPE int VALUE 1;",
        "DEFINE FIELD a ON t TYPE int COMPUTED 1;",
        "-- DEFINE FIELD a ON t TYPE int;\nSELECT 'DEFINE FIELD a ON t TYPE int';"}) {
    EXPECT_EQ(named(optional), V{}) << optional;
  }
  // A DEFAULT does not exempt a field; it is still probed.
  EXPECT_EQ(named("DEFINE FIELD a ON t TYPE int DEFAULT 0;"), V{"t.a"});
  EXPECT_EQ(named("DEFINE FIELD a /* why */ ON t TYPE int;"), V{"t.a"});
  EXPECT_EQ(named("DEFINE FIELD OVERWRITE a ON TABLE t TYPE int;"), V{"t.a"});
  EXPECT_EQ(named("DEFINE FIELD IF NOT EXISTS a ON t TYPE int;"), V{"t.a"});
  // In backticks the word is a name and not the OVERWRITE clause. It is rendered bare because it
  // needs no quoting.
  EXPECT_EQ(named("DEFINE FIELD `overwrite` ON t TYPE int;"), V{"t.overwrite"});
  EXPECT_EQ(named("DEFINE FIELD settings.theme ON user TYPE string;"), V{"user.settings.theme"});
  EXPECT_EQ(named("DEFINE FIELD tags.* ON post TYPE string;"), V{"post.tags.*"});
  // Names that are clause words are still names.
  EXPECT_EQ(named("DEFINE FIELD value ON t TYPE int;"), V{"t.value"});
  EXPECT_EQ(named("DEFINE FIELD computed ON t TYPE int;"), V{"t.computed"});
  EXPECT_EQ(named("DEFINE FIELD x ON value TYPE int;"), V{"value.x"});
  EXPECT_EQ(named("DEFINE FIELD x ON TABLE computed TYPE int;"), V{"computed.x"});
  EXPECT_EQ(named("DEFINE FIELD type ON t TYPE option<int>;"), V{});
  // The engine renders option<string> as none | string.
  EXPECT_EQ(named("DEFINE FIELD a ON t TYPE none | string PERMISSIONS FULL;"), V{});
  EXPECT_EQ(named("DEFINE FIELD a ON t TYPE string | NONE;"), V{});
  // Admitting NULL does not make a field optional: it remains a candidate, and the flag only
  // narrows what the probe looks for.
  for (const auto& [text, admits_null] : {std::pair{"DEFINE FIELD a ON t TYPE string;", false},
                                          std::pair{"DEFINE FIELD a ON t TYPE null | string;", true},
                                          std::pair{"DEFINE FIELD a ON t TYPE string|NULL;", true}}) {
    auto r = schema_source::stranding_candidate_names(text);
    ASSERT_TRUE(r && r->size() == 1u) << text;
    EXPECT_EQ((*r)[0].admits_null, admits_null) << text;
  }

  auto quoted = schema_source::stranding_candidate_names("DEFINE FIELD `my field` ON `Data` TYPE int;");
  ASSERT_TRUE(quoted);
  ASSERT_EQ(quoted->size(), 1u);
  // The raw name and the form for use in a statement are kept apart. Data is quoted again in the
  // latter, though overwrite above was not.
  EXPECT_EQ((*quoted)[0].table, "Data");
  EXPECT_EQ((*quoted)[0].table_ident, "`Data`");
  EXPECT_EQ((*quoted)[0].field, "`my field`");
  auto angled = schema_source::stranding_candidate_names("DEFINE FIELD \u27e8a`b\u27e9 ON t TYPE int;");
  ASSERT_TRUE(angled);
  // Angle-bracket quoting is turned into backticks, so the backtick inside the name has to be
  // escaped.
  EXPECT_EQ((*angled)[0].field, "`a\\`b`");
  auto path = schema_source::stranding_candidate_names("DEFINE FIELD settings.theme ON user TYPE string;");
  // The flag in each segment marks a wildcard; both parts here are plain names.
  EXPECT_EQ((*path)[0].segments, (std::vector<schema_source::FieldPathSegment>{{false, "settings"}, {false, "theme"}}));
}

TEST(StrandingNames, UnnamableRequiredFieldsFail) {
  struct Case {
    std::string_view text;
    std::string_view inner;
  };
  // The bracket form tags[*] is refused although tags.* is accepted. IF without NOT EXISTS leaves
  // no name to find, so the message quotes the statement instead. A line break within a quoted
  // name is refused too.
  const Case cases[] = {
      {"DEFINE FIELD tags[*] ON post TYPE string;", "field tags[*] on table post"},
      {"DEFINE FIELD IF a ON t TYPE int;", "field DEFINE FIELD IF a ON t TYPE int"},
      {"DEFINE FIELD `a\nb` ON t TYPE int;", "field `a\nb`"},
  };
  for (const auto& c : cases) {
    auto r = schema_source::stranding_candidate_names(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), "schema apply: the stranding probe cannot name " + std::string(c.inner) +
                             ". Apply stopped before the row probe.");
  }
  // Blank input ends before a name starts, and that reason takes the place of the field name in
  // the message.
  std::size_t pos = 0;
  auto ended = schema_source::parse_ddl_name("   ", pos);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(),
            "schema apply: the stranding probe cannot name field the statement ended before the name. Apply stopped "
            "before the row probe.");
}

// Builds a path from plain words, with "*" standing for the wildcard segment.
std::vector<schema_source::FieldPathSegment> segs(std::initializer_list<std::string_view> names) {
  std::vector<schema_source::FieldPathSegment> out;
  for (auto n : names) out.push_back({n == "*", std::string(n)});
  return out;
}

TEST(StrandingProbe, ConditionsAndStatements) {
  EXPECT_EQ(stranding_condition(segs({"x"})), "x = NONE");
  // Each parent must be present and only the last part may be missing. A row without a or a.b is
  // therefore not counted, as the missing parent is not this field's concern.
  EXPECT_EQ(stranding_condition(segs({"a", "b", "c"})), "a != NONE AND a.b != NONE AND a.b.c = NONE");
  EXPECT_EQ(stranding_condition(segs({"settings", "theme"})), "settings != NONE AND settings.theme = NONE");
  // A trailing wildcard filters the array for elements that are NONE and asks whether any remain.
  // With a name after the wildcard, the test moves inside each element that is present.
  EXPECT_EQ(stranding_condition(segs({"tags", "*"})), "tags != NONE AND array::len(tags[WHERE $this = NONE]) > 0");
  EXPECT_EQ(stranding_condition(segs({"items", "*", "sku"})),
            "items != NONE AND array::len(items[WHERE $this != NONE AND sku = NONE]) > 0");
  // With two wildcards in a row the inner array has no name of its own, so $this stands for it.
  EXPECT_EQ(stranding_condition(segs({"m", "*", "*"})),
            "m != NONE AND array::len(m[WHERE $this != NONE AND array::len($this[WHERE $this = NONE]) > 0]) > 0");
  // The second argument replaces only the final comparison; the guards on the parents still test
  // for NONE.
  EXPECT_EQ(stranding_condition(segs({"a", "b"}), "NULL"), "a != NONE AND a.b = NULL");
  EXPECT_EQ(stranding_condition(segs({"items", "*", "sku"}), "NULL"),
            "items != NONE AND array::len(items[WHERE $this != NONE AND sku = NULL]) > 0");
  schema_source::StrandingCandidate c{"t", "x", "t", segs({"x"})};
  EXPECT_EQ(stranding_probe_statement(4, c),
            "RETURN \"<<STRAND[4]=\" + type::string((SELECT count() FROM t WHERE (x = NONE) OR (x = NULL) GROUP ALL)[0]"
            ".count ?? 0) + \">>\";\n");
  // NULL is now a legal value, so rows holding it must not be counted.
  c.admits_null = true;
  EXPECT_EQ(stranding_probe_statement(4, c),
            "RETURN \"<<STRAND[4]=\" + type::string((SELECT count() FROM t WHERE x = NONE GROUP ALL)[0].count ?? 0) + "
            "\">>\";\n");
}

TEST(StrandingProbe, ReadsCounts) {
  // A count may arrive as a bare number or wrapped in an object; both forms are read.
  auto counts = parse_stranding_probe(R"(["<<STRAND[0]=12>>", "<<STRAND[1]= { count: 3 }>>"])", false, {0, 1});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (std::vector<StrandingCount>{{0, 12}, {1, 3}}));
  // Index 1 must not match the marker of index 11, which would give 5 rows instead of 2.
  auto eleven = parse_stranding_probe("<<STRAND[11]=5>> <<STRAND[1]=2>>", false, {1});
  EXPECT_EQ((*eleven)[0].rows, 2u);
  // A candidate without a marker is an error; taking it as zero would let the apply go on
  // unchecked.
  EXPECT_EQ(parse_stranding_probe("<<STRAND[0]=1>>", false, {0, 2}).error(),
            "schema apply: the stranding probe did not return a row count for candidate 2. Apply stopped before "
            "schema sync.");
  // This is 2 to the power of 64, one more than an unsigned 64-bit count can hold. It fails
  // instead of wrapping to 0, and the next line takes the largest value that fits.
  EXPECT_FALSE(parse_stranding_probe("<<STRAND[0]=18446744073709551616>>", false, {0}));
  EXPECT_TRUE(parse_stranding_probe("<<STRAND[0]=18446744073709551615>>", false, {0}));
  EXPECT_EQ(parse_stranding_probe("database: boom", true, {0}).error(),
            "schema apply: the stranding probe failed (database: boom). Apply stopped before schema sync.");
  EXPECT_EQ(*live_table_names(R"([{"status":"OK","result":{"tables":{"a":"","b":""}}}])"),
            (std::set<std::string>{"a", "b"}));
  // Only the length of this message is pinned, so any rewording that changes it shows up here.
  EXPECT_EQ(live_table_names("[]").error().size(), 99u);
}

TEST(StrandingProbe, VerdictAndText) {
  const std::vector<StrandingHaltRow> rows{{"t", "x", "database/schema/a.surql", 3}};
  const auto halted = stranding_verdict(rows, false);
  EXPECT_EQ(halted.kind, StrandingVerdict::Kind::kHalted);
  EXPECT_NE(halted.text.find("\n  - t.x \u2014 3 existing row(s) would strand (from database/schema/a.surql)\nFix: "),
            std::string::npos);
  EXPECT_TRUE(
      halted.text.ends_with("set KAVRO_ALLOW_FIELD_STRANDING=1 for this apply only, then fill the rows before "
                            "the next write.\n"));
  // The headline is one line of 286 bytes; the first line break starts the list of fields.
  EXPECT_EQ(halted.text.find('\n'), 286u);
  EXPECT_EQ(stranding_verdict(rows, true).kind, StrandingVerdict::Kind::kOverridden);
  EXPECT_EQ(stranding_verdict(std::vector<StrandingHaltRow>{}, false).kind, StrandingVerdict::Kind::kClear);
  // The override applies to counted rows only. When the probe itself failed, the verdict is still
  // a halt and carries the error text unchanged.
  const auto failed = stranding_verdict(std::unexpected(std::string("e")), true);
  EXPECT_EQ(failed.kind, StrandingVerdict::Kind::kHalted);
  EXPECT_EQ(failed.text, "e");
}

TEST(StrandingProbe, CollectsFirstOccurrenceAndFailsOnUnreadableFiles) {
  test::TempDir dir;
  test::write_file(dir.path() / "a.surql", "DEFINE FIELD x ON t TYPE int;\n");
  test::write_file(dir.path() / "b.surql", "DEFINE FIELD x ON t TYPE int;\nDEFINE FIELD y ON t TYPE int;\n");
  auto got =
      collect_stranding_candidates(dir.path().string(), "DRY RUN: would apply a.surql\nDRY RUN: would apply b.surql\n");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  // Field x is defined in both files but reported once, with the file named first in the dry-run
  // output; b.surql adds only y.
  EXPECT_EQ((*got)[0].second, "a.surql");
  EXPECT_EQ((*got)[1].first.field, "y");
  // A file named by the dry run but absent on disk stops the check, since its required fields
  // would otherwise go unprobed.
  auto missing = collect_stranding_candidates(dir.path().string(), "DRY RUN: would apply gone.surql\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "schema apply: the stranding check could not read gone.surql (No such file or directory). Apply stopped "
            "before the row probe.");
}

}  // namespace
}  // namespace kavro::schema_apply
