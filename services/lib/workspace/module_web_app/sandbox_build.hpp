#pragma once
// The offline Web App build: checks the toolchain and every host path it
// mounts, runs copy, install, type check, vite and the output collector in a
// bubblewrap sandbox without network under a deadline and the host bounds
// below, and decodes the frame the collector writes. Builds beyond the
// number allowed at once wait for a place.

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

// What one build may take of the host, from the settings (defaults in
// brackets): private memory per process KAVRO_WEB_APP_BUILD_MEMORY_MIB
// [4096], memory of all its processes together, RAM-backed folders included,
// KAVRO_WEB_APP_BUILD_TOTAL_MEMORY_MIB [6144], processes and threads of the
// sandbox KAVRO_WEB_APP_BUILD_PROCESSES [512], the RAM-backed /work and /tmp
// KAVRO_WEB_APP_BUILD_WORK_MIB [1024] and KAVRO_WEB_APP_BUILD_TMP_MIB [256],
// and builds running at once KAVRO_WEB_APP_BUILDS_AT_ONCE [2]; a value that
// is not a positive whole number keeps the default.
struct BuildBounds {
  std::uint64_t memory_mib = 4096;
  std::uint64_t total_memory_mib = 6144;
  std::uint64_t processes = 512;
  std::uint64_t work_mib = 1024;
  std::uint64_t tmp_mib = 256;
  std::uint64_t builds_at_once = 2;
};
[[nodiscard]] BuildBounds build_bounds();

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
