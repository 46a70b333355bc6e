/*
 * Starts the local stack by replacing this process with the checkout's run-local.sh script.
 * run_local checks the options, asks git for the checkout, turns the options into environment
 * settings and merges them over the inherited environment before it calls execve. The script
 * receives no arguments, so everything the operator chose reaches it through the environment.
 */
#include "local/local_launcher.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/process_env.hpp"
#include "error/lib_error.hpp"
#include "http/listen_address.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kavro::local {
namespace {

namespace stdfs = std::filesystem;

// The checkout that holds the working directory, as git names it.
std::expected<stdfs::path, common::CommandError> find_checkout_root() {
  proc::Command command;
  command.program = "git";
  command.args = {"rev-parse", "--show-toplevel"};
  command.env = common::inherited_environment();
  auto ran = proc::run(command);
  if (!ran) return std::unexpected(common::command_error("git rev-parse", ran.error().detail));
  // git ran but reported failure, which is taken to mean that the working directory is outside a
  // checkout.
  if (!ran->success()) {
    return std::unexpected(
        common::command_error("kavro local runs from a Kavro checkout; it is not a production supervisor"));
  }
  if (!text::is_valid_utf8(ran->out))
    return std::unexpected(common::command_error(std::string(error::kInvalidUtf8Stream)));
  // git ends the path with a newline, which must not become part of it.
  return stdfs::path(std::string(text::trim_unicode(ran->out)));
}

// Usage errors, as the parser's own: status 2.
common::CommandError usage_error(std::string message, std::optional<std::string> cause = std::nullopt) {
  auto e =
      cause ? common::command_error(std::move(message), std::move(*cause)) : common::command_error(std::move(message));
  // command_error sets status 1, so it is replaced here.
  e.exit_status = 2;
  return e;
}

}  // namespace

common::CommandResult check_local_options(const common::LocalCommand& options) {
  // Presence counts, not the value, so even `--mcp-port 0` conflicts with --reset.
  if (options.reset && (options.bind || options.surreal_port || options.mcp_port)) {
    return std::unexpected(
        usage_error("--reset accepts only --root; do not combine it with --bind, --surreal-port or --mcp-port"));
  }
  if (!options.reset && options.bind) {
    auto address = http::parse_listen_address(*options.bind);
    if (!address) return std::unexpected(usage_error("bind address", address.error()));
    const bool loopback = address->v6 ? address->ip == "::1" : address->ip.starts_with("127.");
    if (!loopback) return std::unexpected(usage_error("bind must be loopback"));
  }
  return {};
}

std::vector<std::string> local_stack_settings(const common::LocalCommand& options) {
  std::vector<std::string> out;
  if (options.root) out.push_back("KAVRO_LOCAL_STATE=" + *options.root);
  if (options.surreal_port) out.push_back(fmt::format("SURREAL_BIND=127.0.0.1:{}", *options.surreal_port));
  if (options.bind) out.push_back("KAVRO_WEB_BIND=" + *options.bind);
  if (options.mcp_port) out.push_back(fmt::format("MCP_BIND=127.0.0.1:{}", *options.mcp_port));
  if (options.reset) out.emplace_back("KAVRO_LOCAL_RESET=1");
  return out;
}

boost::asio::awaitable<common::CommandResult> run_local(common::LocalCommand options) {
  if (auto checked = check_local_options(options); !checked) co_return checked;
  auto checkout = find_checkout_root();
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  auto script = (*checkout / "scripts/run-local.sh").string();
  // The operator's settings win over the environment's same-named ones.
  auto settings = local_stack_settings(options);
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view pair = *entry;
    // The name keeps its '=', so "MCP_BIND=" matches only that variable and not a longer name that
    // starts the same way.
    const auto name = pair.substr(0, pair.find('=') + 1);
    const bool replaced = std::ranges::any_of(settings, [&](const std::string& s) { return s.starts_with(name); });
    if (!replaced) env.emplace_back(pair);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  // These pointers refer to the strings inside `env`, so it must not grow or change after this
  // point. execve needs the closing null pointer.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {script.data(), nullptr};
  // exec discards this process's memory along with any output still buffered in it.
  std::fflush(stdout);
  // An ignored SIGPIPE would pass through exec to the script and every
  // program of the stack; they start with the default, as from a shell.
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(script.c_str(), argv.data(), envp.data());
  // A successful execve does not return, so this line is reached only when the script could not be
  // started.
  co_return std::unexpected(common::command_error(fmt::format("exec {}", script), error::os_error_text(errno)));
}

}  // namespace kavro::local
