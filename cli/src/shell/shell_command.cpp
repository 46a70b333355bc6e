/*
 * Runs the SurrealDB executable's SQL shell in the foreground and turns the way it ended into a
 * command result. The operator configuration is loaded first, then the executable is resolved and
 * the outcome of its version check printed as a warning where there is one, and last the child is
 * started and waited for. Connection settings travel as arguments, the password in the child's
 * environment. Nothing here suspends the coroutine: the wait for the child blocks the calling
 * thread until the shell ends.
 */
#include "shell/shell_command.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "common/stack_settings.hpp"
#include "config/config_loader.hpp"
#include "error/lib_error.hpp"
#include "surreal/pinned_surreal.hpp"
#include "surreal/surreal_pin.hpp"
#include "text/utf8.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;

// The shell's working directory, created when missing. With HOME unset or the directory impossible
// to create it gives nothing, and run_attached then leaves the child in kavro's own directory;
// neither case stops the shell.
std::optional<stdfs::path> shell_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const auto dir = stdfs::path(home) / ".kavro";
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return dir;
}

// This process's environment with SURREAL_PASS set to `pass`.
std::vector<std::string> shell_environment(const std::string& pass) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited SURREAL_PASS is dropped, because with two entries of one name it is not defined
    // which the child sees. The "=" in the prefix keeps other names, such as SURREAL_PASSWORD, in
    // place.
    if (!std::string_view(*entry).starts_with("SURREAL_PASS=")) out.emplace_back(*entry);
  }
  out.push_back("SURREAL_PASS=" + pass);
  return out;
}

// Starts the shell in the foreground with the terminal's streams and waits;
// the exit status text when it did not end with success. Not the library's
// runner: that one captures output and gives each child its own process
// group, where a shell reading the terminal would be stopped (SIGTTIN).
common::CommandResult run_attached(const stdfs::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, const std::optional<stdfs::path>& cwd) {
  std::vector<char*> argv;
  // posix_spawn wants arrays of mutable char pointers, so the texts are copied into locals that
  // outlive the call. Each vector of copies is complete before pointers into it are taken, since
  // growth could move the strings.
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> arg_copies = args;
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copies = env;
  std::vector<char*> envp;
  for (auto& e : env_copies) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes directory in the child only; kavro stays where it is.
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  // The shell starts with the default for SIGPIPE, which kavro ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without this flag the signal set above has no effect, and an ignored SIGPIPE stays ignored
  // across exec.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (started != 0) return std::unexpected(common::command_error(error::os_error_text(started)));
  int status = 0;
  // EINTR means a signal came before the child ended, so the wait starts again; giving up would
  // return while the shell still uses the terminal.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(common::command_error(error::os_error_text(errno)));
  }
  // Only a normal exit with 0 succeeds. Exit code 2 reads "surreal sql exited with exit status:
  // 2", a kill by signal 9 "surreal sql exited with signal: 9".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const auto text = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                      : fmt::format("signal: {}", WTERMSIG(status));
  return std::unexpected(common::command_error(fmt::format("surreal sql exited with {}", text)));
}

}  // namespace

std::vector<std::string> shell_arguments(const config::EnvConfig& config) {
  // Each value is an element of its own and no command shell parses the list, so spaces or quotes
  // in a name need no escaping.
  return {"sql",
          "--endpoint",
          config.surreal_endpoint,
          "--namespace",
          config.surreal_namespace,
          "--database",
          config.surreal_database,
          "--user",
          config.surreal_user,
          "--allow-experimental",
          "files,surrealism",
          "--allow-scripting"};
}

boost::asio::awaitable<common::CommandResult> run_shell() {
  auto loaded = common::load_operator_config();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // With true, a SURREAL_BIN of another version is still used and only warned about below; a wrong
  // version found by the search is an error.
  auto resolved = surreal::resolve_pinned_surreal(true);
  if (!resolved) co_return std::unexpected(common::command_error(resolved.error()));
  const auto pin = surreal::pinned_surreal_version();
  const auto path_text = resolved->path.string();
  std::visit(
      [&](const auto& outcome) {
        using T = std::decay_t<decltype(outcome)>;
        // PinVerified matches neither branch and prints nothing.
        if constexpr (std::is_same_v<T, surreal::OverrideMismatch>) {
          std::fputs(fmt::format("warning: SURREAL_BIN={} reports SurrealDB version `{}`; pinned version is `{}`. "
                                 "Explicit override honored.\n",
                                 path_text, text::trim_unicode(outcome.version_output), pin)
                         .c_str(),
                     stderr);
        } else if constexpr (std::is_same_v<T, surreal::OverrideUnverified>) {
          std::fputs(fmt::format("warning: SURREAL_BIN={} version could not be verified ({}); pinned version is "
                                 "`{}`. Explicit override honored.\n",
                                 path_text, outcome.failure, pin)
                         .c_str(),
                     stderr);
        }
      },
      resolved->outcome);
  if (!text::is_valid_utf8(path_text)) {
    co_return std::unexpected(common::command_error(fmt::format("binary path is not valid UTF-8: {}", path_text)));
  }
  co_return run_attached(resolved->path, shell_arguments(*loaded), shell_environment(loaded->surreal_pass),
                         shell_dir());
}

}  // namespace kavro::shell
