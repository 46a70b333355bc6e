// The one UTF-8 stepper every reader of characters goes through, and the
// counting and cutting built on it.

#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kavro::text {
namespace {

// One step: the code point decoded (nothing for an ill-formed sequence) and
// where the next step starts.
struct Step {
  std::optional<char32_t> cp;
  std::size_t next;
  bool operator==(const Step&) const = default;
};

std::vector<Step> steps(std::string_view bytes) {
  std::vector<Step> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto cp = next_code_point(bytes, pos);
    out.push_back({cp, pos});
  }
  return out;
}

constexpr std::nullopt_t kBad = std::nullopt;

TEST(Utf8Stepper, DecodesWellFormedCharactersAndStepsPastEachMaximalIllFormedPart) {
  struct Case {
    const char* label;
    std::string bytes;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"ascii", "a\x7f", {{U'a', 1}, {0x7F, 2}}},
      {"a NUL byte", std::string("\0", 1), {{0, 1}}},
      {"two bytes, lowest and highest", "\xC2\x80\xDF\xBF", {{0x80, 2}, {0x7FF, 4}}},
      {"three bytes", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF", {{0x800, 3}, {0x20AC, 6}, {0xFFFF, 9}}},
      {"four bytes, lowest and highest", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {{0x10000, 4}, {0x10FFFF, 8}}},
      {"stray continuation byte",
       "\x80"
       "a",
       {{kBad, 1}, {U'a', 2}}},
      {"lead bytes that start nothing", "\xC0\xC1\xF5\xFF", {{kBad, 1}, {kBad, 2}, {kBad, 3}, {kBad, 4}}},
      {"overlong two bytes", "\xC0\xAF", {{kBad, 1}, {kBad, 2}}},
      {"overlong three bytes", "\xE0\x9F\xBF", {{kBad, 1}, {kBad, 2}, {kBad, 3}}},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", {{kBad, 1}, {kBad, 2}, {kBad, 3}, {kBad, 4}}},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", {{kBad, 1}, {kBad, 2}, {kBad, 3}, {kBad, 4}, {kBad, 5}, {kBad, 6}}},
      {"last before the surrogates", "\xED\x9F\xBF", {{0xD7FF, 3}}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {{kBad, 1}, {kBad, 2}, {kBad, 3}, {kBad, 4}}},
      {"truncated at the end", "a\xE2\x82", {{U'a', 1}, {kBad, 3}}},
      {"truncated four bytes", "\xF0\x9F\x98", {{kBad, 3}}},
      {"broken by a new lead byte",
       "\xE2\x82"
       "a",
       {{kBad, 2}, {U'a', 3}}},
      {"broken by a multi-byte character", "\xE2\xC3\xA9", {{kBad, 1}, {0xE9, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(steps(c.bytes), c.steps);
    // The length view agrees at every step: the character's length where
    // one was decoded, 0 where the bytes start none.
    std::size_t at = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(utf8_char_length(c.bytes, at), s.cp ? s.next - at : 0) << "at " << at;
      at = s.next;
    }
    bool valid = true;
    for (const auto& s : c.steps) valid = valid && s.cp.has_value();
    EXPECT_EQ(is_valid_utf8(c.bytes), valid);
  }
}

TEST(Utf8Stepper, CountingCuttingAndLossyDecodingAgreeWithTheSteps) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string text = "a" + euro + emoji + "b";
  EXPECT_EQ(code_point_count(text), 4u);
  EXPECT_EQ(first_code_points(text, 0), "");
  EXPECT_EQ(first_code_points(text, 2), "a" + euro);
  EXPECT_EQ(first_code_points(text, 3), "a" + euro + emoji);
  EXPECT_EQ(first_code_points(text, 99), text);
  // Cutting backs off to the start of the character the limit falls in.
  for (std::size_t limit = 0; limit <= text.size() + 1; ++limit) {
    SCOPED_TRACE(limit);
    const auto cut = cut_at_char_boundary(text, limit);
    EXPECT_LE(cut.size(), limit);
    EXPECT_TRUE(is_valid_utf8(cut));
    EXPECT_EQ(cut, first_code_points(text, code_point_count(cut)));
    EXPECT_GT(cut.size() + 4, std::min(limit, text.size()));
  }
  // Each maximal ill-formed part counts one and becomes one replacement.
  const std::string broken =
      "a\xE2\x82"
      "b\xFF\xED\xA0\x80";
  EXPECT_EQ(code_point_count(broken), 7u);
  EXPECT_EQ(to_utf8_lossy(broken), "a" + std::string(kReplacement) + "b" + std::string(kReplacement) +
                                       std::string(kReplacement) + std::string(kReplacement) +
                                       std::string(kReplacement));
}

TEST(Utf8Stepper, CharacterStartsAroundAPosition) {
  // "a€b": 'a' at 0, the euro sign at 1 to 3, 'b' at 4; a stray continuation
  // byte at 5.
  const std::string text =
      "a\xE2\x82\xAC"
      "b\x80";
  struct Case {
    std::size_t pos;
    std::size_t floor;
    std::size_t before;
    std::size_t after;
  };
  const Case cases[] = {
      {0, 0, 0, 0}, {1, 0, 1, 1}, {2, 0, 1, 4},
      {3, 0, 1, 4}, {4, 0, 4, 4}, {5, 0, 4, 6},  // the stray byte starts nothing
      {6, 0, 6, 6},                              // the end
      {3, 2, 2, 4},                              // backing off stops at the floor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pos " << c.pos << " floor " << c.floor);
    EXPECT_EQ(char_start_at_or_before(text, c.pos, c.floor), c.before);
    EXPECT_EQ(char_start_at_or_after(text, c.pos), c.after);
  }
}

}  // namespace
}  // namespace kavro::text
