#pragma once
// What every Web App sandbox shares: the fixed head of the launcher's
// argument list, the refusal of launchers older than the version floor, and
// the complete command of the sandbox that shares the host's network (for
// package fetches). The launcher is always the toolchain record's bwrap.

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "module_web_app/toolchain.hpp"
#include "proc/command.hpp"

namespace kavro::module_web_app {

// The one-line /etc/passwd every sandbox mounts from the launcher's
// standard input (--ro-bind-data 0 /etc/passwd): 42 bytes and a line feed.
inline constexpr std::string_view kSandboxPasswdLine = "builder:x:0:0:Builder:/build-home:/bin/sh\n";

inline constexpr std::string_view kDefaultBwrapMinVersion = "0.12.0";
inline constexpr std::string_view kDefaultNpmRegistry = "https://registry.npmjs.org/";
// How long a launcher may take to print its version.
inline constexpr std::chrono::seconds kBwrapVersionTimeout{10};

// Appends the fixed head of a sandbox's arguments. The runner kills the
// launcher's process group when its run is dropped, so every sandbox is
// killed with its handle.
void push_sandbox_base_args(proc::Command& command, bool network_isolated);

// Appends `args` as they are.
void push_sandbox_args(proc::Command& command, std::initializer_list<std::string_view> args);

// True when `path` names a directory (links followed): an optional host
// folder is bound only where it exists, since bwrap fails on a missing one.
[[nodiscard]] bool is_host_directory(const std::filesystem::path& path);

// What a sandbox that shares the host's network needs to reach a registry:
// the resolver settings and each certificate folder the host has, read-only.
void push_network_trust_mounts(proc::Command& command);

// The system mounts after a sandbox's own: /etc/passwd from the launcher's
// standard input (kSandboxPasswdLine) when `passwd`, then /proc and /dev;
// with `read_only_root`, /dev and the whole root remounted read-only, so
// only the sandbox's tmpfs and bound output folders can be written.
struct SystemMounts {
  bool passwd = true;
  bool read_only_root = false;
};
void push_system_mounts(proc::Command& command, SystemMounts mounts);

// KAVRO_BWRAP_MIN_VERSION as three numbers; the default when unset or not
// of the form a.b.c.
struct BwrapVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const BwrapVersion&) const = default;
};
[[nodiscard]] std::optional<BwrapVersion> parse_bwrap_version_numbers(std::string_view text);
[[nodiscard]] std::string bwrap_min_version_text();

// Judges the launcher's `--version` report against the floor in force.
[[nodiscard]] std::expected<void, std::string> judge_bubblewrap_version(int exit_code, std::string_view report);

// Runs `<launcher> --version` (empty environment, bounded in time) and judges it.
[[nodiscard]] std::expected<void, std::string> check_bubblewrap_version(
    const std::string& launcher, std::chrono::milliseconds timeout = kBwrapVersionTimeout);

// The npm registry endpoint pnpm is given (KAVRO_NPM_REGISTRY).
[[nodiscard]] std::string npm_registry_endpoint();

// The host's NODE_EXTRA_CA_CERTS and SSL_CERT_FILE (absolute paths only):
// each file bound read-only unless a mounted certificate folder holds it,
// and the variable set inside; with `use_openssl_ca` also
// NODE_OPTIONS=--use-openssl-ca, so node trusts what OpenSSL is told to.
// Appended after the tmpfs mounts, so none of them hides a bound file.
// Whether either variable was passed.
bool push_host_trust_settings(proc::Command& command, bool use_openssl_ca);

// The network-enabled sandbox, ready for "--" and the program. The caller
// sets the command's stdin_data to kSandboxPasswdLine.
[[nodiscard]] std::expected<proc::Command, std::string> network_sandbox_command(
    const BuildToolchain& toolchain, const std::filesystem::path& inputs_dir,
    const std::optional<std::filesystem::path>& store_dir);

}  // namespace kavro::module_web_app
