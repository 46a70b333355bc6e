// The JSON Schema validator against ajv (tools/schema-peer) on one table of
// schemas and values across drafts 7, 2019-09 and 2020-12: both must agree
// on whether a schema builds and whether each value is valid. Violation
// details (path, keyword, operand) are checked against our own table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/schema_validator.hpp"
#include "node_peer.hpp"
#include "scratch_dir.hpp"

namespace kavro::json {
namespace {

using njson = nlohmann::json;

// The schema and the value are JSON text that the test parses. A row owns nothing: its pointers
// refer to string literals or to the static strings in table_rows.
struct Row {
  const char* name;
  const char* schema;
  const char* value;
};

// A bare member without braces, ready to be spliced into an object.
constexpr const char* k2020 = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";

// Drops the opening brace of the body and writes a new one followed by the $schema member and a
// comma, so {"type":"object"} becomes {"$schema":"...","type":"object"}. The body must start with
// its brace and hold at least one member: with {} the comma would be left trailing and the text
// would not parse.
std::string with_2020(std::string body) { return "{" + std::string(k2020) + "," + body.substr(1); }

// Joins two groups: rows written out in full, which name no draft, and 2020-12 rows whose schema
// text is assembled at run time.
std::vector<Row> table_rows() {
  // The rows returned hold c_str() pointers into these strings. Being static and const, the vector
  // outlives every caller and never moves its elements; as a plain local it would leave the
  // pointers dangling.
  static const std::vector<std::string> owned = [] {
    std::vector<std::string> texts;
    texts.push_back(with_2020(R"({"type":"object","unevaluatedProperties":false,"properties":{"a":{}}})"));
    // Properties that a branch of allOf evaluates count as evaluated outside it: with
    // {"a":1,"b":2}, a is covered by the branch and only b is left for unevaluatedProperties to
    // refuse.
    texts.push_back(with_2020(R"({"type":"object","allOf":[{"properties":{"a":{}}}],"unevaluatedProperties":false})"));
    // In 2020-12 items applies to the elements after the prefix. For ["a",1,"x"] the string is
    // checked by the prefix, 1 passes as an integer and "x" fails.
    texts.push_back(with_2020(R"({"type":"array","prefixItems":[{"type":"string"}],"items":{"type":"integer"}})"));
    texts.push_back(with_2020(R"({"type":"array","prefixItems":[{"type":"string"}],"items":false})"));
    texts.push_back(with_2020(R"({"type":"object","dependentRequired":{"a":["b"]}})"));
    // Keywords beside $ref apply in 2020-12, whereas draft 7 ignores them. The value 2 is an
    // integer, as the reference demands, but lies below the minimum of 3.
    texts.push_back(with_2020(
        R"({"type":"object","$defs":{"n":{"type":"integer"}},"properties":{"x":{"$ref":"#/$defs/n","minimum":3}}})"));
    // Two of the three elements in [1,"a",2] are integers, which just meets minContains.
    texts.push_back(with_2020(R"({"type":"array","contains":{"type":"integer"},"minContains":2})"));
    // The value {"c":1} has no a, so the else branch applies, and it asks only for c.
    texts.push_back(
        with_2020(R"({"type":"object","if":{"required":["a"]},"then":{"required":["b"]},"else":{"required":["c"]}})"));
    // 2020-12 moved the array form of items to prefixItems, so this row is about whether the
    // schema builds rather than about its value.
    texts.push_back(with_2020(R"({"type":"array","items":[{"type":"string"}]})"));
    texts.push_back(with_2020(R"({"type":"object","additionalItems":false})"));
    return texts;
  }();
  // These schemas have no $schema member and so are read as draft 7. Several values sit on edges
  // of the standard: 2.0 is an integer, 1.0 equals the 1 of an enum and repeats the 1 in
  // [1,2,1.0], and maxLength counts characters, so "éé" has length 2 though it takes 4 bytes.
  std::vector<Row> rows = {
      {"type integer", R"({"type":"object","properties":{"n":{"type":"integer"}}})", R"({"n":3})"},
      {"type integer refuses 1.5", R"({"type":"object","properties":{"n":{"type":"integer"}}})", R"({"n":1.5})"},
      {"type integer takes 2.0", R"({"type":"object","properties":{"n":{"type":"integer"}}})", R"({"n":2.0})"},
      {"type list", R"({"type":["string","null"]})", "null"},
      {"required missing", R"({"type":"object","required":["name"]})", "{}"},
      {"required present", R"({"type":"object","required":["name"]})", R"({"name":"x"})"},
      {"additionalProperties false", R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
       R"({"a":1,"b":2})"},
      {"additionalProperties schema", R"({"type":"object","additionalProperties":{"type":"string"}})",
       R"({"a":"x","b":2})"},
      {"patternProperties",
       R"({"type":"object","patternProperties":{"^x_":{"type":"integer"}},"additionalProperties":false})",
       R"({"x_a":1,"x_b":"no"})"},
      {"enum", R"({"enum":["a","b",1]})", "1.0"},
      {"enum miss", R"({"enum":["a","b"]})", R"("c")"},
      {"const object", R"({"const":{"a":[1,2]}})", R"({"a":[1,2]})"},
      {"maximum", R"({"type":"number","maximum":10})", "10.5"},
      {"exclusiveMinimum", R"({"type":"number","exclusiveMinimum":0})", "0"},
      {"multipleOf fraction", R"({"multipleOf":0.5})", "2.5"},
      {"multipleOf miss", R"({"multipleOf":3})", "10"},
      {"maxLength counts characters", R"({"type":"string","maxLength":2})", R"("éé")"},
      {"minLength", R"({"type":"string","minLength":3})", R"("ab")"},
      {"pattern", R"({"type":"string","pattern":"^[a-z]+$"})", R"("abC")"},
      {"pattern unanchored", R"({"type":"string","pattern":"b"})", R"("abc")"},
      {"items schema", R"({"type":"array","items":{"type":"string"}})", R"(["a",2])"},
      {"items tuple draft 7", R"({"type":"array","items":[{"type":"string"}],"additionalItems":false})",
       R"(["a","b"])"},
      {"minItems", R"({"type":"array","minItems":2})", "[1]"},
      {"uniqueItems", R"({"type":"array","uniqueItems":true})", "[1,2,1.0]"},
      {"contains", R"({"type":"array","contains":{"const":3}})", "[1,2]"},
      {"maxProperties", R"({"type":"object","maxProperties":1})", R"({"a":1,"b":2})"},
      {"propertyNames", R"({"type":"object","propertyNames":{"maxLength":2}})", R"({"abc":1})"},
      {"dependencies list", R"({"type":"object","dependencies":{"a":["b"]}})", R"({"a":1})"},
      {"anyOf", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "1.5"},
      {"oneOf both", R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3"},
      {"not", R"({"not":{"type":"string"}})", R"("s")"},
      {"allOf", R"({"allOf":[{"minimum":1},{"maximum":2}]})", "3"},
      {"if then", R"({"if":{"properties":{"k":{"const":"a"}}},"then":{"required":["x"]}})", R"({"k":"a"})"},
      {"local ref",
       R"({"definitions":{"s":{"type":"string"}},"type":"object","properties":{"a":{"$ref":"#/definitions/s"}}})",
       R"({"a":1})"},
      {"nested path", R"({"type":"object","properties":{"items":{"type":"array","items":{"type":"string"}}}})",
       R"({"items":[1]})"},
      {"format is not asserted", R"({"type":"string","format":"email"})", R"("not an address")"},
      {"false schema", R"({"type":"object","properties":{"a":false}})", R"({"a":1})"},
      {"unevaluatedProperties draft 7 is unknown", R"({"type":"object","unevaluatedProperties":false})", "{}"},
      {"unknown keyword", R"({"type":"object","colour":"red"})", "{}"},
      {"required not a list", R"({"type":"object","required":"name"})", "{}"},
      {"outside ref", R"({"type":"object","properties":{"a":{"$ref":"other.json#/x"}}})", "{}"},
      {"missing local ref", R"({"type":"object","properties":{"a":{"$ref":"#/definitions/none"}}})", "{}"},
      {"bad type name", R"({"type":"thing"})", "1"},
  };
  // The names, the values and the owned schemas are matched by index alone. A new 2020-12 schema
  // needs an entry at the same place in both arrays, because the loop below runs to owned.size().
  const char* names[] = {"2020 unevaluatedProperties", "2020 unevaluated through allOf",
                         "2020 prefixItems",           "2020 items false after prefix",
                         "2020 dependentRequired",     "2020 ref with sibling",
                         "2020 minContains",           "2020 if else",
                         "2020 items array refused",   "2020 additionalItems unknown"};
  const char* values[] = {R"({"a":1,"b":2})", R"({"a":1,"b":2})", R"(["a",1,"x"])", R"(["a",1])", R"({"a":1})",
                          R"({"x":2})",       "[1,\"a\",2]",      R"({"c":1})",     R"(["a"])",   "{}"};
  for (std::size_t i = 0; i < owned.size(); ++i) rows.push_back({names[i], owned[i].c_str(), values[i]});
  return rows;
}

// Sends the whole table to ajv in one Node run, then builds and checks the same rows here and
// compares the verdicts index by index.
TEST(SchemaValidatorTest, AgreesWithAjvOnEveryRow) {
  const auto rows = table_rows();
  njson input = {{"rows", njson::array()}};
  for (const auto& row : rows) {
    input["rows"].push_back({{"schema", njson::parse(row.schema)}, {"value", njson::parse(row.value)}});
  }
  test::ScratchDir dir(*test::scratch_base(test::FsKind::kDisk));
  const auto file = dir.path() / "rows.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the peer opens the file.
  std::ofstream(file) << input.dump();
  const auto report = test::run_node_peer("schema-peer", "judge-validator.mjs", {file.string()});
  // The loop below indexes the report by row number, so a short or long answer has to stop the
  // test first.
  ASSERT_EQ(report["rows"].size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto& ajv = report["rows"][i];
    auto built = SchemaValidator::build(njson::parse(rows[i].schema));
    // Whether the schema builds is compared before anything else. A mismatch ends the whole test,
    // so later rows are not judged in that run; the message shows our build error if there is one.
    ASSERT_EQ(built.has_value(), ajv["compiled"].get<bool>()) << (built ? std::string("built") : built.error());
    // When both sides refuse the schema there is no verdict on the value to compare.
    if (!built) continue;
    const auto violation = built->first_violation(njson::parse(rows[i].value));
    // first_violation returns nothing for a valid value, hence the negation.
    EXPECT_EQ(!violation.has_value(), ajv["valid"].get<bool>());
  }
}

TEST(SchemaValidatorTest, ReportsPathKeywordAndOperand) {
  struct Case {
    const char* name;
    const char* schema;
    const char* value;
    const char* path;
    const char* keyword;
    const char* operand;  // JSON text, "null" for none
  };
  // Paths are JSON Pointers: empty for the root, with zero-based array indexes, so the 0 in
  // ["a",0] is at /items/1. Within a name ~ is written ~0 and / is written ~1, which turns a/b~
  // into /a~1b~0. A missing required member is reported at the object that lacks it, with its name
  // as operand. The schema that refers to itself builds, and its endless reference comes back as a
  // $ref violation.
  const Case cases[] = {
      {"required", R"({"type":"object","required":["name"]})", "{}", "", "required", R"("name")"},
      {"additional", R"({"type":"object","additionalProperties":false})", R"({"x":1})", "", "additionalProperties",
       "null"},
      {"deep type", R"({"type":"object","properties":{"items":{"type":"array","items":{"type":"string"}}}})",
       R"({"items":["a",0]})", "/items/1", "type", "null"},
      {"escaped member", R"({"type":"object","properties":{"a/b~":{"type":"string"}}})", R"({"a/b~":1})", "/a~1b~0",
       "type", "null"},
      {"maximum", R"({"maximum":1.5})", "2", "", "maximum", "1.5"},
      {"maxLength", R"({"maxLength":5})", R"("abcdef")", "", "maxLength", "5"},
      {"multipleOf", R"({"multipleOf":0.5})", "0.3", "", "multipleOf", "0.5"},
      {"false schema", R"({"properties":{"a":false}})", R"({"a":1})", "/a", "falseSchema", "null"},
      {"ref cycle", R"({"$ref":"#"})", "1", "", "$ref", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = SchemaValidator::build(njson::parse(c.schema));
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto violation = built->first_violation(njson::parse(c.value));
    ASSERT_TRUE(violation.has_value());
    EXPECT_EQ(violation->instance_path, c.path);
    EXPECT_EQ(violation->keyword, c.keyword);
    // Operands are compared as parsed JSON, so a limit such as 1.5 must come back as a number and
    // not as text.
    EXPECT_EQ(violation->operand, njson::parse(c.operand));
  }
}

// The draft comes from $schema: without one it is draft 7, and a name the validator does not know
// makes the build fail instead of falling back to a default.
TEST(SchemaValidatorTest, PicksTheDraftByItsName) {
  EXPECT_EQ(SchemaValidator::build(njson::parse(R"({"type":"object"})"))->draft(), SchemaDraft::kDraft7);
  EXPECT_EQ(SchemaValidator::build(njson::parse(R"({"$schema":"http://json-schema.org/draft-04/schema#"})"))->draft(),
            SchemaDraft::kDraft4);
  EXPECT_FALSE(SchemaValidator::build(njson::parse(R"({"$schema":"http://example.com/mine"})")).has_value());
  // Draft 4 reads exclusiveMaximum as a switch on maximum.
  auto d4 = SchemaValidator::build(
      njson::parse(R"({"$schema":"http://json-schema.org/draft-04/schema#","maximum":3,"exclusiveMaximum":true})"));
  ASSERT_TRUE(d4.has_value()) << d4.error();
  // The value 3 equals the maximum, which the switch excludes, so the violation names
  // exclusiveMaximum rather than maximum. The value 2 satisfies both.
  EXPECT_EQ(d4->first_violation(njson(3))->keyword, "exclusiveMaximum");
  EXPECT_FALSE(d4->first_violation(njson(2)).has_value());
}

}  // namespace
}  // namespace kavro::json
