#pragma once
// The text layer of a PDF extracted on this machine by pdftotext inside a
// bubblewrap sandbox: no network, a read-only root, a small private /tmp, an
// empty environment. The bytes go in on standard input and the text comes
// back on standard output, so the sandbox sees none of the module's files.
// Also the helpers the local OCR uses on poppler's output.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "proc/command.hpp"

namespace kavro::local_tools {

inline constexpr std::string_view kPdftotextProgram = "/usr/bin/pdftotext";
inline constexpr std::size_t kPdfStderrLimit = 4096;

// The sandbox command of pdftotext (reading "-" and writing "-"), with the
// resource limits and the time limit set; "local_pdf_unavailable" when
// either path is no regular file.
[[nodiscard]] std::expected<proc::Command, ai::provider::AiError> build_pdftotext_command(
    const std::filesystem::path& launcher, const std::filesystem::path& pdftotext);

// "invalid_pdf" (an invalid request) unless `pdf` starts with "%PDF-"; then
// the launcher, its version and the command ("local_pdf_unavailable"), the
// run: "local_pdf_timeout", "output_too_large" past `max_output` bytes,
// "invalid_pdf" for a non-zero exit, "local_pdf_failed" for the rest. The
// text comes back trimmed. Dropping the wait kills the sandbox.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> run_local_pdf_text(
    std::string pdf, std::chrono::milliseconds timeout, std::size_t max_output);

// The page count of pdfinfo's report: the value of its one "Pages:" line.
[[nodiscard]] std::optional<std::uint32_t> parse_pdfinfo_pages(std::string_view report);

// A line trimmed and in lower case, to compare lines as people read them.
[[nodiscard]] std::string normalise_line_key(std::string_view line);

// The primary text, then the lines of the secondary that it lacks (each
// once, in order), joined by line feeds.
[[nodiscard]] std::string merge_text_layers(std::string_view primary, std::string_view secondary);

}  // namespace kavro::local_tools
