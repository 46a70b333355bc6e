#pragma once
// The one place the Web App toolchain reaches the network: a bubblewrap
// sandbox that sees node, the selected pnpm package, the staging toolchain
// (its only writable host folder) and the committed inputs, and fetches the
// lockfile's packages into the staging store under a 300-second bound.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/context_error.hpp"
#include "proc/command.hpp"

namespace kavro::web_app_toolchain {

inline constexpr std::chrono::seconds kPreparerTimeLimit{300};
// Bytes kept of each output stream, and of the whole failure text.
inline constexpr std::size_t kPreparerTailBytes = 4096;
inline constexpr std::size_t kPreparerFailureTextBytes = 8192;

// The launcher's command up to the "--" that starts the script: base
// arguments, host name resolution and trust store, node at /bin/node, the
// package at /bootstrap, the staging toolchain at /toolchain, the inputs at
// /inputs, three bounded scratch file systems and the fixed environment.
// Standard input carries the password file.
[[nodiscard]] proc::Command build_preparer_command(const std::filesystem::path& launcher,
                                                   const std::filesystem::path& node,
                                                   const std::filesystem::path& package_dir,
                                                   const std::filesystem::path& staging,
                                                   const std::filesystem::path& inputs);

// The five-line script and its three positional words, appended to the
// command: "--", "/bin/sh", "-c", script, "prepare-web-app-toolchain",
// `sandbox_entry`, "/toolchain/<store_name>/bin/pnpm.cjs".
void append_preparer_script(proc::Command& command, std::string_view sandbox_entry, std::string_view store_name);
[[nodiscard]] std::string preparer_script();

// Runs the complete command. "start trusted Web App dependency preparation"
// when it cannot start; "trusted Web App dependency preparation failed or
// exceeded 300 seconds: " and the output tails for any end but exit 0.
[[nodiscard]] std::expected<void, error::ContextError> run_toolchain_preparer(proc::Command command);

// The text after "seconds: ": the error tail, a line feed and the output
// tail, each decoded lossily, without control characters other than tab and
// line feed, cut to 8,192 bytes at a character boundary.
[[nodiscard]] std::string preparer_failure_text(std::string err_tail, std::string out_tail);

}  // namespace kavro::web_app_toolchain
