/*
 * Puts together bubblewrap argument lists piece by piece and checks the launcher's reported
 * version before a sandbox is made. The push functions append to one proc::Command, and bubblewrap
 * applies mounts and environment changes in argument order, so the order of these calls is part of
 * the result. The base arguments come first, then a sandbox's own mounts, then the host trust
 * settings and the system mounts, with variables set after --clearenv. network_sandbox_command
 * shows the whole sequence for a sandbox that keeps the host's network.
 */
#include "module_web_app/sandbox.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "config/unicode_env.hpp"
#include "proc/process_runner.hpp"
#include "text/split.hpp"
#include "text/utf8.hpp"

namespace kavro::module_web_app {
namespace {

constexpr std::size_t kVersionReportLimit = 128;
constexpr std::string_view kLauncherWord = "bubblewrap ";
constexpr std::string_view kCertificateDirs[] = {"/etc/ssl/certs", "/usr/share/ca-certificates"};

// An unsigned 32-bit decimal with at most one leading '+'.
std::optional<std::uint32_t> parse_version_part(std::string_view part) {
  // One sign is dropped because from_chars accepts no '+'. "+7" gives 7, while "++7" and "+" are
  // refused by the checks below.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  // The loop has already limited the text to digits, so what can still fail here is the range:
  // "4294967296" is one past the largest 32-bit value and gives no number.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// A malformed setting counts as unset: "0.12" has two parts, so the default applies. The last line
// dereferences without a check, so kDefaultBwrapMinVersion must stay a valid a.b.c text.
BwrapVersion min_bwrap_version() {
  if (auto setting = config::unicode_env("KAVRO_BWRAP_MIN_VERSION")) {
    if (auto v = parse_bwrap_version_numbers(*setting)) return *v;
  }
  return *parse_bwrap_version_numbers(kDefaultBwrapMinVersion);
}

std::string version_text(const BwrapVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// Tells whether a certificate folder bound by push_network_trust_mounts already brings `file` into
// the sandbox, so the two must use the same folder list and the same existence test.
bool under_mounted_certificates(std::string_view file) {
  for (auto dir : kCertificateDirs) {
    // The '/' after the folder name stops a mere prefix from matching: "/etc/ssl/certs/ca.pem"
    // passes, "/etc/ssl/certs-old/ca.pem" does not. A path with "/.." could lead out of the
    // folder, so it counts as not covered and gets its own bind.
    if (file.starts_with(dir) && file.size() > dir.size() && file[dir.size()] == '/' && is_host_directory(dir) &&
        file.find("/..") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

void push_sandbox_args(proc::Command& command, std::initializer_list<std::string_view> args) {
  for (auto a : args) command.args.emplace_back(a);
}

bool is_host_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void push_network_trust_mounts(proc::Command& command) {
  push_sandbox_args(command, {"--ro-bind", "/etc/resolv.conf", "/etc/resolv.conf"});
  for (auto dir : kCertificateDirs) {
    if (is_host_directory(dir)) push_sandbox_args(command, {"--ro-bind", dir, dir});
  }
}

// --ro-bind-data 0 reads the file's content from descriptor 0, so a command built with `passwd`
// must also carry kSandboxPasswdLine in stdin_data. The remounts come last because bubblewrap
// could not create further mount points in a read-only root. Each remount changes that one mount,
// so tmpfs mounts below it stay writable.
void push_system_mounts(proc::Command& command, SystemMounts mounts) {
  if (mounts.passwd) push_sandbox_args(command, {"--ro-bind-data", "0", "/etc/passwd"});
  push_sandbox_args(command, {"--proc", "/proc", "--dev", "/dev"});
  if (mounts.read_only_root) push_sandbox_args(command, {"--remount-ro", "/dev", "--remount-ro", "/"});
}

// --disable-userns works only together with --unshare-user. --clearenv stands here, ahead of the
// --setenv arguments of the callers, because it would wipe variables set before it.
void push_sandbox_base_args(proc::Command& command, bool network_isolated) {
  push_sandbox_args(command, {"--unshare-user", "--unshare-ipc", "--unshare-pid"});
  if (network_isolated) command.args.emplace_back("--unshare-net");
  push_sandbox_args(
      command, {"--unshare-uts", "--unshare-cgroup", "--uid", "0", "--gid", "0", "--disable-userns",
                "--die-with-parent", "--new-session", "--cap-drop", "ALL", "--clearenv", "--ro-bind", "/lib", "/lib"});
  // Some hosts have no /lib64, and binding a missing folder would make the launcher fail. The
  // tools bound below have no such check, so the host must provide them, with dash serving as
  // /bin/sh.
  if (is_host_directory("/lib64")) push_sandbox_args(command, {"--ro-bind", "/lib64", "/lib64"});
  push_sandbox_args(command, {"--ro-bind", "/usr/bin/env", "/usr/bin/env", "--ro-bind", "/usr/bin/dash", "/bin/sh",
                              "--ro-bind", "/usr/bin/dirname", "/usr/bin/dirname", "--ro-bind", "/usr/bin/sed",
                              "/usr/bin/sed", "--ro-bind", "/usr/bin/uname", "/usr/bin/uname"});
}

std::optional<BwrapVersion> parse_bwrap_version_numbers(std::string_view text) {
  const auto parts = text::split_at(text, '.');
  if (parts.size() != 3) return std::nullopt;
  BwrapVersion v;
  std::uint32_t* slots[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = parse_version_part(parts[i]);
    if (!n) return std::nullopt;
    *slots[i] = *n;
  }
  return v;
}

std::string bwrap_min_version_text() { return version_text(min_bwrap_version()); }

// Anything that cannot be read as a version is refused with the same text as a version that is too
// old, so a doubtful launcher is not used.
std::expected<void, std::string> judge_bubblewrap_version(int exit_code, std::string_view report) {
  const BwrapVersion floor = min_bwrap_version();
  const auto refuse = [&] {
    return std::unexpected("Web App builds require bubblewrap " + version_text(floor) +
                           " or newer; vulnerable older launchers are refused");
  };
  if (exit_code != 0 || report.size() > kVersionReportLimit || !text::is_valid_utf8(report)) return refuse();
  const std::string_view trimmed = text::trim_unicode(report);
  if (trimmed.size() < kLauncherWord.size() || !trimmed.starts_with(kLauncherWord)) return refuse();
  // For "bubblewrap 0.12.0" and a line feed, trimming and cutting the word leave "0.12.0". The
  // comparison goes number by number, major first, so 0.9.5 is below 0.12.0 although "9" sorts
  // after "1" as text.
  auto version = parse_bwrap_version_numbers(trimmed.substr(kLauncherWord.size()));
  if (!version || *version < floor) return refuse();
  return {};
}

std::expected<void, std::string> check_bubblewrap_version(const std::string& launcher,
                                                          std::chrono::milliseconds timeout) {
  proc::Command command;
  command.program = launcher;
  command.args = {"--version"};
  command.timeout = timeout;
  // One byte past the limit is enough to tell a report that is too long.
  command.out_limit = proc::StreamLimit{kVersionReportLimit + 1, proc::Overflow::kDropRest};
  command.err_limit = proc::StreamLimit{4096, proc::Overflow::kDropRest};
  auto out = proc::run(command);
  if (!out || out->timed_out) return std::unexpected(std::string("Cannot inspect Web App bubblewrap version"));
  return judge_bubblewrap_version(out->exit_code, out->out);
}

std::string npm_registry_endpoint() {
  auto setting = config::unicode_env("KAVRO_NPM_REGISTRY");
  // An empty setting counts as unset.
  return setting && !setting->empty() ? std::string(*setting) : std::string(kDefaultNpmRegistry);
}

std::expected<proc::Command, std::string> network_sandbox_command(
    const BuildToolchain& toolchain, const std::filesystem::path& inputs_dir,
    const std::optional<std::filesystem::path>& store_dir) {
  // Checked on each call, so no command is handed out for a launcher below the floor.
  if (auto checked = check_bubblewrap_version(toolchain.bwrap); !checked) return std::unexpected(checked.error());
  proc::Command command;
  command.program = toolchain.bwrap;
  command.env.clear();
  push_sandbox_base_args(command, false);
  push_network_trust_mounts(command);
  push_sandbox_args(command, {"--ro-bind", toolchain.node, "/bin/node", "--ro-bind", toolchain.pnpm_dir, "/pnpm",
                              "--ro-bind", inputs_dir.native(), "/inputs"});
  // With a store folder, what pnpm downloads lands on the host through a writable bind. Without
  // one, the store is a 1 GiB tmpfs that vanishes with the sandbox. --size applies to the --tmpfs
  // that follows it, so each pair must stay together.
  if (store_dir) {
    push_sandbox_args(command, {"--bind", store_dir->native(), "/store"});
  } else {
    push_sandbox_args(command, {"--size", "1073741824", "--tmpfs", "/store"});
  }
  push_sandbox_args(command, {"--size", "1073741824", "--tmpfs", "/work", "--size", "1073741824", "--tmpfs", "/tmp",
                              "--size", "16777216", "--tmpfs", "/build-home"});
  push_host_trust_settings(command, false);
  push_system_mounts(command, {});
  // The list ends with a variable's name on purpose: the next argument pushed must be its value,
  // the registry endpoint.
  push_sandbox_args(
      command, {"--chdir", "/work", "--setenv", "PATH", "/bin:/usr/bin", "--setenv", "HOME", "/build-home", "--setenv",
                "CI", "1", "--setenv", "COREPACK_ENABLE_NETWORK", "0", "--setenv", "npm_config_registry"});
  command.args.push_back(npm_registry_endpoint());
  command.stdin_data = std::string(kSandboxPasswdLine);
  return command;
}

bool push_host_trust_settings(proc::Command& command, bool use_openssl_ca) {
  // A proxy's own authority, when the host names one, reaches node and
  // OpenSSL inside; its file is bound unless a mounted folder holds it.
  bool any = false;
  for (const char* name : {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    // An empty value is skipped here too, since its first character is the terminating null.
    if (value == nullptr || *value != '/') continue;
    any = true;
    struct stat st {};
    if (!under_mounted_certificates(value) && ::stat(value, &st) == 0 && S_ISREG(st.st_mode)) {
      push_sandbox_args(command, {"--ro-bind", value, value});
    }
    // Set even when no bind was added above, because the file may already be visible through a
    // mounted certificate folder.
    push_sandbox_args(command, {"--setenv", name, value});
  }
  if (any && use_openssl_ca) push_sandbox_args(command, {"--setenv", "NODE_OPTIONS", "--use-openssl-ca"});
  return any;
}

}  // namespace kavro::module_web_app
