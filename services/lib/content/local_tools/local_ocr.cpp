#include "local_tools/local_ocr.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "local_tools/local_tool_error.hpp"
#include "local_tools/sandbox_launcher.hpp"
#include "module_web_app/sandbox.hpp"
#include "proc/async_run.hpp"
#include "text/utf8.hpp"

namespace kavro::local_tools {
namespace {

constexpr std::string_view kOcrTmpSize = "33554432";
constexpr std::string_view kOcrPopplerData = "/usr/share/poppler";

std::string_view inside_name(const std::filesystem::path& program, const LocalOcrTools& tools) {
  // path == compares component by component.
  if (program == tools.tesseract) return "/bin/tesseract";
  if (tools.pdftotext && program == *tools.pdftotext) return "/bin/pdftotext";
  if (tools.pdftoppm && program == *tools.pdftoppm) return "/bin/pdftoppm";
  return "/bin/pdfinfo";
}

std::expected<std::string, ai::provider::AiError> tool_output_of(const proc::Output& out) {
  if (out.timed_out) return local_tool_failure(kLocalOcrTimeout);
  if (out.overflowed) return local_tool_failure(out.out_truncated ? kOutputTooLarge : kLocalOcrFailed);
  if (out.read_failed || out.abandoned || out.term_signal != 0 || out.exit_code != 0) {
    return local_tool_failure(kLocalOcrFailed);
  }
  if (!text::is_valid_utf8(out.out)) return local_tool_failure(kLocalOcrFailed);
  return out.out;
}

// Outside the coroutine: g++ 12 cannot build initializer lists in one.
std::vector<std::string> tesseract_args(const std::string& name) {
  return {"/in/" + name, "stdout", "-l", "eng", "--oem", "1", "--psm", "6"};
}

}  // namespace

proc::Command sandboxed_ocr_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const LocalOcrTools& tools, const std::filesystem::path& work_dir,
                                    bool writable_out) {
  proc::Command command;
  command.program = tools.bwrap.string();
  command.env.clear();
  module_web_app::push_sandbox_base_args(command, true);
  const auto inside = inside_name(program, tools);
  const bool tesseract = inside == "/bin/tesseract";
  module_web_app::push_sandbox_args(command, {"--ro-bind", program.native(), inside});
  if (tesseract) {
    module_web_app::push_sandbox_args(command, {"--ro-bind", tools.tessdata.native(), "/tessdata"});
    if (tools.ocr_library_dir)
      module_web_app::push_sandbox_args(command, {"--ro-bind", tools.ocr_library_dir->native(), "/opt/ocr-lib"});
  } else if (module_web_app::is_host_directory(kOcrPopplerData)) {
    module_web_app::push_sandbox_args(command, {"--ro-bind", kOcrPopplerData, kOcrPopplerData});
  }
  module_web_app::push_sandbox_args(command, {"--ro-bind", work_dir.native(), "/in"});
  if (writable_out) module_web_app::push_sandbox_args(command, {"--bind", work_dir.native(), "/out"});
  push_tool_scratch(command, kOcrTmpSize);
  // One thread: tesseract reads a page no faster on four, and four threads
  // spinning at their barriers on a busy machine took a page of a second
  // past the conversion's time limit (docs/benchmarks.md).
  module_web_app::push_sandbox_args(command, {"--setenv", "OMP_THREAD_LIMIT", "1"});
  if (tesseract) {
    module_web_app::push_sandbox_args(command, {"--setenv", "TESSDATA_PREFIX", "/tessdata"});
    if (tools.ocr_library_dir)
      module_web_app::push_sandbox_args(command, {"--setenv", "LD_LIBRARY_PATH", "/opt/ocr-lib"});
  }
  module_web_app::push_sandbox_args(command, {"--", inside});
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.limits = sandbox_resource_limits();
  // /out is the host's work folder: a render that grows past what a page
  // may be is stopped while it writes, not measured afterwards.
  command.limits.file_size = kOcrWriteMaxBytes;
  command.out_limit = proc::StreamLimit{kOcrStdoutLimit, proc::Overflow::kFailRun};
  command.err_limit = proc::StreamLimit{kOcrStderrLimit, proc::Overflow::kFailRun};
  return command;
}

boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> run_sandboxed_ocr_tool(
    std::filesystem::path program, std::vector<std::string> args, LocalOcrTools tools, std::filesystem::path work_dir,
    bool writable_out, std::chrono::milliseconds timeout) {
  auto command = sandboxed_ocr_command(program, args, tools, work_dir, writable_out);
  command.timeout = timeout;
  auto ran = co_await proc::run_async(std::move(command));
  if (!ran) co_return local_tool_failure(kLocalOcrUnavailable);
  co_return tool_output_of(*ran);
}

boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> ocr_image_file(
    std::chrono::milliseconds timeout, LocalOcrTools tools, std::filesystem::path image,
    std::filesystem::path work_dir) {
  const auto name = image.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name))
    co_return local_tool_failure(kLocalOcrFailed);
  auto running = run_sandboxed_ocr_tool(tools.tesseract, tesseract_args(name), tools, work_dir, false, timeout);
  co_return co_await std::move(running);
}

std::expected<OcrWorkDir, ai::provider::AiError> create_ocr_work_dir() {
  auto tree = fs::TempTree::create(fs::temp_base_dir() + "/kavro-ocr-XXXXXX");
  if (!tree) return local_tool_failure(kLocalOcrFailed);
  // mkdtemp makes it 0700 already; said once more so no umask decides.
  if (::chmod(tree->path().c_str(), 0700) != 0) return local_tool_failure(kLocalOcrFailed);
  return OcrWorkDir{std::move(*tree)};
}

std::expected<void, ai::provider::AiError> write_ocr_work_file(const std::filesystem::path& work_dir,
                                                               std::string_view name, std::string_view bytes) {
  const auto target = work_dir / std::filesystem::path(name);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return local_tool_failure(kLocalOcrFailed);
  std::size_t written = 0;
  bool failed = false;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) failed = true;
  if (failed) return local_tool_failure(kLocalOcrFailed);
  return {};
}

std::expected<std::chrono::milliseconds, ai::provider::AiError> remaining_time(
    std::chrono::milliseconds total, std::chrono::steady_clock::time_point started,
    std::chrono::steady_clock::time_point now) {
  const auto elapsed = now > started ? std::chrono::duration_cast<std::chrono::milliseconds>(now - started)
                                     : std::chrono::milliseconds::zero();
  const auto left = total - elapsed;
  if (left <= std::chrono::milliseconds::zero()) return local_tool_failure(kLocalOcrTimeout);
  return left;
}

}  // namespace kavro::local_tools
