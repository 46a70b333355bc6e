// The query-string readers: declared fields, repeated and missing ones, and
// the strict reader's refusal of any other name.

#include "http/form_fields.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::http {
namespace {

constexpr std::array<FormField, 1> kPathOnly{{{"path", true}}};

Request get(std::string target) { return Request("GET", std::move(target), HeaderMap{}, string_body("")); }

TEST(StrictQueryFields, AcceptsOnlyTheDeclaredFieldsOnce) {
  struct Case {
    std::string_view target;
    std::optional<std::string> path;  // nothing: refused with `refusal`
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"/body?path=docs%2Fa.md", "docs/a.md", ""},
      {"/body?path=", "", ""},
      {"/body?path=a+b.md", "a b.md", ""},
      {"/body", std::nullopt, "Failed to deserialize query string: missing field `path`"},
      {"/body?path=a&path=b", std::nullopt, "Failed to deserialize query string: duplicate field `path`"},
      {"/body?path=a&x=1", std::nullopt, "Failed to deserialize query string: unknown field `x`"},
      {"/body?x=1&path=a", std::nullopt, "Failed to deserialize query string: unknown field `x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto request = get(std::string(c.target));
    const auto read = read_strict_query_fields(request, kPathOnly);
    if (c.path) {
      ASSERT_TRUE(read) << read.error().body;
      EXPECT_EQ(read->get("path"), *c.path);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 400);
    EXPECT_EQ(read.error().body, c.refusal);
  }
  // The lenient reader still passes names it does not know over.
  const auto lenient = read_query_fields(get("/body?path=a&x=1"), kPathOnly);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->get("path"), "a");
}

}  // namespace
}  // namespace kavro::http
