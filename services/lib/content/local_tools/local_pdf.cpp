/*
 * Turns a PDF held in memory into trimmed UTF-8 text by piping it through pdftotext in a sandbox,
 * and offers helpers for page counts and for merging two readings of a text. An extraction checks
 * the header, finds the launcher, builds the command, adds input and limits, runs it, and then
 * maps the outcome to text or one error code. The helpers work on strings alone and need no run
 * before them.
 */
#include "local_tools/local_pdf.hpp"

#include <cerrno>
#include <charconv>
#include <set>
#include <vector>

#include "local_tools/local_tool_error.hpp"
#include "local_tools/sandbox_launcher.hpp"
#include "module_web_app/sandbox.hpp"
#include "proc/async_run.hpp"
#include "text/split.hpp"
#include "text/unicode_case.hpp"
#include "text/utf8.hpp"

namespace kavro::local_tools {
namespace {

constexpr std::string_view kPdfTmpSize = "16777216";
constexpr std::string_view kPopplerData = "/usr/share/poppler";

// Reads the whole text as a decimal number after at most one plus sign, which from_chars would not
// take itself. "+12" gives 12, while "12 pages", "-1" and 4294967296 give nothing.
std::optional<std::uint32_t> pdfinfo_page_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The order of the tests picks the code: a run that was cut short may also show a signal or a bad
// status, so the time limit and overflow are looked at first. The exit status is blamed on the
// document only once the other causes are ruled out.
std::expected<std::string, ai::provider::AiError> pdf_text_of(const proc::Output& out) {
  if (out.timed_out) return local_tool_failure(kLocalPdfTimeout);
  // Both streams fail the run when they overflow, so the flag of standard output tells too much
  // text from too many diagnostics.
  if (out.overflowed) return local_tool_failure(out.out_truncated ? kOutputTooLarge : kLocalPdfFailed);
  if (out.read_failed || out.abandoned) return local_tool_failure(kLocalPdfFailed);
  // pdftotext may stop reading before the end and let its status decide.
  if (out.input_error && *out.input_error != EPIPE) return local_tool_failure(kLocalPdfFailed);
  if (out.term_signal != 0) return local_tool_failure(kLocalPdfFailed);
  if (out.exit_code != 0) return local_tool_failure(kInvalidPdf);
  if (!text::is_valid_utf8(out.out)) return local_tool_failure(kLocalPdfFailed);
  return std::string(text::trim_unicode(out.out));
}

}  // namespace

std::expected<proc::Command, ai::provider::AiError> build_pdftotext_command(const std::filesystem::path& launcher,
                                                                            const std::filesystem::path& pdftotext) {
  if (!is_host_file(launcher) || !is_host_file(pdftotext)) return local_tool_failure(kLocalPdfUnavailable);
  proc::Command command;
  command.program = launcher.string();
  // The launcher starts with no variables; HOME and LANG are set for the tool by
  // push_tool_scratch.
  command.env.clear();
  module_web_app::push_sandbox_base_args(command, true);
  module_web_app::push_sandbox_args(command, {"--ro-bind", pdftotext.native(), "/bin/pdftotext"});
  // Bound only when present, because bubblewrap refuses to start when the source of a bind is
  // missing.
  if (module_web_app::is_host_directory(kPopplerData)) {
    module_web_app::push_sandbox_args(command, {"--ro-bind", kPopplerData, kPopplerData});
  }
  push_tool_scratch(command, kPdfTmpSize);
  // The first "--" ends the launcher's own options. The last two dashes are standard input and
  // output, and -nopgbrk keeps form feeds out of the text.
  module_web_app::push_sandbox_args(command, {"--", "/bin/pdftotext", "-enc", "UTF-8", "-nopgbrk", "-", "-"});
  command.limits = sandbox_resource_limits();
  return command;
}

boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> run_local_pdf_text(
    std::string pdf, std::chrono::milliseconds timeout, std::size_t max_output) {
  if (pdf.size() < 5 || !pdf.starts_with("%PDF-")) {
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, kInvalidPdf));
  }
  auto launcher = find_bwrap_launcher();
  if (!launcher || !module_web_app::check_bubblewrap_version(launcher->string())) {
    co_return local_tool_failure(kLocalPdfUnavailable);
  }
  auto command = build_pdftotext_command(*launcher, std::filesystem::path(kPdftotextProgram));
  if (!command) co_return std::unexpected(std::move(command.error()));
  command->stdin_data = std::move(pdf);
  command->timeout = timeout;
  command->out_limit = proc::StreamLimit{max_output, proc::Overflow::kFailRun};
  command->err_limit = proc::StreamLimit{kPdfStderrLimit, proc::Overflow::kFailRun};
  auto ran = co_await proc::run_async(std::move(*command));
  if (!ran) co_return local_tool_failure(kLocalPdfUnavailable);
  co_return pdf_text_of(*ran);
}

std::optional<std::uint32_t> parse_pdfinfo_pages(std::string_view report) {
  std::optional<std::uint32_t> pages;
  for (auto line : text::split_at(report, '\n')) {
    if (!line.starts_with("Pages:")) continue;
    if (pages) return std::nullopt;  // a second count after one: neither is believed
    // Drops the six characters of "Pages:", so "Pages:   12" is read as 12.
    pages = pdfinfo_page_number(text::trim_unicode(line.substr(6)));
  }
  return pages;
}

std::string normalise_line_key(std::string_view line) { return text::unicode_lower(text::trim_unicode(line)); }

// Lines are compared by their normalised keys but added with their own spelling. "Total\nDue"
// merged with "TOTAL\nPaid\npaid" gives "Total\nDue\nPaid". Repeats within the primary stay, and
// when one side is empty the other comes back trimmed but otherwise unchanged.
std::string merge_text_layers(std::string_view primary, std::string_view secondary) {
  primary = text::trim_unicode(primary);
  secondary = text::trim_unicode(secondary);
  if (primary.empty()) return std::string(secondary);
  if (secondary.empty()) return std::string(primary);
  std::set<std::string> keys;
  for (auto line : text::split_at(primary, '\n')) keys.insert(normalise_line_key(line));
  std::string merged(primary);
  for (auto line : text::split_at(secondary, '\n')) {
    line = text::trim_unicode(line);
    // The insert both tests and records the key, which also drops later repeats within the
    // secondary.
    if (line.empty() || !keys.insert(normalise_line_key(line)).second) continue;
    merged += '\n';
    merged += line;
  }
  return merged;
}

}  // namespace kavro::local_tools
