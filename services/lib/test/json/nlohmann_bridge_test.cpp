/*
 * Holds to_nlohmann and from_nlohmann to the results of writing text and parsing it again, in both
 * directions. The remaining tests cover input where the two libraries could part: repeated
 * members, bytes that are not UTF-8 and deep nesting.
 */
#include "json/nlohmann_bridge.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kavro::json {
namespace {

// The bridge gives what the text round trips it replaces gave.
TEST(NlohmannBridge, MatchesTheRoundTripThroughText) {
  const std::string_view texts[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "17",
      "-17",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "1.5",
      "1e3",
      "-2.5E-3",
      "1.0",
      R"("")",
      R"("a\"b\\c\u0000é")",
      "[]",
      "{}",
      R"([1,"two",[3,{"four":4}],null])",
      R"({"b":1,"a":{"z":[true,false],"y":"x"}})",
  };
  for (const auto text : texts) {
    SCOPED_TRACE(text);
    const auto value = read(text);
    ASSERT_TRUE(value.has_value());
    const auto bridged = to_nlohmann(*value);
    const auto through_text = nlohmann::json::parse(write_compact(*value));
    EXPECT_EQ(bridged, through_text);
    // nlohmann's equality converts between number types, so 1 equals 1.0; the type has to be
    // compared separately.
    EXPECT_EQ(bridged.type(), through_text.type());
    EXPECT_EQ(bridged.dump(), through_text.dump());

    const auto back = from_nlohmann(through_text);
    ASSERT_TRUE(back.has_value());
    // The reference is nlohmann's own dump, not the source text, because nlohmann sorts members
    // and rewrites numbers: 1e3 comes back as 1000.0.
    EXPECT_EQ(write_compact(*back), write_compact(*read(through_text.dump())));
  }
}

TEST(NlohmannBridge, RepeatedMembersKeepTheLastAsNlohmannReads) {
  const auto value = read(R"({"a":1,"a":2})", ReadOptions{DuplicateMembers::kKeep});
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_nlohmann(*value), nlohmann::json::parse(R"({"a":1,"a":2})"));
}

TEST(NlohmannBridge, TextThatIsNotUtf8IsAFailureNotAThrow) {
  // The json constructor stores these bytes unchecked; a plain dump() of them would throw.
  const nlohmann::json bad = std::string("\xff\xfe", 2);
  const auto back = from_nlohmann(bad);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().code, ReadErrc::kSyntax);
}

TEST(NlohmannBridge, DepthIsBoundedAsEveryRead) {
  nlohmann::json deep = nlohmann::json::array();
  // Each pass wraps the value once more, giving 201 nested arrays with the innermost empty one.
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
  const auto back = from_nlohmann(deep);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().code, ReadErrc::kTooDeep);
}

}  // namespace
}  // namespace kavro::json
