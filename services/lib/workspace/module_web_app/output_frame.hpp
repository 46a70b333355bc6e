#pragma once
// How a Web App build's files leave the sandbox: the collector script that
// writes /output as one JSON frame, the frame's size limit, the host's
// decoder of the frame, and the summary of a failed build's diagnostics.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "module_web_app/web_app_files.hpp"

namespace kavro::module_web_app {

// The node script, with the two limits in place of its placeholders.
[[nodiscard]] std::string output_collector_script(std::uint64_t max_files, std::uint64_t max_bytes);

// The largest frame `max_files` files of at most `max_bytes` bytes together
// can give.
[[nodiscard]] std::uint64_t frame_limit(std::uint64_t max_files, std::uint64_t max_bytes);

[[nodiscard]] std::expected<WebAppFiles, std::string> decode_output_frame(std::string_view frame,
                                                                          std::uint64_t max_files,
                                                                          std::uint64_t max_bytes);

// The header, the lines that name the errors, and the diagnostics, at most
// 8192 bytes of clean text.
[[nodiscard]] std::string summarize_build_failure(std::string_view header, std::string_view diagnostics);

}  // namespace kavro::module_web_app
