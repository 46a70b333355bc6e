#pragma once
// The offline Web App build: checks the toolchain and every host path it
// mounts, runs copy, install, type check, vite and the output collector in a
// bubblewrap sandbox without network under a deadline, and decodes the frame
// the collector writes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "module_web_app/toolchain.hpp"
#include "module_web_app/web_app_files.hpp"

namespace kavro::module_web_app {

struct SandboxBuildError {
  enum class Kind {
    kUnavailable,  // a host prerequisite: the previous generation stays served
    kFailed,       // the module's source did not build
  };
  Kind kind;
  std::string text;
};

inline constexpr std::chrono::seconds kSandboxBuildDeadline{300};

// The canonical form of an absolute path to a regular file.
[[nodiscard]] std::expected<std::string, std::string> check_toolchain_file(const std::string& path);
// The canonical form of an absolute path to a directory other than "/".
[[nodiscard]] std::expected<std::string, std::string> check_build_directory(const std::string& path);

// "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
[[nodiscard]] std::string describe_exit(int exit_code, int term_signal, bool core_dumped);

// The shell script the sandbox runs, and the node script that copies
// /source to /work refusing anything but directories and regular files.
[[nodiscard]] std::string_view sandbox_build_script();
[[nodiscard]] std::string_view source_copy_script();

[[nodiscard]] boost::asio::awaitable<std::expected<WebAppFiles, SandboxBuildError>> run_sandboxed_build(
    std::filesystem::path source_dir, std::string generation, BuildToolchain toolchain, std::uint64_t max_files,
    std::uint64_t max_bytes, std::chrono::milliseconds deadline = kSandboxBuildDeadline);

}  // namespace kavro::module_web_app
