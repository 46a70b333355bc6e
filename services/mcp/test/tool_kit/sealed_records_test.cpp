// The readers of the records inside sealed token claims.

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "tool_kit/sealed_records.hpp"

namespace kavro::tool_kit {
namespace {

// Feeds small JSON texts to the readers of sealed records and checks the values read or the exact
// error text. tree keeps duplicate members so that the reader can see and refuse them, and its
// text must be valid JSON because the result is dereferenced unchecked.
json::Value tree(std::string_view text) { return *json::read(text, json::ReadOptions{json::DuplicateMembers::kKeep}); }

TEST(SealedRecords, ReadOrRefuse) {
  // A null is a successful read of no record: the outer value tells of failure, the inner one of
  // absence.
  auto none = read_sealed_cred(tree("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The unknown member extra is skipped, not refused.
  auto cred = read_sealed_cred(tree(R"({"email":"e","access":"a","extra":{"x":[1]},"password":"p"})"));
  ASSERT_TRUE(cred.has_value() && cred->has_value());
  EXPECT_EQ((*cred)->access, "a");
  EXPECT_EQ((*cred)->email, "e");
  EXPECT_EQ((*cred)->password, "p");

  auto array = read_sealed_cred(tree(R"(["a","e","p"])"));
  ASSERT_TRUE(array.has_value() && array->has_value());
  EXPECT_EQ((*array)->password, "p");

  struct Case {
    const char* text;
    const char* want;
  };
  // Columns point at the offending token: the second "module" key starts at column 15, the number
  // 1 at column 11.
  const Case cases[] = {
      {R"({"module":"m","stage":"s"})", "missing field `incarnation` at line 1 column 1"},
      {R"({"module":"m","module":"n","stage":"s","incarnation":"i"})", "duplicate field `module` at line 1 column 15"},
      {R"({"module":1,"stage":"s","incarnation":"i"})",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"(["m","s"])", "invalid length 2, expected struct AppTarget with 3 elements at line 1 column 1"},
      {R"("m")", "invalid type: string \"m\", expected struct AppTarget at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_app_target(tree(c.text));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

}  // namespace
}  // namespace kavro::tool_kit
