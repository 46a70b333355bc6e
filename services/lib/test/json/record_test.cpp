/*
 * Matches parsed values against declared record shapes and then reads single fields with typed
 * getters. match_record returns one pointer per declared field, in the order of the shape, whether
 * the document was an object or an array. Errors carry a path that the caller starts and the
 * helpers extend, plus the position of the value at fault.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace kavro::json {
namespace {

const RecordShape kPayload{"struct ModulePayload", {{"path"}, {"sha256"}}, true};
// The false after exported_at makes that field optional; the fields without a flag are required.
const RecordShape kStamp{"struct SnapshotRecord", {{"schema"}, {"repository"}, {"exported_at", false}}, true};

TEST(MatchRecord, ObjectOrArrayFormInDeclaredOrder) {
  for (std::string_view doc : {R"({"sha256":"d","path":"p"})", R"(["p","d"])"}) {
    SCOPED_TRACE(doc);
    auto v = read(doc);
    ASSERT_TRUE(v.has_value());
    auto f = match_record(*v, kPayload);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    // Index 0 is path in both documents, although the object form names sha256 first.
    EXPECT_EQ((*f)[0]->as_string(), "p");
    EXPECT_EQ((*f)[1]->as_string(), "d");
  }
  // Two elements satisfy the three-field shape because the missing last one is optional. The
  // number in the first slot passes too: matching looks at presence, not at the kind of each
  // field.
  auto optional_absent = read(R"([1,"r"])");
  auto f = match_record(*optional_absent, kStamp);
  ASSERT_TRUE(f.has_value());
  // An absent optional field keeps its slot as a null pointer, so callers must test it before use.
  EXPECT_EQ((*f)[2], nullptr);
}

TEST(MatchRecord, RefusalsNameTheFieldAndWhere) {
  struct Case {
    std::string_view doc;
    std::string text;
  };
  // A missing field is reported at the record itself, since it has no position of its own. An
  // unknown field is reported at its name and adds that name to the path, as in outputs[0].size.
  const Case cases[] = {
      {R"({"path":"p"})", "outputs[0]: missing field `sha256` at line 1 column 1"},
      {R"({"path":"p","sha256":"d",
"size":1})",
       "outputs[0].size: unknown field `size` at line 2 column 1"},
      {R"(["p"])", "outputs[0]: invalid length 1, expected struct ModulePayload with 2 elements at line 1 column 1"},
      {R"(["p","d","x"])",
       "outputs[0]: invalid length 3, expected struct ModulePayload with 2 elements at line 1 column 1"},
      {R"(  "p")", "outputs[0]: invalid type: string, expected struct ModulePayload at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto v = read(c.doc);
    ASSERT_TRUE(v.has_value());
    auto f = match_record(*v, kPayload, item_path("outputs", 0));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), c.text);
  }
}

TEST(MatchRecord, RowShapesSkipMembersTheyDoNotName) {
  // A copy is changed, so the strict shape that the other tests use stays as it is.
  RecordShape row = kPayload;
  row.ignore_unknown = true;
  auto v = read(R"({"path":"p","extra":1,"sha256":"d"})");
  ASSERT_TRUE(v.has_value());
  auto f = match_record(*v, row);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ((*f)[1]->as_string(), "d");
  auto missing = read(R"({"path":"p","extra":1})");
  EXPECT_EQ(match_record(*missing, row).error().message, "missing field `sha256`");
}

TEST(TypedGetters, KindsAndRanges) {
  auto v = read(R"({"s":"x","n":18446744073709551615,"neg":-1,"b":true,"a":["x",1]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(get_string(*v->find("s")).value(), "x");
  EXPECT_EQ(get_u64(*v->find("n")).value(), 18446744073709551615ull);
  EXPECT_EQ(get_u64(*v->find("neg")).error().message, "invalid type: number, expected an unsigned 64-bit integer");
  EXPECT_EQ(get_i64(*v->find("neg")).value(), -1);
  EXPECT_TRUE(get_bool(*v->find("b")).value());
  // Column 48 is where the value true begins; its key opens at column 44. The path given by the
  // caller goes in front of the message.
  EXPECT_EQ(get_string(*v->find("b"), "b").error().text(),
            "b: invalid type: boolean, expected a string at line 1 column 48");
  auto arr = get_string_array(*v->find("a"), "a");
  ASSERT_FALSE(arr.has_value());
  // The array getter adds the zero-based index of the element that is not a string.
  EXPECT_EQ(arr.error().path, "a[1]");
  EXPECT_EQ(member_path(item_path("outputs", 2), "path"), "outputs[2].path");
}

}  // namespace
}  // namespace kavro::json
