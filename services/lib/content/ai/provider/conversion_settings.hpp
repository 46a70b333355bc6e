#pragma once
// A module's file conversion settings as stored with its AI settings: the
// defaults, and the checks a value passes before it is stored or shown.
// The value has the five fields of the request a client sends.

#include <expected>
#include <string_view>

#include "ai/provider/ai_error.hpp"
#include "conversion/conversion_settings_request.hpp"

namespace kavro::ai::provider {

using ConversionSettings = kavro::conversion::ConversionSettingsRequest;

inline constexpr std::uint64_t kConversionMaxInputBytes = 8388608;  // 8 MiB
inline constexpr std::uint64_t kConversionMaxTimeoutSeconds = 60;
inline constexpr std::size_t kConversionMaxExcludedPrefixes = 128;
inline constexpr std::size_t kConversionPathMaxBytes = 4096;

inline constexpr std::string_view kInvalidConversionSettings = "invalid_conversion_settings";
inline constexpr std::string_view kInvalidConversionPath = "invalid_conversion_path";

// 8 MiB, 60 seconds, no prefixes, the local OCR preset, not automatic.
[[nodiscard]] ConversionSettings default_conversion_settings();

// Invalid kInvalidConversionSettings for a number out of range, too many
// prefixes or another OCR preset (all looked at before any prefix); then
// Invalid kInvalidConversionPath for the first prefix that is not a valid
// conversion path once its trailing "/" are removed.
[[nodiscard]] std::expected<void, AiError> check_conversion_settings(const ConversionSettings& settings);

// Invalid kInvalidConversionPath unless 1 to 4096 bytes, free of backslashes
// and control characters, and split on "/" without empty, "." or ".."
// segments.
[[nodiscard]] std::expected<void, AiError> check_conversion_path(std::string_view path);

}  // namespace kavro::ai::provider
