/*
 * Checks the parser and the normaliser of duration text against tables of inputs and wanted
 * answers. The parser adds up groups of number and unit into milliseconds, or gives nothing. The
 * normaliser hands back usable text as written and answers 300s for everything else.
 */
#include "heartbeat/duration_text.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kavro::heartbeat {
namespace {

TEST(DurationText, ParsesGroupsAndRefusesAnythingElse) {
  struct Case {
    std::string text;
    std::optional<unsigned long long> millis;
  };
  // Groups add up, so 1m30s is 60000 + 30000. Microsecond and nanosecond groups are accepted but
  // add nothing, even 1000us. Units are lower case, and white space is refused anywhere.
  const std::vector<Case> cases{
      {"90s", 90000},
      {"1m30s", 90000},
      {"1500ms", 1500},
      {"007s", 7000},
      {"2w1d1h", 2 * 604800000ULL + 86400000ULL + 3600000ULL},
      {"500us", 0},
      {"1000us", 0},
      {"3\xC2\xB5s", 0},
      {"9ns", 0},
      {"1s500us", 1000},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"s", std::nullopt},
      {"10x", std::nullopt},
      {"10S", std::nullopt},
      {"1H", std::nullopt},
      {"1 s", std::nullopt},
      {" 1s", std::nullopt},
      {"1s ", std::nullopt},
      {"1hm", std::nullopt},
      {"1s2", std::nullopt},
      {"-1s", std::nullopt},
      {std::string(40, '9') + "s", std::nullopt},
      // Fits 128 bits as a number, but not once multiplied by a week.
      {"170141183460469231731687303715884105727w", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_duration_text(c.text);
    // Stops the test on a mismatch, so c.millis is known to hold a value when it is read below.
    ASSERT_EQ(got.has_value(), c.millis.has_value());
    if (got) {
      EXPECT_EQ(static_cast<unsigned long long>(*got), *c.millis);
    }
  }
}

TEST(DurationText, NormalisesToATimeoutOfAtMostFiveMinutes) {
  struct Case {
    std::string text, want;
  };
  // Only the ends are trimmed: 90000ms is not rewritten as 90s. Exactly five minutes is kept,
  // while 5m1s, 301 seconds, becomes 300s.
  const std::vector<Case> cases{
      {" 45s\t", "45s"},
      {"5m", "5m"},
      {"300000ms", "300000ms"},
      {"1m30s", "1m30s"},
      {"90000ms", "90000ms"},
      {"0s", "0s"},
      {"250us", "250us"},
      {"5m1s", "300s"},
      {"301s", "300s"},
      {"1h", "300s"},
      {"2w", "300s"},
      {"", "300s"},
      {"   ", "300s"},
      {"fast", "300s"},
      {"10", "300s"},
      {"10S", "300s"},
      {"\xE2\x80\x83"
       "2s",
       "2s"},  // an em space is white space too
      {std::string(40, '9') + "s", "300s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_duration_text(c.text), c.want);
  }
}

}  // namespace
}  // namespace kavro::heartbeat
