// Entity keys: validation and rendering, removal order, INFO lookups, and
// the judgement of statement answers.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json_text.hpp"
#include "schema_apply/entity_key.hpp"
#include "schema_apply/statement_runner.hpp"

namespace kavro::schema_apply {
namespace {

// Each row either renders to one fixed text or is refused; all refusals share one message that
// does not repeat the name.
TEST(EntityKey, RendersOrRefuses) {
  struct Case {
    std::string_view name;
    SchemaEntityKey key;
    std::string_view want;  // empty: refused
  };
  // The two strings sit on either side of the name limit, 128 bytes accepted and 129 refused.
  const std::string long_name(128, 'a');
  const std::string too_long(129, 'a');
  // Two-byte letters test that non-ASCII names are accepted within that limit: 50 letters of 2
  // bytes are 100 bytes.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "\xc3\xa9";  // é, 100 bytes
  // Functions render with one fn:: prefix and params with one dollar sign, whether or not the
  // input had it, so both spellings share a key. Fields and indexes need a table, while a table or
  // param given one is refused. Dots are allowed only inside field names, with no empty part.
  const Case cases[] = {
      {"dotted field", {EntityKind::kField, "address.city", "person"}, "field:person:address.city"},
      {"double dot", {EntityKind::kField, "address..city", "person"}, ""},
      {"leading dot", {EntityKind::kField, ".city", "person"}, ""},
      {"trailing dot", {EntityKind::kField, "city.", "person"}, ""},
      {"table", {EntityKind::kTable, "person", std::nullopt}, "table::person"},
      {"function", {EntityKind::kFunction, "greet", std::nullopt}, "function::fn::greet"},
      {"fn function", {EntityKind::kFunction, "fn::greet", std::nullopt}, "function::fn::greet"},
      {"nested function", {EntityKind::kFunction, "fn::a::b", std::nullopt}, "function::fn::a::b"},
      {"empty function part", {EntityKind::kFunction, "fn::a::", std::nullopt}, ""},
      {"bare fn", {EntityKind::kFunction, "fn::", std::nullopt}, ""},
      {"param", {EntityKind::kParam, "$limit", std::nullopt}, "param::$limit"},
      {"param no dollar", {EntityKind::kParam, "limit", std::nullopt}, "param::$limit"},
      {"param with table", {EntityKind::kParam, "limit", "t"}, ""},
      {"access", {EntityKind::kAccess, "api", std::nullopt}, "access:DATABASE:api"},
      {"field without table", {EntityKind::kField, "a", std::nullopt}, ""},
      {"index without table", {EntityKind::kIndex, "i", std::nullopt}, ""},
      {"table with table", {EntityKind::kTable, "a", "b"}, ""},
      {"128 bytes", {EntityKind::kTable, long_name, std::nullopt}, ""},
      {"129 bytes", {EntityKind::kTable, too_long, std::nullopt}, ""},
      {"two-byte letters", {EntityKind::kTable, wide, std::nullopt}, ""},
      {"space", {EntityKind::kTable, "my table", std::nullopt}, "table::my table"},
      {"hyphen", {EntityKind::kTable, "my-table", std::nullopt}, "table::my-table"},
      {"dot table", {EntityKind::kTable, "my.table", std::nullopt}, ""},
      {"empty", {EntityKind::kTable, "", std::nullopt}, ""},
      {"dotted scope", {EntityKind::kField, "a", "t.u"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = entity_key_text(c.key);
    // This row and the two-byte one leave the expected text empty because theirs is built at run
    // time. They must be tested before the empty check below, which would take them for refusals.
    if (c.name == "128 bytes") {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->text(), "table::" + long_name);
    } else if (c.name == "two-byte letters") {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->name, wide);
    } else if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "database: schema_migration: refused: unsupported identifier or table scope");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->text(), c.want);
    }
  }
}

// Keys go in shuffled and must come out in the order in which entities are to be removed.
TEST(EntityKey, RemovalOrderAndInfoStatements) {
  std::vector<CanonicalEntityKey> keys;
  for (const SchemaEntityKey& k :
       {SchemaEntityKey{EntityKind::kTable, "a", std::nullopt}, SchemaEntityKey{EntityKind::kField, "x", "b"},
        SchemaEntityKey{EntityKind::kField, "x", "a"}, SchemaEntityKey{EntityKind::kIndex, "i", "a"},
        SchemaEntityKey{EntityKind::kFunction, "f", std::nullopt}}) {
    // Dereferenced without a check, as each key listed is valid.
    keys.push_back(*entity_key_text(k));
  }
  // The comparison is three-way, so testing for below zero gives std::sort the strict ordering it
  // needs.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return entity_removal_order(a, b) < 0; });
  std::vector<std::string> order;
  for (const auto& k : keys) order.push_back(k.text());
  // Kind decides first: index, field, function, table, so what hangs on a table goes before the
  // table. Within a kind the table name decides, which puts field:a:x ahead of field:b:x.
  EXPECT_EQ(order, (std::vector<std::string>{"index:a:i", "field:a:x", "field:b:x", "function::fn::f", "table::a"}));

  // A field is looked up through its table, whose name is wrapped in the angle brackets U+27E8 and
  // U+27E9; an access has no table and is looked up through the database.
  EXPECT_EQ(info_query_for({EntityKind::kField, "a", "person"}), "INFO FOR TABLE \u27e8person\u27e9;");
  EXPECT_EQ(info_query_for({EntityKind::kAccess, "api", std::nullopt}), "INFO FOR DB;");
}

// The server may list a name with or without its prefix, so the lookup has to succeed whichever
// form the key uses.
TEST(EntityKey, LiveLookupTriesBothNameForms) {
  const auto info =
      test::json_value(R"({"functions":{"greet":"DEFINE FUNCTION fn::greet"},"params":{"$limit":"p"},"tables":{}})");
  EXPECT_TRUE(live_entity_present({EntityKind::kFunction, "fn::greet", std::nullopt}, info).is_string());
  EXPECT_TRUE(live_entity_present({EntityKind::kParam, "limit", std::nullopt}, info).is_string());
  // The reverse of the first case: the listing carries fn:: and the key does not.
  const auto listed_with_fn = test::json_value(R"({"functions":{"fn::greet":"x"}})");
  EXPECT_TRUE(live_entity_present({EntityKind::kFunction, "greet", std::nullopt}, listed_with_fn).is_string());
  // A function named greet exists, but a table key searches only the tables section, so the answer
  // is null.
  EXPECT_TRUE(live_entity_present({EntityKind::kTable, "greet", std::nullopt}, info).is_null());
  // An answer of the wrong JSON type and a key that fails validation both give null rather than an
  // error.
  EXPECT_TRUE(live_entity_present({EntityKind::kFunction, "greet", std::nullopt}, test::json_value("[]")).is_null());
  EXPECT_TRUE(live_entity_present({EntityKind::kFunction, "bad.name", std::nullopt}, info).is_null());
}

TEST(StatementAnswer, FailuresNameCategoriesAndNumbersOnly) {
  // The first statement succeeds and the second fails. The error counts statements from 1, so it
  // says 2, and the result text of the failed statement must not appear in it.
  auto failed = judge_statement_answer(
      test::json_value(R"([{"status":"OK","result":[1]},{"status":"ERR","kind":"Parse","result":"secret row text"}])"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            R"(schema_migration: statement failure: [{"category":"parse_error","statement":2}])");
  // A statement without a result still takes its place as a null, so positions in the returned
  // list match the statements sent.
  auto ok = judge_statement_answer(test::json_value(R"([{"status":"OK","result":[1]},{"status":"OK"}])"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_TRUE((*ok)[1].is_null());
  // An answer must be an array; an object, a string and null are refused as a whole, before any
  // statement is judged.
  for (std::string_view bad : {"{}", "\"x\"", "null"}) {
    auto r = judge_statement_answer(test::json_value(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "schema_migration: refused: invalid statement response");
  }
  // An empty array is a success with no results.
  EXPECT_TRUE(judge_statement_answer(test::json_value("[]"))->empty());
  EXPECT_EQ(statement_failure_category(test::json_value(R"({"kind":"Thrown"})")), "assertion_failed");
  EXPECT_EQ(statement_failure_category(test::json_value(R"({"kind":"NotFound"})")), "object_not_found");
  EXPECT_EQ(statement_failure_category(test::json_value(R"({"kind":"Permission"})")), "permission_denied");
  // A kind that is not a string falls back to the general category.
  EXPECT_EQ(statement_failure_category(test::json_value(R"({"kind":7})")), "database_statement_failed");
  EXPECT_EQ(json_string_literal("abc"), "\"abc\"");
  EXPECT_EQ(json_string_literal("a\"b\nc\x01\xc3\xa9"), "\"a\\\"b\\nc\\u0001\xc3\xa9\"");
}

}  // namespace
}  // namespace kavro::schema_apply
