#pragma once
// The watcher's own OCR of a PNG or JPEG image, or of a PDF of at most 20
// pages: each page's text layer kept and what tesseract reads on the page
// rendered at 150 dpi added beyond it, every tool in its sandbox, within
// one time budget for the whole conversion.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "local_tools/local_ocr_tools.hpp"

namespace kavro::local_tools {

inline constexpr std::uint32_t kLocalOcrMaxPages = 20;
inline constexpr std::size_t kRenderedPageMaxBytes = 8388608;

// Trimmed text, or: "unsupported_format" (an invalid request) for another
// format; "local_ocr_unavailable" for missing tools or a tesseract that is
// not version 5; "local_ocr_timeout"; "local_ocr_failed"; "invalid_pdf"
// for no usable page count; "too_many_pages"; "output_too_large" past
// `max_output` bytes. The work directory is gone afterwards either way.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> run_local_ocr(
    std::chrono::milliseconds budget, std::string content, std::string format, std::size_t max_output);

// tesseract --version in the sandbox must begin "tesseract 5.".
[[nodiscard]] boost::asio::awaitable<std::expected<void, ai::provider::AiError>> probe_tesseract(
    LocalOcrTools tools, std::filesystem::path work_dir, std::chrono::milliseconds timeout);

}  // namespace kavro::local_tools
