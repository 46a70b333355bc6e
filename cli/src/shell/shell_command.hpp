#pragma once
// `kavro shell`: the pinned server executable's own SQL shell on the
// configured database, attached to the operator's terminal.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/command_error.hpp"
#include "config/env_config.hpp"

namespace kavro::shell {

// The shell's arguments after the executable. The password is not among
// them: it travels as SURREAL_PASS in the shell's environment, where other
// users' process listings cannot read it.
[[nodiscard]] std::vector<std::string> shell_arguments(const config::EnvConfig& config);

[[nodiscard]] boost::asio::awaitable<common::CommandResult> run_shell();

}  // namespace kavro::shell
