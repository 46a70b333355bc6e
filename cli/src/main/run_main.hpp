#pragma once
// The spine of `kavro`: parse, dispatch one command, report its failure once.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/cli_definition.hpp"
#include "common/command_error.hpp"

namespace kavro::main {

[[nodiscard]] boost::asio::awaitable<common::CommandResult> run_command(common::Command command);

// The whole program; returns the process exit status.
[[nodiscard]] int run_program(const std::vector<std::string>& args);

}  // namespace kavro::main
