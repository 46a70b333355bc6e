#include "main/run_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "async/runtime.hpp"
#include "build/apply_command.hpp"
#include "common/stack_settings.hpp"
#include "config/config_loader.hpp"
#include "local/local_launcher.hpp"
#include "log/logger.hpp"
#include "shell/shell_command.hpp"
#include "user/user_add.hpp"

namespace kavro::main {
namespace {

boost::asio::awaitable<void> command_main(common::Command command, async::MainExit<common::CommandResult> exit) {
  auto outcome = co_await run_command(std::move(command));
  co_return co_await exit.settle(std::move(outcome));
}

void install_logger() {
  auto options = log::options_from_environment();
  // `kavro` shows only errors of the library unless asked for more.
  options.fallback = "error";
  if (auto installed = log::install(options); !installed) {
    std::fputs(fmt::format("{}\n", installed.error()).c_str(), stderr);
    std::abort();
  }
}

}  // namespace

boost::asio::awaitable<common::CommandResult> run_command(common::Command command) {
  if (auto* apply = std::get_if<common::ApplyCommand>(&command)) {
    co_return co_await build::run_apply(std::move(apply->migration), std::move(apply->confirm));
  }
  if (std::holds_alternative<common::ShellCommand>(command)) co_return co_await shell::run_shell();
  if (auto* user = std::get_if<common::UserAddCommand>(&command))
    co_return co_await user::run_user_add(std::move(*user));
  co_return co_await local::run_local(std::get<common::LocalCommand>(std::move(command)));
}

int run_program(const std::vector<std::string>& args) {
  auto parsed = common::parse_command_line(args);
  if (!parsed.command) return parsed.exit_status;
  // The operator's commands find the local stack they are run in; `local`
  // starts one and takes its settings from its own options.
  if (!std::holds_alternative<common::LocalCommand>(*parsed.command)) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    auto settings = common::find_stack_settings(parsed.state, ec ? std::filesystem::path() : cwd);
    common::CommandResult used;
    if (!settings) used = std::unexpected(std::move(settings.error()));
    if (settings && *settings) used = common::use_stack_settings(**settings);
    if (!used) {
      std::fputs(fmt::format("Error: {}\n", error::error_report(used.error().error)).c_str(), stderr);
      return used.error().exit_status;
    }
    // The environment file those settings name first, so a KAVRO_LOG it
    // sets is the filter; a file that cannot be read is reported by the
    // command's configuration. `local` leaves the file to the stack.
    (void)config::apply_env_file();
  }
  install_logger();
  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace(async::runtime_threads());
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  auto ended = async::run_main<common::CommandResult>(*runtime, [&parsed](async::MainExit<common::CommandResult> exit) {
    return command_main(std::move(*parsed.command), std::move(exit));
  });
  if (ended && *ended) return 0;
  const auto failure = ended ? std::move(ended->error()) : common::CommandError{error::ContextError(ended.error()), 1};
  std::fputs(fmt::format("Error: {}\n", error::error_report(failure.error)).c_str(), stderr);
  return failure.exit_status;
}

}  // namespace kavro::main
