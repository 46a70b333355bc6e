#pragma once
// The configuration loader: finds the environment file, applies it to the
// process environment (variables already set win) and reads EnvConfig.
// Runs once at start-up, before anything else reads the environment.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config/env_config.hpp"
#include "error/lib_error.hpp"

namespace kavro::config {

// The file the loader reads: KAVRO_ENV_FILE, MODULE_ROOT/.kavro/dev.env,
// ./.kavro/dev.env, the first ancestor's .kavro/dev.env, /etc/kavro/kavro.env.
[[nodiscard]] std::filesystem::path choose_env_file();

// The whole file as UTF-8 text; nothing when it does not exist.
// LibError::Io for any other failure, "stream did not contain valid UTF-8" included.
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> load_env_file(
    const std::filesystem::path& path);

// One line's key and value, or nothing for a line the syntax ignores.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line);

// Removes one outer pair of equal quotes (' or ") from a value of 2+ characters.
[[nodiscard]] std::string_view unquote_env_value(std::string_view value);

// Sets each key of `text` that the process environment does not hold yet.
// Lines whose key or value holds a NUL byte are skipped (they cannot be set).
void apply_env_text(std::string_view text);

// Applies the chosen environment file (choose_env_file) to the process
// environment, variables already set winning; a missing file is no error.
// LibError::Io when the file cannot be read. A program calls it first thing,
// before its log filter or anything else reads the environment, so what the
// file sets (KAVRO_LOG among it) counts from the start; load_config applies
// it again, which changes nothing.
[[nodiscard]] std::expected<void, error::LibError> apply_env_file();

// The variables load_config requires, in the order it checks them.
[[nodiscard]] std::span<const char* const> required_variables();

// The whole loader. LibError::Io when the chosen file cannot be read;
// LibError::Config "missing required environment variable {name}" or
// "environment variable {name} is not valid UTF-8".
[[nodiscard]] std::expected<EnvConfig, error::LibError> load_config();

}  // namespace kavro::config
