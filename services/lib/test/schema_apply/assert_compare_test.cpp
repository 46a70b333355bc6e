// ASSERT clause comparison: trees, canonical leaves, IN-list widening and the
// known relaxations.

#include <gtest/gtest.h>

#include "schema_apply/assert_compare.hpp"

namespace kavro::schema_apply {
namespace {

// Builds owning strings because asserts_equivalent takes optional strings, and a string_view
// converts to std::string only when asked explicitly.
bool same(std::string_view a, std::string_view b) { return asserts_equivalent(std::string(a), std::string(b)); }

// Pins which spelling differences are ignored and which are not. Operand order counts, so swapping
// the two sides of an AND is a difference, while redundant grouping and quote style are not.
TEST(AssertCompare, EquivalentClauses) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Zero durations match across units, but 1s and 60s differ because units are not converted. An
  // uppercase S is not read as a unit. Unparsable text is not even equal to itself: an open quote,
  // a dangling AND or OR, empty text and an open parenthesis each compare false against an
  // identical copy.
  const Case cases[] = {
      {"$value > 3 AND $value < 10", "($value>3) and ($value<10)", true},
      {"$value > 3 AND $value < 10", "$value < 10 AND $value > 3", false},
      {"a OR b OR c", "a OR (b OR c)", true},
      {"THROW 'too long'", "THROW \"another text\"", true},
      {"'abc'", "\"abc\"", true},
      {"$value > 0s", "$value > 0ns", true},
      {"$value > 0ms", "$value > 00h", true},
      {"$value > 1s", "$value > 60s", false},
      {"$value > 0S", "$value > 0ns", false},
      {"$value INSIDE ['a','b']", "$value IN [\"a\", \"b\"]", true},
      {"(IF $value { true } ELSE { false })", "IF $value { true } ELSE { false }", true},
      {"$x = (IF $value { true } ELSE { false })", "$x = IF $value { true } ELSE { false }", false},
      {"$v.all(|$x: any| $x > 1)", "$v.all(|$x| $x > 1)", true},
      {"$v.all(|$x: int| $x > 1)", "$v.all(|$x| $x > 1)", false},
      {"$value = (user:abc123)", "$value = user:abc123", true},
      {"$value = (1:2)", "$value = 1:2", false},
      {"{ a; }", "{ a }", true},
      {"$value = 'it\"s'", "$value = \"it\\\"s\"", true},
      {"'abc", "'abc", false},
      {"a AND", "a AND", false},
      {"OR a", "OR a", false},
      {"", "", false},
      {"(a", "(a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same(c.a, c.b), c.want) << c.a << " vs " << c.b;
  // Two absent clauses match, but an absent clause does not match a present one.
  EXPECT_TRUE(asserts_equivalent(std::nullopt, std::nullopt));
  EXPECT_FALSE(asserts_equivalent(std::string("a"), std::nullopt));
}

TEST(AssertCompare, TreeShapes) {
  const auto tree = parse_assert("a AND (b OR c)");
  // Stops the test before the dereferences below if parsing gave no tree.
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->kind, AssertExpr::Kind::kAnd);
  ASSERT_EQ(tree->items.size(), 2u);
  EXPECT_EQ(tree->items[1].kind, AssertExpr::Kind::kOr);
  // The nested OR is folded into its parent: one NONE test plus the two grouped ones gives three
  // items, not two.
  const auto three = parse_assert("$value = NONE OR ($value = 'a' OR $value = 'b')");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->items.size(), 3u);
  // A leaf loses its spaces, INSIDE becomes IN and single quotes become double. After a dot,
  // inside is a member name and stays as written.
  EXPECT_EQ(canonical_leaf_text("$value INSIDE ['a', 'b']"), "$valueIN[\"a\",\"b\"]");
  EXPECT_EQ(canonical_leaf_text("$value.inside"), "$value.inside");
}

// The check is directional: every value the live list admits must still be admitted by the next
// one.
TEST(AssertCompare, InListsWiden) {
  struct Case {
    std::string_view live, next;
    bool want;
  };
  // Growing a NOT IN list narrows what is accepted, so it is refused. Number lists and a list with
  // a trailing comma are refused even when the next list is a superset. Clauses joined by AND may
  // widen one list only if the other parts match, so 'x' against "x" passes and 'x' against 'y'
  // fails.
  const Case cases[] = {
      {"$value IN ['a','b']", "$value IN ['b','a','c']", true},
      {"$value IN ['a','b']", "$value IN ['a']", false},
      {"$value NOT IN ['a']", "$value NOT IN ['a','b']", false},
      {"$value IN [1, 2]", "$value IN [1, 2, 3]", false},
      {"$value IN ['a',]", "$value IN ['a','b']", false},
      {"$value IN ['a'] AND $value != 'x'", "$value INSIDE ['a', 'b'] AND $value != \"x\"", true},
      {"$value IN ['a'] AND $value != 'x'", "$value INSIDE ['a', 'b'] AND $value != 'y'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inside_lists_widened(c.live, c.next), c.want) << c.live << " -> " << c.next;
}

TEST(AssertCompare, KnownRelaxations) {
  // Dereferences both trees unchecked, so each text passed in must parse.
  const auto relaxed = [](std::string_view live, std::string_view next) {
    return assert_relaxed(*parse_assert(live), *parse_assert(next));
  };
  EXPECT_TRUE(relaxed("string::starts_with($value, 'system/heartbeats/') AND string::ends_with($value, '.md')",
                      "fn::heartbeat_file_path($value)"));
  // The same pair reversed is refused, as the relation holds only from the two string checks to
  // the function.
  EXPECT_FALSE(relaxed("fn::heartbeat_file_path($value)",
                       "string::starts_with($value, 'system/heartbeats/') AND string::ends_with($value, '.md')"));
  // AND binds tighter than OR, so the two string checks form the right branch of the OR and are
  // replaced there, leaving the NONE branch untouched.
  EXPECT_TRUE(
      relaxed("$value = NONE OR string::starts_with($value, 'system/heartbeats/') AND string::ends_with($value, '.md')",
              "$value = NONE OR fn::heartbeat_file_path($value)"));
  // The length check may go when the remaining condition is unchanged; replacing it with a bare
  // true is not accepted.
  EXPECT_TRUE(relaxed("string::len($value) > 0 AND $value != \"x\"", "$value != \"x\""));
  EXPECT_FALSE(relaxed("string::len($value) > 0", "true"));
}

}  // namespace
}  // namespace kavro::schema_apply
