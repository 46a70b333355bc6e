/*
 * Runs one Web App build in a bubblewrap sandbox without network and returns the files it
 * produced. run_sandboxed_build checks the inputs, waits for a place at a process-wide gate,
 * builds the command, puts it in a control group where one can be made, and decodes the frame the
 * sandbox writes to standard output. Inside, a shell script copies the source, installs packages
 * offline, type-checks, bundles, and then lets a collector print the result. Errors are split in
 * two: kUnavailable for trouble with the host or the request's setup, kFailed for a build that ran
 * and did not deliver.
 */
#include "module_web_app/sandbox_build.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

#include "async/counting_gate.hpp"
#include "config/unicode_env.hpp"
#include "module_web_app/output_frame.hpp"
#include "module_web_app/sandbox.hpp"
#include "proc/async_run.hpp"
#include "proc/control_group.hpp"

namespace kavro::module_web_app {
namespace {

constexpr std::size_t kDiagnosticsTail = 4096;
// The generation becomes one segment of the assets path, so its length is kept well under the
// usual 255-byte limit for a file name.
constexpr std::size_t kMaxGenerationBytes = 128;

// Steps 1 to 4 write their output to standard error, so the launcher's
// standard output carries the collector's frame alone.
constexpr std::string_view kBuildScript =
    "{ /bin/node -e \"$1\""
    " && /bin/node /pnpm/bin/pnpm.cjs install --offline --frozen-lockfile --ignore-scripts --ignore-pnpmfile"
    " --config.manage-package-manager-versions=false --store-dir /store --package-import-method copy"
    " --reporter append-only"
    " && if [ -f /work/tsconfig.build.json ]; then"
    " /bin/node /work/node_modules/typescript/bin/tsc --noEmit -p tsconfig.build.json;"
    " else /bin/node /work/node_modules/typescript/bin/tsc --noEmit; fi"
    " && /bin/node /work/node_modules/vite/bin/vite.js build --base ./ --assetsDir \"$2\" --outDir /output;"
    " } 1>&2 && /bin/node -e \"$3\"";

// The source is mounted read-only, while the install writes node_modules beside it, so the build
// works on a copy in /work. lstat does not follow links, so a symbolic link ends in the error
// branch instead of pulling in its target. COPYFILE_EXCL makes the copy fail rather than overwrite
// an existing file.
constexpr std::string_view kCopyScript = R"js('use strict';
const fs = require('fs');
const path = require('path');
function copy(from, to) {
  const st = fs.lstatSync(from);
  if (st.isDirectory()) {
    fs.mkdirSync(to, { recursive: true });
    for (const name of fs.readdirSync(from)) copy(path.join(from, name), path.join(to, name));
  } else if (st.isFile()) {
    fs.copyFileSync(from, to, fs.constants.COPYFILE_EXCL);
  } else {
    throw new Error('Web App snapshot contains a non-regular entry');
  }
}
copy('/source', '/work');
)js";

constexpr std::uint64_t kMib = 1048576;

// Module code (vite configs, plugins) runs in every build, so one module
// can never hold more than its share of the host: the gate bounds how many
// builds run side by side.
async::CountingGate& build_gate() {
  // A function-local static gives one gate for the whole process, made on first use, so every
  // build that enters it shares the same count.
  static async::CountingGate gate;
  return gate;
}

// Anything but a whole positive decimal within the bound gives the fallback: "512" is taken, while
// "512M", "-1" and "0" are not. A zero would otherwise turn into an empty limit, such as no
// processes at all.
std::uint64_t positive_setting(const char* name, std::uint64_t fallback) {
  const auto setting = config::unicode_env(name);
  if (!setting || setting->empty()) return fallback;
  std::uint64_t value = 0;
  const auto* end = setting->data() + setting->size();
  const auto [p, ec] = std::from_chars(setting->data(), end, value);
  // Past 2^40 MiB a byte count no longer fits 64 bits.
  if (ec != std::errc() || p != end || value == 0 || value > (std::uint64_t{1} << 40)) return fallback;
  return value;
}

std::unexpected<SandboxBuildError> builder_unavailable(std::string text) {
  return std::unexpected(SandboxBuildError{SandboxBuildError::Kind::kUnavailable, std::move(text)});
}

std::unexpected<SandboxBuildError> builder_failed(std::string text) {
  return std::unexpected(SandboxBuildError{SandboxBuildError::Kind::kFailed, std::move(text)});
}

// canonical follows every link and fails on a path that does not exist, so a result names
// something that was present at the time of the call.
std::optional<std::string> resolve_host_path(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved.native();
}

// The name is placed inside "__web_app/<generation>/assets", so neither '/' nor '.' is allowed and
// it cannot step out of that folder. "a1-B_2" passes; "../x", an empty name and one of 129 bytes
// do not.
bool is_valid_generation(std::string_view generation) {
  if (generation.empty() || generation.size() > kMaxGenerationBytes) return false;
  for (char c : generation) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Host paths with links already resolved. The mounts are made from these and not from the
// toolchain record, so what was checked is what gets bound.
struct PreparedBuild {
  std::string node;
  std::string bwrap;
  std::string pnpm_dir;
  std::string store;
  std::string source;
};

// Each failure here is kUnavailable, because nothing of the Web App has run yet. Cheap checks on
// the format and generation come before those that touch the disk or start the launcher.
std::expected<PreparedBuild, SandboxBuildError> prepare_sandbox_build(const std::filesystem::path& source_dir,
                                                                      std::string_view generation,
                                                                      const BuildToolchain& toolchain) {
  if (toolchain.format != kToolchainFormat) return builder_unavailable("Unsupported Web App toolchain configuration");
  if (!is_valid_generation(generation)) return builder_unavailable("Invalid Web App generation");
  PreparedBuild p;
  auto source = check_build_directory(source_dir.native());
  if (!source) return builder_unavailable(source.error());
  p.source = std::move(*source);
  auto node = check_toolchain_file(toolchain.node);
  if (!node) return builder_unavailable(node.error());
  p.node = std::move(*node);
  auto bwrap = check_toolchain_file(toolchain.bwrap);
  if (!bwrap) return builder_unavailable(bwrap.error());
  p.bwrap = std::move(*bwrap);
  // The resolved path is asked for its version, the same path that sandbox_build_command later
  // runs.
  if (auto version = check_bubblewrap_version(p.bwrap); !version) return builder_unavailable(version.error());
  auto pnpm = check_build_directory(toolchain.pnpm_dir);
  if (!pnpm) return builder_unavailable(pnpm.error());
  p.pnpm_dir = std::move(*pnpm);
  auto store = check_build_directory(toolchain.store);
  if (!store) return builder_unavailable(store.error());
  p.store = std::move(*store);
  // The build script starts this file as /pnpm/bin/pnpm.cjs. Checking it now gives a clear host
  // error instead of a failed build.
  if (auto cjs = check_toolchain_file(p.pnpm_dir + "/bin/pnpm.cjs"); !cjs) return builder_unavailable(cjs.error());
  std::error_code ec;
  // The store is bound read-only and a small tmpfs is then mounted over v10/projects. The launcher
  // cannot create that mount point inside a read-only bind, so the folder must exist on the host
  // beforehand.
  std::filesystem::create_directories(std::filesystem::path(p.store) / "v10" / "projects", ec);
  if (ec || !std::filesystem::is_directory(std::filesystem::path(p.store) / "v10" / "projects")) {
    return builder_unavailable("Web App store is missing its projects registry mount point");
  }
  return p;
}

// Turns checked paths and bounds into the launcher's full command line. Argument order matters: a
// later mount covers an earlier one at the same place, and the remount to read-only has to follow
// the last mount.
proc::Command sandbox_build_command(const PreparedBuild& p, std::string_view generation, std::uint64_t max_files,
                                    std::uint64_t max_bytes, std::chrono::milliseconds deadline,
                                    const BuildBounds& bounds) {
  // The views in the list below point into these two strings, so they must live until the loop is
  // done. A work_mib of 2048 becomes 2147483648 bytes.
  const std::string work_size = std::to_string(bounds.work_mib * kMib);
  const std::string tmp_size = std::to_string(bounds.tmp_mib * kMib);
  proc::Command command;
  command.program = p.bwrap;
  command.env.clear();
  push_sandbox_base_args(command, true);
  // The /store bind must precede the tmpfs on /store/v10/projects, or the bind would hide it. That
  // tmpfs gives pnpm a writable place inside a store that builds cannot change.
  for (std::string_view a : {std::string_view("--ro-bind"),
                             std::string_view(p.node),
                             std::string_view("/bin/node"),
                             std::string_view("--ro-bind"),
                             std::string_view(p.pnpm_dir),
                             std::string_view("/pnpm"),
                             std::string_view("--ro-bind"),
                             std::string_view(p.store),
                             std::string_view("/store"),
                             std::string_view("--size"),
                             std::string_view("16777216"),
                             std::string_view("--tmpfs"),
                             std::string_view("/store/v10/projects"),
                             std::string_view("--ro-bind"),
                             std::string_view(p.source),
                             std::string_view("/source"),
                             std::string_view("--size"),
                             std::string_view(work_size),
                             std::string_view("--tmpfs"),
                             std::string_view("/work"),
                             std::string_view("--size"),
                             std::string_view(tmp_size),
                             std::string_view("--tmpfs"),
                             std::string_view("/tmp"),
                             std::string_view("--size"),
                             std::string_view("16777216"),
                             std::string_view("--tmpfs"),
                             std::string_view("/build-home"),
                             std::string_view("--size")}) {
    command.args.emplace_back(a);
  }
  // Completes the --size that ends the list above, so nothing may be pushed in between. /output is
  // a tmpfs of max_bytes, which stops an oversized result while it is being written, before the
  // collector reads it.
  command.args.push_back(std::to_string(max_bytes));
  push_sandbox_args(command, {"--tmpfs", "/output"});
  // Only the root and /dev turn read-only. The tmpfs mounts on /work, /tmp, /build-home, /output
  // and the store's projects folder are separate mounts and stay writable.
  push_system_mounts(command, {.passwd = true, .read_only_root = true});
  // "--" ends the launcher's own options; what follows is the program and its arguments. sh -c
  // takes the script as its next argument, which is pushed below.
  for (std::string_view a : {"--chdir", "/work", "--setenv", "PATH", "/bin:/usr/bin", "--setenv", "CI", "1", "--setenv",
                             "COREPACK_ENABLE_NETWORK", "0", "--", "/bin/sh", "-c"}) {
    command.args.emplace_back(a);
  }
  // The process bound is set inside, once the sandbox has its own user
  // namespace: it then counts the sandbox's processes alone, not every
  // process of the service's user. The kernel exempts a host root from it;
  // the build's control group bounds those (run_sandboxed_build).
  command.args.push_back("ulimit -p " + std::to_string(bounds.processes) + " && " + std::string(kBuildScript));
  // After the script, sh -c assigns its arguments in order: this one is $0, the name the shell
  // uses in its messages, then come $1 the copy script, $2 the assets folder and $3 the collector.
  // kBuildScript refers to them by number, so their order must not change. For generation "g1", $2
  // is "__web_app/g1/assets".
  command.args.emplace_back("web-app-build");
  command.args.emplace_back(kCopyScript);
  command.args.push_back("__web_app/" + std::string(generation) + "/assets");
  command.args.push_back(output_collector_script(max_files, max_bytes));
  // Read by the launcher through --ro-bind-data 0, which push_system_mounts added for /etc/passwd.
  command.stdin_data = std::string(kSandboxPasswdLine);
  command.timeout = deadline;
  // Inherited by every process of the sandbox. The memory a process uses,
  // not its address space: node reserves large ranges for every worker it
  // starts. tmpfs pages are bounded by the mounts' sizes instead.
  command.limits.data_size = bounds.memory_mib * kMib;
  command.limits.no_core = true;
  // A frame cut short could not be decoded, so too much standard output fails the run. For
  // standard error the tail is kept, since the message that explains a failure usually comes last.
  command.out_limit = proc::StreamLimit{frame_limit(max_files, max_bytes), proc::Overflow::kFailRun};
  command.err_limit = proc::StreamLimit{kDiagnosticsTail, proc::Overflow::kKeepTail};
  return command;
}

// Declared ahead because bound_hint falls back on it and is defined first.
std::string memory_hint(std::string_view err, const BuildBounds& bounds);

// The bound a failed build met, named with its setting: the control
// group's counters tell for certain; without a group, the texts node and the
// shell print when a bound refuses them.
std::string bound_hint(std::string_view err, const BuildBounds& bounds,
                       const std::optional<proc::ControlGroup>& group) {
  const auto processes = "; it tried to run more than " + std::to_string(bounds.processes) +
                         " processes and threads at once (KAVRO_WEB_APP_BUILD_PROCESSES)";
  // The process bound is asked about first, so a build that met both bounds is told about the
  // processes. The memory text here names the total for the whole group, unlike the per-process
  // figure in memory_hint.
  if (group && group->task_bound_reached()) return processes;
  if (group && group->memory_bound_reached()) {
    return "; it ran out of memory: a build may use at most " + std::to_string(bounds.total_memory_mib) +
           " MiB in all (KAVRO_WEB_APP_BUILD_TOTAL_MEMORY_MIB)";
  }
  // These texts are a guess drawn from messages, so they are used just when no counters exist.
  // With "spawn EAGAIN" in the output and a bound of 512, the hint speaks of more than 512
  // processes and threads.
  if (!group) {
    for (std::string_view sign : {"spawn EAGAIN", "fork: retry", "Cannot fork", "Resource temporarily unavailable"}) {
      if (err.find(sign) != std::string_view::npos) return processes;
    }
  }
  // Reached with a group as well: one process can hit its own memory limit while the group's total
  // is still far off, and the group's counter does not show that.
  return memory_hint(err, bounds);
}

// Node and its helpers say "out of memory" in several ways once the
// address-space bound refuses them; the summary names the bound.
std::string memory_hint(std::string_view err, const BuildBounds& bounds) {
  // The match is case-sensitive and sees only the part of standard error that was kept. Without a
  // match the hint is empty and the failure text stays as it is.
  for (std::string_view sign : {"out of memory", "Array buffer allocation failed", "Cannot allocate memory",
                                "Allocation failed", "std::bad_alloc"}) {
    if (err.find(sign) != std::string_view::npos) {
      return "; it ran out of memory: a build process may use at most " + std::to_string(bounds.memory_mib) +
             " MiB (KAVRO_WEB_APP_BUILD_MEMORY_MIB)";
    }
  }
  return {};
}

}  // namespace

// Returns the path with its links resolved, which callers should use from then on. A path that
// cannot be resolved is "unavailable"; a relative one, or one that is not a regular file, is
// "Invalid".
std::expected<std::string, std::string> check_toolchain_file(const std::string& path) {
  auto resolved = resolve_host_path(path);
  if (!resolved) return std::unexpected(std::string("Web App toolchain file unavailable"));
  struct stat st {};
  if (!path.starts_with('/') || ::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("Invalid Web App toolchain file"));
  }
  return std::move(*resolved);
}

std::expected<std::string, std::string> check_build_directory(const std::string& path) {
  auto resolved = resolve_host_path(path);
  if (!resolved) return std::unexpected(std::string("Web App build directory unavailable"));
  struct stat st {};
  // The root is tested on the resolved path, so "/tmp/.." is refused like "/" itself. Otherwise a
  // bind could bring the host's whole file system into the sandbox.
  if (!path.starts_with('/') || *resolved == "/" || ::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("Invalid Web App build directory"));
  }
  return std::move(*resolved);
}

// A signal takes precedence, and the exit code is then left out. Signal 11 with a core dump gives
// "signal: 11 (SIGSEGV) (core dumped)".
std::string describe_exit(int exit_code, int term_signal, bool core_dumped) {
  if (term_signal == 0) return "exit status: " + std::to_string(exit_code);
  // Returns the name without its "SIG" prefix, or null for a number it does not know, in which
  // case the number stands alone.
  const char* abbrev = ::sigabbrev_np(term_signal);
  std::string text = "signal: " + std::to_string(term_signal);
  if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

// Each bound falls back by itself, so one bad setting leaves the others in force.
BuildBounds build_bounds() {
  const BuildBounds defaults;
  return BuildBounds{
      .memory_mib = positive_setting("KAVRO_WEB_APP_BUILD_MEMORY_MIB", defaults.memory_mib),
      .total_memory_mib = positive_setting("KAVRO_WEB_APP_BUILD_TOTAL_MEMORY_MIB", defaults.total_memory_mib),
      .processes = positive_setting("KAVRO_WEB_APP_BUILD_PROCESSES", defaults.processes),
      .work_mib = positive_setting("KAVRO_WEB_APP_BUILD_WORK_MIB", defaults.work_mib),
      .tmp_mib = positive_setting("KAVRO_WEB_APP_BUILD_TMP_MIB", defaults.tmp_mib),
      .builds_at_once = positive_setting("KAVRO_WEB_APP_BUILDS_AT_ONCE", defaults.builds_at_once),
  };
}

std::string_view sandbox_build_script() { return kBuildScript; }
std::string_view source_copy_script() { return kCopyScript; }

// The parameters are taken by value because the coroutine is suspended while the build runs, and
// references could outlive what the caller passed.
boost::asio::awaitable<std::expected<WebAppFiles, SandboxBuildError>> run_sandboxed_build(
    std::filesystem::path source_dir, std::string generation, BuildToolchain toolchain, std::uint64_t max_files,
    std::uint64_t max_bytes, std::chrono::milliseconds deadline) {
  // Done before waiting at the gate, so a request that cannot be built is turned away at once and
  // takes no place.
  auto prepared = prepare_sandbox_build(source_dir, generation, toolchain);
  if (!prepared) co_return std::unexpected(prepared.error());
  // The runner feeds the passwd line, waits for the exit and drains both
  // streams in one loop under the deadline, and kills the launcher's group
  // when this coroutine is dropped mid-run.
  const BuildBounds bounds = build_bounds();
  // The place stays in a named local until the coroutine ends, so it covers both the run and the
  // decoding of its output. The wait comes before the run and does not use up the build's
  // deadline.
  const auto place = co_await build_gate().enter(bounds.builds_at_once);
  auto command = sandbox_build_command(*prepared, generation, max_files, max_bytes, deadline, bounds);
  // Module code may start processes without end and have each take its
  // private-memory bound; the group bounds their number and their sum. A
  // service running as root has no other process bound, so it builds only
  // inside one.
  std::optional<proc::ControlGroup> group;
  // Uses the same process bound as the ulimit inside the sandbox, but the memory figure is the sum
  // for the whole build, where limits.data_size applies to each process alone.
  auto made = proc::ControlGroup::create("kavro-web-app-build",
                                         {.tasks = bounds.processes, .memory_bytes = bounds.total_memory_mib * kMib});
  if (made) {
    // Kept at function scope because it is needed twice: its files place the run in the group, and
    // bound_hint reads its counters after the exit.
    group.emplace(std::move(*made));
    command.limits.control_groups = group->procs_files();
  } else if (::geteuid() == 0) {
    co_return builder_unavailable(
        "Web App builds need a control group for their process and memory bounds when the service runs as root, "
        "and none could be made here (" +
        made.error() + ")");
  }
  auto run = co_await proc::run_async(std::move(command));
  if (!run) co_return builder_unavailable("Cannot start isolated Web App builder");
  const proc::Output& out = *run;
  // Whole seconds, rounded down, for the message alone: a deadline of 1500 ms is reported as 1
  // second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  // The specific causes are tested before the exit code, because a run that was cut off can also
  // end with a failing status, and "exit status" would then hide the real reason.
  if (out.timed_out) {
    co_return builder_failed(
        summarize_build_failure("Web App build exceeded its " + std::to_string(seconds) + "-second deadline", out.err));
  }
  if (out.overflowed || out.read_failed || out.abandoned) {
    co_return builder_failed(
        summarize_build_failure("Web App output exceeded its frame limit or could not be read", out.err));
  }
  // The one thing fed to standard input is the passwd line, so an error there is the host's
  // trouble and not the Web App's.
  if (out.input_error) co_return builder_unavailable("Cannot initialize isolated Web App builder");
  if (out.exit_code != 0) {
    co_return builder_failed(summarize_build_failure(
        "Web App build failed (" + describe_exit(out.exit_code, out.term_signal, out.core_dumped) + ")" +
            bound_hint(out.err, bounds, group),
        out.err));
  }
  // The same max_files and max_bytes went into the collector script and the frame limit, so all
  // three agree on what a valid frame is. A frame that does not decode counts as a failed build
  // even though the exit status was 0.
  auto files = decode_output_frame(out.out, max_files, max_bytes);
  if (!files) co_return builder_failed(files.error());
  co_return std::move(*files);
}

}  // namespace kavro::module_web_app
