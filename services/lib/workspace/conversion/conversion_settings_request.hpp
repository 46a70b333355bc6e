#pragma once
// The module's conversion settings as a client states them: the largest
// input, the time allowed, the paths never converted automatically, the OCR
// preset of the local route and whether conversions start on their own.
// Only the record and its decoding live here; saving and acting on it belong
// to the AI integration and the watcher.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace kavro::conversion {

// The preset of the local OCR route when a client names none.
[[nodiscard]] std::string default_ocr_preset();

struct ConversionSettingsRequest {
  std::uint64_t max_input_bytes = 0;
  std::uint64_t timeout_seconds = 0;
  std::vector<std::string> excluded_path_prefixes;
  std::string ocr_preset = default_ocr_preset();
  bool automatic = false;
};

// From an object (exact member names; unknown, repeated or missing members
// refused; the first absent of max_input_bytes, timeout_seconds,
// excluded_path_prefixes is named) or from a list of three to five values in
// declaration order. Numbers take any integer from 0 to 2^64 - 1; a negative
// one is an invalid value. No range or path is checked.
[[nodiscard]] std::expected<ConversionSettingsRequest, json::ShapeError> decode_conversion_settings_request(
    const json::Value& value, std::string_view path = {});

// The JSON schema of the record, the tool's input schema for it.
[[nodiscard]] std::string_view conversion_settings_request_schema();

}  // namespace kavro::conversion
