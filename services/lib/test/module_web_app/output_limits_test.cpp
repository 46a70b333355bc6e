/*
 * Parses stored settings with json::read, passes them to web_app_output_limits and compares the
 * resulting byte and file limits, in that order. A setting can lower a limit down to its floor but
 * cannot raise it, and a value of the wrong kind leaves the default.
 */
#include "module_web_app/output_limits.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace kavro::module_web_app {
namespace {

// Small integers are raised to the floor: 10 and -3 both give 1024 bytes, and 0 files gives 1. A
// number written with a fraction or an exponent is ignored even when it is whole, such as 1024.0,
// and so is an integer too large for 64 bits. Settings that are not an object count as empty.
TEST(WebAppOutputLimits, StoredValuesOnlyLowerTheLimitsWithinTheirFloors) {
  const struct {
    std::string settings;
    OutputLimits expected;
  } cases[] = {
      {R"({"web_app_output_bytes":10})", {1024, 4096}},
      {R"({"web_app_output_bytes":2.5})", {67108864, 4096}},
      {R"({"web_app_output_bytes":1024.0})", {67108864, 4096}},
      {R"({"web_app_output_bytes":1e5})", {67108864, 4096}},
      {R"({"web_app_output_bytes":-3})", {1024, 4096}},
      {R"({"web_app_output_bytes":999999999999})", {67108864, 4096}},
      {R"({"web_app_output_bytes":99999999999999999999999})", {67108864, 4096}},
      {R"({"web_app_output_bytes":2000000,"web_app_output_files":0})", {2000000, 1}},
      {R"({"web_app_output_files":5000})", {67108864, 4096}},
      {R"({"web_app_output_files":12})", {67108864, 12}},
      {R"({"web_app_output_files":"12"})", {67108864, 4096}},
      {R"({})", {67108864, 4096}},
      {R"([{"web_app_output_files":12}])", {67108864, 4096}},
      {R"(null)", {67108864, 4096}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto value = json::read(c.settings);
    ASSERT_TRUE(value);
    EXPECT_EQ(web_app_output_limits(*value), c.expected);
  }
}

}  // namespace
}  // namespace kavro::module_web_app
