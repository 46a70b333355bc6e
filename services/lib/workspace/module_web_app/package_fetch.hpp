#pragma once
// Filling the offline pnpm store a Web App build mounts. A Web App whose lock
// is the toolchain's seed lock builds from the toolchain's store; any other
// uses one shared store in the builds folder, seeded once from the
// toolchain's store and extended by pnpm fetch in the network sandbox, once
// per distinct lock and workspace file pair (a marker file records each).
// One host-wide file lock serializes the fetches.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "module_web_app/toolchain.hpp"
#include "module_web_app/web_app_files.hpp"
#include "proc/command.hpp"

namespace kavro::module_web_app {

struct PackageFetchError {
  enum class Kind {
    kUnavailable,  // the host's toolchain, store or sandbox failed
    kFailed,       // this Web App's package files were refused or its download failed
  };
  Kind kind;
  std::string text;
};

// A hung pnpm must not hold the host-wide store lock for ever: every package
// sandbox runs under this limit (KAVRO_WEB_APP_PACKAGE_TIMEOUT_SECONDS).
inline constexpr std::chrono::seconds kDefaultPackageSandboxTimeout{600};
[[nodiscard]] std::chrono::milliseconds package_sandbox_timeout();

// The pnpm options the fetch and the resolver share, one text.
[[nodiscard]] std::string package_flags();
// The node one-liner that copies /inputs into /work, double-quoted for sh.
[[nodiscard]] std::string inputs_copy_command();
[[nodiscard]] std::string package_fetch_script();

// SHA-256 over the lock and workspace files (name, length, bytes), hex.
[[nodiscard]] std::string lock_digest(const WebAppFiles& files);

// The sandbox's standard output, or a failure text (the cleaned tail of its
// standard error, or a timed-out text once `timeout` ran out and its process
// group was killed).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_package_sandbox(
    proc::Command command, std::chrono::milliseconds timeout);

// The last 6144 bytes of the printable part of a sandbox's standard error.
[[nodiscard]] std::string clean_sandbox_diagnostics(std::string_view err);

// flock(LOCK_EX) on `fd`; on failure `fd` is closed.
[[nodiscard]] std::expected<int, std::error_code> lock_package_store(int fd);
[[nodiscard]] std::expected<void, std::error_code> copy_store_tree(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to);
[[nodiscard]] std::expected<void, std::error_code> seed_package_store(const std::filesystem::path& toolchain_store,
                                                                      const std::filesystem::path& seeding,
                                                                      const std::filesystem::path& store);

// The store directory to build `files` with.
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, PackageFetchError>> fetch_package_store(
    std::filesystem::path builds_dir, BuildToolchain toolchain, WebAppFiles files,
    std::chrono::milliseconds timeout = package_sandbox_timeout());

}  // namespace kavro::module_web_app
