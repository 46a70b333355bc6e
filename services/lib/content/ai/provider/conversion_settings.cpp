/*
 * Supplies the default conversion settings and checks settings and paths against fixed limits.
 * Excluded prefixes go through the same path check as a single path, after their trailing slashes
 * are set aside.
 */
#include "ai/provider/conversion_settings.hpp"

#include <cstdint>

namespace kavro::ai::provider {
namespace {

// U+0000 to U+001F, U+007F, and U+0080 to U+009F (UTF-8 C2 80 to C2 9F).
bool holds_control_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as below 0x20.
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0085 arrives as C2 85 and is refused, while C2 A9 passes.
    if (c == 0xc2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

AiError conversion_path_error() { return new_ai_error(AiErrorKind::Invalid, kInvalidConversionPath); }

}  // namespace

// Size and timeout start at the largest values check_conversion_settings accepts, so callers can
// only lower them.
ConversionSettings default_conversion_settings() {
  ConversionSettings settings;
  settings.max_input_bytes = kConversionMaxInputBytes;
  settings.timeout_seconds = kConversionMaxTimeoutSeconds;
  settings.ocr_preset = kavro::conversion::default_ocr_preset();
  settings.automatic = false;
  return settings;
}

std::expected<void, AiError> check_conversion_path(std::string_view path) {
  if (path.empty() || path.size() > kConversionPathMaxBytes) return std::unexpected(conversion_path_error());
  if (path.find('\\') != std::string_view::npos || holds_control_character(path)) {
    return std::unexpected(conversion_path_error());
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty segments rule out leading, doubled and trailing slashes. For "a/", start becomes 2,
    // the path's size, where substr still validly returns an empty view.
    if (segment.empty() || segment == "." || segment == "..") return std::unexpected(conversion_path_error());
    // Leaving only after the segment test means the last segment is checked too.
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// Zero is refused for size and timeout, and the default OCR preset is the only one accepted.
std::expected<void, AiError> check_conversion_settings(const ConversionSettings& settings) {
  if (settings.max_input_bytes == 0 || settings.max_input_bytes > kConversionMaxInputBytes ||
      settings.timeout_seconds == 0 || settings.timeout_seconds > kConversionMaxTimeoutSeconds ||
      settings.excluded_path_prefixes.size() > kConversionMaxExcludedPrefixes ||
      settings.ocr_preset != kavro::conversion::default_ocr_preset()) {
    return std::unexpected(new_ai_error(AiErrorKind::Invalid, kInvalidConversionSettings));
  }
  for (const auto& prefix : settings.excluded_path_prefixes) {
    std::string_view trimmed = prefix;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // "docs/" is checked as "docs", but "/" becomes empty and fails. The stored prefix is not
    // changed, and a failure carries the path code, not the settings code.
    auto checked = check_conversion_path(trimmed);
    if (!checked) return checked;
  }
  return {};
}

}  // namespace kavro::ai::provider
