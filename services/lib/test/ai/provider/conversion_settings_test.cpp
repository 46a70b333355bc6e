// The conversion settings' ranges and the paths they may exclude.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/provider/conversion_settings.hpp"

namespace kavro::ai::provider {
namespace {

TEST(ConversionSettings, RangesPresetAndPrefixesInTheirOrder) {
  struct Case {
    std::string_view name;
    std::uint64_t bytes = kConversionMaxInputBytes;
    std::uint64_t seconds = 60;
    std::vector<std::string> prefixes;
    std::string preset = "tesseract-tessdata_fast-eng";
    std::string_view want;  // empty: passes
  };
  std::vector<std::string> full(128, "docs/");
  std::vector<std::string> over(129, "docs");
  const std::vector<Case> cases = {
      {"defaults", kConversionMaxInputBytes, 60, {}, "tesseract-tessdata_fast-eng", ""},
      {"largest input", 8388608, 1, {}, "tesseract-tessdata_fast-eng", ""},
      {"input over the ceiling", 8388609, 1, {}, "tesseract-tessdata_fast-eng", kInvalidConversionSettings},
      {"no input", 0, 1, {}, "tesseract-tessdata_fast-eng", kInvalidConversionSettings},
      {"longest time", 1, 60, {}, "tesseract-tessdata_fast-eng", ""},
      {"time over the ceiling", 1, 61, {}, "tesseract-tessdata_fast-eng", kInvalidConversionSettings},
      {"no time", 1, 0, {}, "tesseract-tessdata_fast-eng", kInvalidConversionSettings},
      {"128 prefixes", 1, 1, full, "tesseract-tessdata_fast-eng", ""},
      {"129 valid prefixes", 1, 1, over, "tesseract-tessdata_fast-eng", kInvalidConversionSettings},
      {"another preset", 1, 1, {}, "tesseract-best", kInvalidConversionSettings},
      {"numbers before paths", 0, 1, {"../x"}, "tesseract-tessdata_fast-eng", kInvalidConversionSettings},
      {"trailing slashes trimmed", 1, 1, {"docs//"}, "tesseract-tessdata_fast-eng", ""},
      {"leading slash", 1, 1, {"/docs"}, "tesseract-tessdata_fast-eng", kInvalidConversionPath},
      {"double slash", 1, 1, {"a//b"}, "tesseract-tessdata_fast-eng", kInvalidConversionPath},
      {"dot segment", 1, 1, {"a/./b"}, "tesseract-tessdata_fast-eng", kInvalidConversionPath},
      {"dot-dot segment", 1, 1, {"a/.."}, "tesseract-tessdata_fast-eng", kInvalidConversionPath},
      {"empty", 1, 1, {""}, "tesseract-tessdata_fast-eng", kInvalidConversionPath},
      {"slash alone", 1, 1, {"/"}, "tesseract-tessdata_fast-eng", kInvalidConversionPath},
      {"backslash", 1, 1, {"a\\b"}, "tesseract-tessdata_fast-eng", kInvalidConversionPath},
      {"C1 control",
       1,
       1,
       {"a\xC2\x85"
        "b"},
       "tesseract-tessdata_fast-eng",
       kInvalidConversionPath},
      {"tab", 1, 1, {"a\tb"}, "tesseract-tessdata_fast-eng", kInvalidConversionPath},
      {"non-ASCII name", 1, 1, {"d\xC3\xA9j\xC3\xA0/x"}, "tesseract-tessdata_fast-eng", ""},
      {"second prefix decides", 1, 1, {"ok", "a/../b"}, "tesseract-tessdata_fast-eng", kInvalidConversionPath},
      {"longest path", 1, 1, {std::string(4096, 'a')}, "tesseract-tessdata_fast-eng", ""},
      {"path too long", 1, 1, {std::string(4097, 'a')}, "tesseract-tessdata_fast-eng", kInvalidConversionPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionSettings settings = default_conversion_settings();
    settings.max_input_bytes = c.bytes;
    settings.timeout_seconds = c.seconds;
    settings.excluded_path_prefixes = c.prefixes;
    settings.ocr_preset = c.preset;
    const auto checked = check_conversion_settings(settings);
    if (c.want.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), (AiError{std::string(c.want), AiErrorKind::Invalid}));
    }
  }
  const auto defaults = default_conversion_settings();
  EXPECT_EQ(defaults.max_input_bytes, 8388608u);
  EXPECT_EQ(defaults.timeout_seconds, 60u);
  EXPECT_FALSE(defaults.automatic);
}

}  // namespace
}  // namespace kavro::ai::provider
