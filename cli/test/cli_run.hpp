#pragma once
// Runs the built `kavro` program as an operator does, with a chosen
// environment, and keeps what it wrote and its exit status.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "proc/process_runner.hpp"

namespace kavro::cli::test {

inline proc::Output run_kavro(std::vector<std::string> args, proc::Environment env = proc::base_environment(),
                              std::optional<std::filesystem::path> cwd = std::nullopt) {
  proc::Command command;
  command.program = KAVRO_CLI_PROGRAM;
  command.args = std::move(args);
  command.env = std::move(env);
  command.cwd = std::move(cwd);
  command.timeout = std::chrono::seconds(120);
  auto ran = proc::run(command);
  if (!ran) throw std::runtime_error("kavro did not start: " + ran.error().detail);
  return std::move(*ran);
}

}  // namespace kavro::cli::test
