#pragma once
// The failures of the local conversion tools: a stable lower-case code as
// the message, classed as a failure of an outside party (a program that is
// missing, failed or took too long), except where a caller says otherwise.

#include <expected>
#include <string_view>

#include "ai/provider/ai_error.hpp"

namespace kavro::local_tools {

inline constexpr std::string_view kLocalOcrUnavailable = "local_ocr_unavailable";
inline constexpr std::string_view kLocalOcrFailed = "local_ocr_failed";
inline constexpr std::string_view kLocalOcrTimeout = "local_ocr_timeout";
inline constexpr std::string_view kLocalPdfUnavailable = "local_pdf_unavailable";
inline constexpr std::string_view kLocalPdfFailed = "local_pdf_failed";
inline constexpr std::string_view kLocalPdfTimeout = "local_pdf_timeout";
inline constexpr std::string_view kInvalidPdf = "invalid_pdf";
inline constexpr std::string_view kOutputTooLarge = "output_too_large";

[[nodiscard]] inline ai::provider::AiError local_tool_error(std::string_view code) {
  return ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, code);
}

[[nodiscard]] inline std::unexpected<ai::provider::AiError> local_tool_failure(std::string_view code) {
  return std::unexpected(local_tool_error(code));
}

}  // namespace kavro::local_tools
