#pragma once
// The steps of local optical character recognition, each program run in a
// bubblewrap sandbox without network and with an empty environment, over a
// private work directory that holds the input: the sandboxed run of one
// tool, tesseract on one image, the work directory and its input file, and
// the time left of a conversion's overall limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "fs/temp_tree.hpp"
#include "local_tools/local_ocr_tools.hpp"
#include "proc/command.hpp"

namespace kavro::local_tools {

inline constexpr std::size_t kOcrStdoutLimit = 8388608;
inline constexpr std::size_t kOcrStderrLimit = 262144;
// The largest file an OCR tool may write: one byte past the largest page
// accepted (8 MiB), so an oversized page is still told apart from a page of
// exactly the limit.
inline constexpr std::uint64_t kOcrWriteMaxBytes = 8388609;

// A directory of mode 0700 made by mkdtemp in the temporary folder,
// removed with its contents when this ends.
struct OcrWorkDir {
  fs::TempTree tree;
  [[nodiscard]] const std::filesystem::path& path() const { return tree.path(); }
};

// The sandbox command that runs `program` (the tool of `tools` it equals;
// any other path is run as /bin/pdfinfo) with `args`, the work directory
// read-only at /in and, with `writable_out`, writable at /out.
[[nodiscard]] proc::Command sandboxed_ocr_command(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const LocalOcrTools& tools,
                                                  const std::filesystem::path& work_dir, bool writable_out);

// Its standard output, untrimmed: "local_ocr_unavailable" when it cannot
// start, "local_ocr_timeout", "output_too_large" past 8 MiB, and
// "local_ocr_failed" for a non-zero exit, a signal, standard error past
// 256 KiB or output that is not UTF-8. Dropping the wait kills the sandbox.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> run_sandboxed_ocr_tool(
    std::filesystem::path program, std::vector<std::string> args, LocalOcrTools tools, std::filesystem::path work_dir,
    bool writable_out, std::chrono::milliseconds timeout);

// tesseract on `image` (a file of the work directory; its name must be a
// plain UTF-8 file name, else "local_ocr_failed"): English, LSTM engine,
// one uniform block, text on standard output.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> ocr_image_file(
    std::chrono::milliseconds timeout, LocalOcrTools tools, std::filesystem::path image,
    std::filesystem::path work_dir);

// "local_ocr_failed" when the directory cannot be made.
[[nodiscard]] std::expected<OcrWorkDir, ai::provider::AiError> create_ocr_work_dir();

// A new file of mode 0600 (never one that exists) holding `bytes`.
[[nodiscard]] std::expected<void, ai::provider::AiError> write_ocr_work_file(const std::filesystem::path& work_dir,
                                                                             std::string_view name,
                                                                             std::string_view bytes);

// What is left of `total` since `started`; "local_ocr_timeout" when nothing is.
[[nodiscard]] std::expected<std::chrono::milliseconds, ai::provider::AiError> remaining_time(
    std::chrono::milliseconds total, std::chrono::steady_clock::time_point started,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace kavro::local_tools
