#pragma once
// The environment rules of kavro-place, which reads nothing but process
// environment variables: a required variable must be set and not blank, a
// blank optional one counts as unset, and values are used untrimmed. Also
// the database environment the place and serve modes share, and the shared
// configuration record as this program fills it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/env_config.hpp"
#include "error/context_error.hpp"

namespace kavro::runtime {

// Below the module root: the hand-over between place runs and serve runs.
inline constexpr std::string_view kPlacementDirName = ".kavro-placement";
inline constexpr std::string_view kRootNamespace = "root";
inline constexpr std::string_view kDefaultDatabase = "main";

struct DatabaseEnv {
  std::string endpoint;
  std::string user;
  std::string password;
  std::string database;
  std::string module_root;
  std::filesystem::path placement_dir;
};

// The value untrimmed. "missing required environment variable {name}" (the
// reading failure as its cause) when unset or not valid Unicode;
// "environment variable {name} is empty" when blank.
[[nodiscard]] std::expected<std::string, error::ContextError> required_env(std::string_view name);

// Nothing when unset, not valid Unicode, empty or white space only.
[[nodiscard]] std::optional<std::string> optional_env(std::string_view name);

// MODULE_ROOT, SURREAL_NAMESPACE (a note on standard error when it is set to
// anything but "root"; the namespace stays "root"), SURREAL_ENDPOINT,
// SURREAL_USER, SURREAL_PASS, SURREAL_DATABASE (default "main"), in this
// order; the first failure.
[[nodiscard]] std::expected<DatabaseEnv, error::ContextError> read_database_env();

[[nodiscard]] std::optional<std::string> public_surreal_url_from_env();

// Customer "local-stack", namespace "root", database "main", and an MCP
// address this program never listens on.
[[nodiscard]] config::EnvConfig local_env_config(std::string user, std::string password, std::string endpoint,
                                                 std::string module_root);
[[nodiscard]] config::EnvConfig with_database(config::EnvConfig env, std::string_view database);

}  // namespace kavro::runtime
