#pragma once
// The settings of a running local stack, for the operator's commands. The
// local stack writes the settings its programs run with into its state
// folder (stack.env; secrets by reference to their 0600 files), so `kavro
// user-add`, `apply` and `shell` run in its checkout, or with --state DIR,
// need no variable set. Variables set in the environment win.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_error.hpp"
#include "config/env_config.hpp"

namespace kavro::common {

inline constexpr std::string_view kStackSettingsFile = "stack.env";
inline constexpr std::string_view kDefaultStateFolder = ".kavro-local";

// The stack settings file to read: `state`/stack.env when the operator named
// the folder (an error when it holds none), else KAVRO_LOCAL_STATE's, else
// the first .kavro-local/stack.env in `cwd` or above it; nothing when there
// is none.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, CommandError> find_stack_settings(
    const std::optional<std::string>& state, const std::filesystem::path& cwd);

// Sets each variable of the file that the environment does not hold yet.
[[nodiscard]] CommandResult use_stack_settings(const std::filesystem::path& file);

// A secret kept in a file of its own: its first line. Refused when the file
// is not a regular file or its mode lets anyone but the owner read it.
[[nodiscard]] std::expected<std::string, CommandError> read_secret_file(const std::filesystem::path& file,
                                                                        std::string_view setting);

// The configuration the operator's commands run with: the environment file
// applied, SURREAL_PASS read from the file SURREAL_PASS_FILE names when it
// is not set itself, and every missing setting named at once.
[[nodiscard]] std::expected<config::EnvConfig, CommandError> load_operator_config();

}  // namespace kavro::common
