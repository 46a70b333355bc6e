/*
 * Feeds documents to read() and checks the value tree it returns or the error it reports, down to
 * code, wording, line and column. Lines and columns count from 1, and a fault is placed where the
 * offending token starts or, for input that ends early, one past its last character. Further tests
 * cover the options for repeated members and nesting depth, truncation at each byte, and the
 * conversion of number text into integers and doubles. The tests share no state, so they can run
 * in any order.
 */
#include "json/reader.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace kavro::json {
namespace {

TEST(StrictReader, ReadsEveryKindAndKeepsMemberOrderAndPositions) {
  auto v = read("{\"b\":1,\n \"a\":[true,false,null,-0.5e+3,\"x\\u00e9\\ud83d\\ude00\"]}");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->members().size(), 2u);
  EXPECT_EQ(v->members()[0].name, "b");
  EXPECT_EQ(v->members()[1].name, "a");
  EXPECT_EQ(v->members()[1].position.line, 2u);
  EXPECT_EQ(v->members()[1].position.column, 2u);
  const auto& items = v->find("a")->items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[0].as_bool());
  EXPECT_TRUE(items[2].is_null());
  // Numbers keep their source spelling; conversion happens only in the as_ accessors.
  EXPECT_EQ(items[3].number_text(), "-0.5e+3");
  EXPECT_EQ(items[4].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(items[4].position().column, 31u);
}

// The input is a std::string so that a case can carry a NUL or malformed UTF-8 with its exact
// length.
struct Fault {
  std::string_view name;
  std::string input;
  ReadErrc code;
  std::string text;
};

TEST(StrictReader, RefusesWithDescriptionAndPosition) {
  // Worked position: in the duplicate member case the second line is "b":2,"a":3}, where the
  // repeated name opens at column 7. An unterminated object of 6 characters reports its end at
  // column 7.
  const Fault cases[] = {
      {"trailing value", "{} x", ReadErrc::kTrailing, "trailing characters at line 1 column 4"},
      {"trailing second document", "1\n2", ReadErrc::kTrailing, "trailing characters at line 2 column 1"},
      {"duplicate member", "{\"a\":1,\n\"b\":2,\"a\":3}", ReadErrc::kDuplicateMember,
       "duplicate member `a` at line 2 column 7"},
      {"nested duplicate", "[{\"x\":{\"k\":1,\"k\":1}}]", ReadErrc::kDuplicateMember,
       "duplicate member `k` at line 1 column 14"},
      {"empty", "", ReadErrc::kSyntax, "EOF while parsing a value at line 1 column 1"},
      {"only white space", " \n ", ReadErrc::kSyntax, "EOF while parsing a value at line 2 column 2"},
      {"unterminated object", "{\"a\":1", ReadErrc::kSyntax, "EOF while parsing an object at line 1 column 7"},
      {"unterminated list", "[1,", ReadErrc::kSyntax, "EOF while parsing a value at line 1 column 4"},
      {"trailing comma", "[1,]", ReadErrc::kSyntax, "trailing comma at line 1 column 4"},
      {"object trailing comma", "{\"a\":1,}", ReadErrc::kSyntax, "trailing comma at line 1 column 8"},
      {"bare key", "{a:1}", ReadErrc::kSyntax, "key must be a string at line 1 column 2"},
      {"leading zero", "01", ReadErrc::kSyntax, "invalid number at line 1 column 2"},
      {"plus sign", "+1", ReadErrc::kSyntax, "expected value at line 1 column 1"},
      {"bare fraction", "1.", ReadErrc::kSyntax, "invalid number at line 1 column 3"},
      {"bad literal", "nul", ReadErrc::kSyntax, "EOF while parsing a value at line 1 column 4"},
      {"wrong literal", "trUe", ReadErrc::kSyntax, "invalid literal at line 1 column 3"},
      {"raw tab in string", "\"a\tb\"", ReadErrc::kSyntax,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"bad escape", "\"\\x\"", ReadErrc::kSyntax, "invalid escape at line 1 column 2"},
      {"lone high surrogate", "\"\\ud800\"", ReadErrc::kSyntax,
       "lone leading surrogate in hex escape at line 1 column 2"},
      {"lone low surrogate", "\"\\udc00\"", ReadErrc::kSyntax,
       "lone trailing surrogate in hex escape at line 1 column 2"},
      {"invalid UTF-8", "\"\xff\"", ReadErrc::kSyntax, "invalid unicode code point at line 1 column 2"},
      {"overlong UTF-8", "\"\xc0\xaf\"", ReadErrc::kSyntax, "invalid unicode code point at line 1 column 2"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", ReadErrc::kSyntax, "invalid unicode code point at line 1 column 2"},
      {"truncated UTF-8", "\"\xe2\x82\"", ReadErrc::kSyntax, "invalid unicode code point at line 1 column 2"},
      {"byte order mark", "\xef\xbb\xbf{}", ReadErrc::kSyntax, "expected value at line 1 column 1"},
      {"comment", "{} // no", ReadErrc::kTrailing, "trailing characters at line 1 column 4"},
      {"NUL after value", std::string("{}\0", 3), ReadErrc::kTrailing, "trailing characters at line 1 column 3"},
      {"missing colon", "{\"a\" 1}", ReadErrc::kSyntax, "expected `:` at line 1 column 6"},
      {"missing comma", "[1 2]", ReadErrc::kSyntax, "expected `,` or `]` at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = read(c.input);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code, c.code);
    // text() is the description followed by the position, so a change of wording or of column
    // counting fails here.
    EXPECT_EQ(v.error().text(), c.text);
  }
}

TEST(StrictReader, AcceptsWhiteSpaceAroundTheValue) {
  for (std::string_view text : {" {}\n", "\t[]\r\n", "\"s\"  ", "0", "-0", "1E5", "{\"\":\"\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(read(text).has_value());
  }
}

TEST(StrictReader, KeepsRepeatedMembersOnlyWhenAsked) {
  ReadOptions keep;
  keep.duplicates = DuplicateMembers::kKeep;
  auto v = read(R"({"a":1,"a":2})", keep);
  ASSERT_TRUE(v.has_value());
  // Both members stay in the tree in kKeep mode, so code that walks members() must expect the same
  // name twice.
  EXPECT_EQ(v->members().size(), 2u);
  // The record helper refuses the repeat itself.
  RecordShape shape{"struct A", {{"a"}}};
  auto fields = match_record(*v, shape);
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().message, "duplicate field `a`");
}

TEST(StrictReader, BoundsNesting) {
  ReadOptions options;
  options.max_depth = 4;
  // The limit is inclusive and counts containers only: four lists around a number pass with
  // max_depth 4, and a fifth list is refused.
  EXPECT_TRUE(read("[[[[1]]]]", options).has_value());
  auto deep = read("[[[[[1]]]]]", options);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().code, ReadErrc::kTooDeep);
  // The default limit holds against a hostile document without exhausting the stack.
  auto hostile = read(std::string(1'000'000, '['));
  ASSERT_FALSE(hostile.has_value());
  // The 129th bracket is the one refused, which puts the default limit at 128 levels. The reader
  // stops there and never looks at the rest of the million.
  EXPECT_EQ(hostile.error().text(), "recursion limit exceeded at line 1 column 129");
}

TEST(StrictReader, ManyMembersAreCheckedForRepeatsWithoutQuadraticCost) {
  std::string doc = "{";
  for (int i = 0; i < 100000; ++i) doc += "\"k" + std::to_string(i) + "\":0,";
  // The repeat comes last, after 100000 distinct names, so the check has to remember them all.
  // Comparing each name with the ones before it would take about five billion comparisons; nothing
  // is timed here, so that would show only as a very slow test.
  doc += "\"k77\":1}";
  auto v = read(doc);
  ASSERT_FALSE(v.has_value());
  // description is the bare message, without the position that text() appends.
  EXPECT_EQ(v.error().description, "duplicate member `k77`");
}

TEST(StrictReader, EveryCutOfADocumentIsRefusedAtItsEnd) {
  // The document mixes a fraction with an exponent, literals, escapes and a raw two-byte
  // character, so that cuts fall inside each of these as well as between tokens.
  const std::string doc = "{\"a\":[1.5e-3,true,null,\"x\\u00e9\\n\xc3\xa9\"],\"b\":{\"c\":false}}";
  ASSERT_TRUE(read(doc).has_value());
  // The full length is left out because the whole document is valid. Every shorter prefix lacks at
  // least the final brace.
  for (std::size_t cut = 0; cut < doc.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto v = read(std::string_view(doc).substr(0, cut));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code, ReadErrc::kSyntax);
    // An error may point at the start of the broken token or at the cut, but not beyond the bytes
    // that were given.
    EXPECT_LE(v.error().position.offset, cut);
  }
}

TEST(NumberAccessors, RangeAndForm) {
  auto v = read(R"([18446744073709551615,18446744073709551616,-9223372036854775808,1.0,1e2,-1])");
  ASSERT_TRUE(v.has_value());
  const auto& n = v->items();
  EXPECT_EQ(n[0].as_u64(), 18446744073709551615ull);
  // One more than the largest unsigned 64-bit value gives an empty result rather than wrapping to
  // 0.
  EXPECT_FALSE(n[1].as_u64().has_value());
  // The smallest signed value has no positive counterpart in 64 bits, so a conversion that reads
  // the digits first and negates afterwards would overflow.
  EXPECT_EQ(n[2].as_i64(), INT64_MIN);
  // The integer accessors go by form as well as value: 1.0 and 1e2 are whole numbers, yet their
  // fraction and exponent make them unfit. as_double takes 1e2 as 100.
  EXPECT_FALSE(n[3].as_u64().has_value());
  EXPECT_FALSE(n[4].as_i64().has_value());
  EXPECT_FALSE(n[5].as_u64().has_value());
  EXPECT_EQ(n[5].as_i64(), -1);
  EXPECT_EQ(n[4].as_double(), 100.0);
}

}  // namespace
}  // namespace kavro::json
