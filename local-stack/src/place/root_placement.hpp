#pragma once
// The default mode of kavro-place: brings the root module instance into
// being and keeps its app operands in step with the engine source. Every run
// asks the database whether module:root is recorded and takes one road:
// already placed (ensure the app operands), rebuild (the placement files are
// gone: rebuild them from the engine source and the recorded incarnation) or
// fresh placement (seed the module repository, provision the database, place
// and activate the root, seed its administrator).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/env_config.hpp"
#include "deployment/release_descriptor.hpp"
#include "error/context_error.hpp"

namespace kavro::place {

inline constexpr std::string_view kDefaultEngineSource = "/opt/kavro/source";
inline constexpr std::string_view kDefaultRootAdminId = "admin";
// The reserved local administrator address: it names the administrator
// "Admin"; also the author address of the initial module commit.
inline constexpr std::string_view kLocalAdminEmail = "admin@kavro.invalid";
inline constexpr std::string_view kInitialCommitAuthorEmail = "module-source@kavro.invalid";

struct RootAdmin {
  std::string id;
  std::string name;
  std::string email;
  std::string password;  // reaches the database only as a binding
};

// "Admin" for the reserved address (ASCII case ignored), else the part
// before the first "@".
[[nodiscard]] std::string default_admin_name(std::string_view email);

// Refused "invalid stage `{}`: {}" unless the name is an address token as
// it stands (surrounding white space is not trimmed away).
[[nodiscard]] std::expected<std::string, error::ContextError> checked_stage(const std::string& stage);

// "root admin id must be a bare alphanumeric/underscore identifier".
[[nodiscard]] std::expected<void, error::ContextError> check_admin_id(std::string_view id);

// Whether module:root is recorded in the stage database. A database that
// cannot be asked is an error: nothing may be seeded over a placed root
// because the database was down. A stage database that does not exist is
// not created by asking.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, error::ContextError>> database_records_root(
    const config::EnvConfig& env);

// The module root becomes the root module's repository: the release's
// package files, the installed kernel contract, a git working copy of the
// official root repository and, when it was empty, an initial commit.
[[nodiscard]] std::expected<void, error::ContextError> seed_root_module_repository(
    const std::filesystem::path& module_root, const deployment::PreparedRelease& release);

struct ProvisionInputs {
  const deployment::PreparedRelease* release = nullptr;
  std::filesystem::path engine_source;
  std::filesystem::path module_root;
  std::filesystem::path placement_dir;
  std::string stage;
  const RootAdmin* admin = nullptr;
  config::EnvConfig env;
};

[[nodiscard]] boost::asio::awaitable<std::expected<void, error::ContextError>> provision_root_database(
    ProvisionInputs inputs);

[[nodiscard]] boost::asio::awaitable<std::expected<void, error::ContextError>> place_root_instance();

}  // namespace kavro::place
