// The additive gate's field rule, type alternatives, the judgement of a plan
// against an INFO answer, and the halt text.

#include <gtest/gtest.h>

#include "schema_apply/additive_gate.hpp"
#include "schema_apply/live_fields.hpp"

namespace kavro::schema_apply {
namespace {

using Opt = std::optional<std::string>;

// A change is additive when values accepted by the live field stay accepted by the new one, as far
// as the rule can prove it from the text. Some changes that do widen are still refused because the
// proof is missing.
TEST(AdditiveGate, FieldRule) {
  struct Case {
    // An empty optional means that the clause is not present in the definition, which differs from
    // any clause text. The live pair comes first, then the new pair.
    Opt live_type, live_assert, new_type, new_assert;
    bool want;
  };
  const Opt n = std::nullopt;
  // Types compare as sets of alternatives: {int} fits in {int, string}, but not the reverse.
  // Nested types are not opened, so array<string> to array<string | int> is refused. Adding an
  // assertion or dropping one is refused too. When a type becomes optional, the assertion must
  // gain exactly "$value = NONE OR" before the old text.
  const Case cases[] = {
      {"string", n, "option<string>", n, true},
      {"option<string>", n, "string", n, false},
      {"none | string", n, "option<string>", n, true},
      {"int", n, "int | string", n, true},
      {"int | string", n, "int", n, false},
      {"Int", n, " int ", n, true},
      {"string", n, "any", n, true},
      {"array<string>", n, "array<string | int>", n, false},
      {n, n, "any", n, true},
      {n, n, n, n, true},
      {n, n, "string", n, false},
      {n, "$value > 0", "int", "$value > 0", false},
      {"int", "$value > 0", "int", n, false},
      {"int", n, "int", "$value > 0", false},
      {"string", "string::len($value) > 3", "option<string>", "$value = NONE OR string::len($value) > 3", true},
      {"string", "string::len($value) > 3", "option<string>", "$value = none OR string::len($value) > 3", false},
      {"string", "$value = 'a' OR $value = 'b'", "option<string>", "$value = NONE OR ($value = 'a' OR $value = 'b')",
       false},
      {"string", "$value IN ['a', 'b']", "string", "$value INSIDE ['a', 'b', 'c']", true},
      {"string", "$value INSIDE ['a', 'b', 'c']", "string", "$value IN ['a', 'b']", false},
      {"string", "string::len($value) > 3", "string", "$value = $before OR string::len($value) > 3", true},
      {"string", "string::len($value) > 3", "string", "string::len($value) > 3 OR $value = $before", true},
      {"string", "a OR b", "string", "a OR $value = $before OR b", true},
      {"string", "a OR b", "string", "$value = $before OR b OR a", false},
      {"string", "a OR b", "string", "$value = $before OR a", false},
      // Alternatives appended after the old ones widen; before them, or in
      // place of one, they do not.
      {"string", "$value IN ['ask', 'allow']", "string",
       "$value IN ['ask', 'allow'] OR string::matches($value, '^mcp_use_[a-z]+$')", true},
      {"string", "a OR b", "string", "a OR b OR c", true},
      {"string", "a OR b", "string", "c OR a OR b", false},
      {"string", "a OR b", "string", "a OR c", false},
      {"string", "a AND b", "string", "a OR c", false},
      // Table names are not keywords: their letter case is theirs.
      {"record<Admin>", n, "record<admin>", n, false},
      {"option<record<Admin>>", n, "option< record<Admin> >", n, true},
      {"RECORD<Admin>", n, "record < Admin >", n, true},
      {"record(Admin)", n, "record(ADMIN)", n, false},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the loop would otherwise report the same line for
    // each of them.
    SCOPED_TRACE(c.live_type.value_or("<none>") + " " + c.live_assert.value_or("<none>") + " -> " +
                 c.new_type.value_or("<none>") + " " + c.new_assert.value_or("<none>"));
    EXPECT_EQ(is_additive_field_change(c.live_type, c.live_assert, c.new_type, c.new_assert), c.want);
  }
  EXPECT_EQ(type_alternatives(canonical_type_text("option<string>")), type_alternatives("none|string"));
  // The trailing [] is spread over the alternatives inside option, while none stays bare, because
  // a missing value is not an array.
  EXPECT_EQ(type_alternatives("option<int|string>[]"), (std::set<std::string>{"none", "int[]", "string[]"}));
  // Spaces go around the bars but stay inside quotes. Single quotes become double for the plain
  // word z, while 'A b' keeps its own.
  EXPECT_EQ(canonical_type_text("'A b' | \"x-y\" | 'z'"), "'A b'|\"x-y\"|\"z\"");
  EXPECT_TRUE(type_admits_none("any"));
  // A field without a TYPE is not treated like `any` here, so callers must handle the missing
  // clause themselves.
  EXPECT_FALSE(type_admits_none(std::nullopt));
}

// Of four planned fields, t.a narrows from none | string to string, and t.b has live text naming
// another table. t.c and u.a have no live definition, so they are new and raise nothing. That
// leaves two findings, in plan order.
TEST(AdditiveGate, JudgesThePlanAgainstTheLiveAnswer) {
  DryRunPlan plan;
  plan.definitions = {{"t", "a", "string", std::nullopt, "x.surql"},
                      {"t", "b", "int", std::nullopt, "x.surql"},
                      {"t", "c", "int", std::nullopt, "x.surql"},
                      {"u", "a", "int", std::nullopt, "y.surql"}};
  const std::vector<std::string> tables{"t", "u"};
  // Results carry no table name and are paired with `tables` by position: the first answers for t,
  // the second for u.
  const std::string answer =
      R"([{"status":"OK","result":{"fields":{"a":"DEFINE FIELD a ON t TYPE none | string PERMISSIONS FULL",)"
      R"("b":"DEFINE FIELD b ON other TYPE int"},"events":{}}},{"status":"OK","result":{"fields":{}}}])";
  const auto findings = judge_plan_additive(plan, answer, tables);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].reason,
            "existing field changed non-additively: live TYPE `none | string` ASSERT <none> -> new TYPE `string` "
            "ASSERT <none>");
  EXPECT_EQ(findings[1].reason,
            "live INFO field definition was malformed or did not match its table/key; cannot prove the change is "
            "additive");
  // Without a live answer nothing can be proved, so all four fields are reported, including the
  // two that passed above as new.
  const auto failed = judge_plan_additive(plan, std::nullopt, tables);
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[3],
            (AdditiveFinding{"u", "a", "live schema probe failed; cannot prove the change is additive", "y.surql"}));
}

// One bad entry spoils the whole answer. Keeping the good part would make the fields of the other
// table look new, and new fields pass the gate.
TEST(AdditiveGate, InfoAnswersOfTheWrongShapeGiveNothing) {
  const std::vector<std::string> two{"a", "b"};
  for (std::string_view bad :
       {R"({"x":1})", R"([1,2,3])", R"([{"status":"ERR"},{"status":"OK"}])", R"([{"result":{}},{"status":"OK"}])",
        R"([{"status":"OK","result":null},{"status":"OK"}])",
        R"([{"status":"OK","result":{"fields":{"f":3}}},{"status":"OK","result":{"fields":{}}}])", "not json"}) {
    EXPECT_FALSE(parse_info_for_table(bad, two)) << bad;
  }
  auto ok = parse_info_for_table(
      R"([{"status":"OK","result":{"fields":{"f":"x"}}},{"status":"OK","result":{"fields":{}}}])", two);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("a").at("f"), "x");
  EXPECT_TRUE(ok->at("b").empty());
  // Backticks around the table name are quoting and do not count as a difference.
  EXPECT_TRUE(
      check_live_field_definition("DEFINE FIELD email ON `user` TYPE string PERMISSIONS FULL", "user", "email"));
  EXPECT_FALSE(check_live_field_definition("DEFINE FIELD email ON user TYPE string", "user", "mail"));
  // The first statement matches by itself, but a definition has to be exactly one statement.
  EXPECT_FALSE(check_live_field_definition("DEFINE FIELD a ON t TYPE int; DEFINE FIELD b ON t TYPE int", "t", "a"));
}

// Findings that belong to no field use bracketed words in place of table and field, and are
// printed in the same "table.field" form.
TEST(AdditiveGate, HaltText) {
  const auto text =
      non_additive_halt({{"t", "a", "r1", "x.surql"}, {"(dry-run)", "(format)", "r2", "(dry-run output)"}});
  EXPECT_TRUE(text.starts_with("Schema apply halted (non-additive): the plan would change"));
  EXPECT_NE(text.find("Offending change(s):\n  - t.a \u2014 r1 (from x.surql)\n  - (dry-run).(format) \u2014 r2 (from "
                      "(dry-run output))\nFix: split the design"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("then re-run with KAVRO_ATTENDED_MIGRATION=1.\n"));
  EXPECT_EQ(format_clause_text(std::nullopt), "<none>");
  EXPECT_EQ(format_clause_text("int"), "`int`");
}

}  // namespace
}  // namespace kavro::schema_apply
