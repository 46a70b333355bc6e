#include "local_tools/local_ocr_run.hpp"

#include <system_error>
#include <vector>

#include "local_tools/local_ocr.hpp"
#include "local_tools/local_pdf.hpp"
#include "local_tools/local_tool_error.hpp"
#include "text/utf8.hpp"

namespace kavro::local_tools {
namespace {

using Clock = std::chrono::steady_clock;
using Text = std::expected<std::string, ai::provider::AiError>;

// Outside the coroutines: g++ 12 cannot build initializer lists in one.
std::vector<std::string> version_args() { return {"--version"}; }
std::vector<std::string> pdfinfo_args() { return {"/in/input.pdf"}; }
std::vector<std::string> page_text_args(std::uint32_t page) {
  const auto n = std::to_string(page);
  return {"-enc", "UTF-8", "-nopgbrk", "-f", n, "-l", n, "/in/input.pdf", "-"};
}
std::vector<std::string> page_render_args(std::uint32_t page) {
  const auto n = std::to_string(page);
  return {"-f", n, "-l", n, "-r", "150", "-png", "-singlefile", "/in/input.pdf", "/out/page"};
}

bool rendered_page_usable(const std::filesystem::path& page) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(page, ec);
  return !ec && size >= 1 && size <= kRenderedPageMaxBytes;
}

Text finished_text(std::string text, std::size_t max_output) {
  if (text.size() > max_output) return local_tool_failure(kOutputTooLarge);
  return std::string(text::trim_unicode(text));
}

boost::asio::awaitable<Text> ocr_image(Clock::time_point start, std::chrono::milliseconds budget, std::string content,
                                       std::string format, std::size_t max_output) {
  auto left = remaining_time(budget, start);
  if (!left) co_return std::unexpected(std::move(left.error()));
  auto tools = load_local_ocr_tools();
  if (!tools) co_return std::unexpected(std::move(tools.error()));
  auto work = create_ocr_work_dir();
  if (!work) co_return std::unexpected(std::move(work.error()));
  const auto probed_at = Clock::now();
  auto probing = probe_tesseract(*tools, work->path(), *left);
  auto probed = co_await std::move(probing);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  auto still = remaining_time(*left, probed_at);
  if (!still) co_return std::unexpected(std::move(still.error()));
  const std::string name = format == "png" ? "page.png" : "page.jpg";
  auto written = write_ocr_work_file(work->path(), name, content);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto reading = ocr_image_file(*still, *tools, work->path() / name, work->path());
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return finished_text(std::move(*read), max_output);
}

boost::asio::awaitable<Text> ocr_pdf(Clock::time_point start, std::chrono::milliseconds budget, std::string content,
                                     std::size_t max_output) {
  auto tools = load_local_ocr_tools();
  if (!tools) co_return std::unexpected(std::move(tools.error()));
  if (!tools->pdfinfo || !tools->pdftotext || !tools->pdftoppm) co_return local_tool_failure(kLocalOcrUnavailable);
  auto work = create_ocr_work_dir();
  if (!work) co_return std::unexpected(std::move(work.error()));
  const auto dir = work->path();

  auto left = remaining_time(budget, start);
  if (!left) co_return std::unexpected(std::move(left.error()));
  auto probing = probe_tesseract(*tools, dir, *left);
  auto probed = co_await std::move(probing);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  auto written = write_ocr_work_file(dir, "input.pdf", content);
  if (!written) co_return std::unexpected(std::move(written.error()));

  left = remaining_time(budget, start);
  if (!left) co_return std::unexpected(std::move(left.error()));
  auto informing = run_sandboxed_ocr_tool(*tools->pdfinfo, pdfinfo_args(), *tools, dir, false, *left);
  auto info = co_await std::move(informing);
  if (!info) co_return std::unexpected(std::move(info.error()));
  const auto pages = parse_pdfinfo_pages(*info);
  if (!pages || *pages == 0) co_return local_tool_failure(kInvalidPdf);
  if (*pages > kLocalOcrMaxPages) co_return local_tool_failure("too_many_pages");

  std::string joined;
  std::size_t total = 0;
  for (std::uint32_t page = 1; page <= *pages; ++page) {
    left = remaining_time(budget, start);
    if (!left) co_return std::unexpected(std::move(left.error()));
    auto layering = run_sandboxed_ocr_tool(*tools->pdftotext, page_text_args(page), *tools, dir, false, *left);
    auto layer = co_await std::move(layering);
    if (!layer) co_return std::unexpected(std::move(layer.error()));

    std::error_code ignored;
    std::filesystem::remove(dir / "page.png", ignored);
    left = remaining_time(budget, start);
    if (!left) co_return std::unexpected(std::move(left.error()));
    auto rendering = run_sandboxed_ocr_tool(*tools->pdftoppm, page_render_args(page), *tools, dir, true, *left);
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    if (!rendered_page_usable(dir / "page.png")) co_return local_tool_failure(kLocalOcrFailed);

    left = remaining_time(budget, start);
    if (!left) co_return std::unexpected(std::move(left.error()));
    auto reading = ocr_image_file(*left, *tools, dir / "page.png", dir);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));

    const std::string text = merge_text_layers(*layer, *read);
    total += text.size();
    if (total > max_output) co_return local_tool_failure(kOutputTooLarge);
    if (page > 1) joined += "\n\n";
    joined += text;
  }
  co_return finished_text(std::move(joined), max_output);
}

}  // namespace

boost::asio::awaitable<std::expected<void, ai::provider::AiError>> probe_tesseract(LocalOcrTools tools,
                                                                                   std::filesystem::path work_dir,
                                                                                   std::chrono::milliseconds timeout) {
  auto running = run_sandboxed_ocr_tool(tools.tesseract, version_args(), tools, work_dir, false, timeout);
  auto report = co_await std::move(running);
  if (!report) co_return std::unexpected(std::move(report.error()));
  const auto first_line = text::trim_unicode(std::string_view(*report).substr(0, report->find('\n')));
  if (first_line.size() < 12 || !first_line.starts_with("tesseract 5."))
    co_return local_tool_failure(kLocalOcrUnavailable);
  co_return std::expected<void, ai::provider::AiError>{};
}

boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> run_local_ocr(
    std::chrono::milliseconds budget, std::string content, std::string format, std::size_t max_output) {
  const auto start = Clock::now();
  if (format == "png" || format == "jpg" || format == "jpeg") {
    auto running = ocr_image(start, budget, std::move(content), std::move(format), max_output);
    co_return co_await std::move(running);
  }
  if (format == "pdf") {
    auto running = ocr_pdf(start, budget, std::move(content), max_output);
    co_return co_await std::move(running);
  }
  co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, "unsupported_format"));
}

}  // namespace kavro::local_tools
