/*
 * Looks up one key in parsed documents through string_member and string_member_or and checks that
 * both agree on what counts as text. A member of another kind, an absent member and a value that
 * is no object all give the same answer: a null pointer from the first, the fallback from the
 * second.
 */
#include "json/value.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace kavro::json {
namespace {

// A member read as text: only a string member of an object counts.
TEST(ValueStringMember, ReadsOnlyStringMembersOfObjects) {
  struct Case {
    std::string_view name;
    std::string document;
    std::string_view key;
    // Empty means that no text is found, which differs from a member holding the empty string.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"string member", R"({"status":"open","n":1})", "status", "open"},
      {"empty string", R"({"status":""})", "status", ""},
      {"number member", R"({"status":1})", "status", std::nullopt},
      {"null member", R"({"status":null})", "status", std::nullopt},
      {"object member", R"({"status":{"a":"b"}})", "status", std::nullopt},
      {"absent member", R"({"state":"open"})", "status", std::nullopt},
      {"array", R"(["status"])", "status", std::nullopt},
      {"string", R"("status")", "status", std::nullopt},
      {"null", "null", "status", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read(c.document);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    const std::string* text = value->string_member(c.key);
    ASSERT_EQ(text != nullptr, c.text.has_value());
    if (text != nullptr) {
      EXPECT_EQ(*text, *c.text);
    }
    // The fallback is a text that no case contains, so a wrong use of it cannot pass unnoticed.
    EXPECT_EQ(value->string_member_or(c.key, "fallback-not-a-member"), c.text.value_or("fallback-not-a-member"));
  }
  auto value = read(R"({"status":7})");
  ASSERT_TRUE(value.has_value());
  // Without a second argument the fallback is the empty string.
  EXPECT_EQ(value->string_member_or("status"), "");
}

}  // namespace
}  // namespace kavro::json
