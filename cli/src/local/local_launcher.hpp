#pragma once
// `kavro local`: checks the options, finds the source checkout that holds
// the working directory and replaces this process with the checkout's local
// stack script, which builds what it runs.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/cli_definition.hpp"
#include "common/command_error.hpp"

namespace kavro::local {

// The option checks that come before anything runs.
[[nodiscard]] common::CommandResult check_local_options(const common::LocalCommand& options);

// The settings the script reads, as NAME=value: state folder, database
// bind, web bind, reset.
[[nodiscard]] std::vector<std::string> local_stack_settings(const common::LocalCommand& options);

// Never returns on success.
[[nodiscard]] boost::asio::awaitable<common::CommandResult> run_local(common::LocalCommand options);

}  // namespace kavro::local
