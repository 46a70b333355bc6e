#pragma once
// Provisions the local stack's root module on a running database, the way
// the test fixtures build one: the root namespace and a STRICT stage
// database, the kernel schema of the module template, the registry's form
// of the account table, the root module row, the watcher's service
// principal and, last, the administrator. Every step can run again, so a
// run that stopped half-way is finished by the next one; the administrator's
// account marks a whole provisioning.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "error/lib_error.hpp"

namespace kavro::local_stack {

// The address the administrator gets unless KAVRO_ROOT_ADMIN_EMAIL names one.
inline constexpr const char* kDefaultAdminEmail = "admin@kavro.localhost";

struct RootAdmin {
  std::string id = "admin";  // written into the statement: letters, digits and "_" only
  std::string name;
  std::string email;
  std::string password;  // reaches the database only as a binding
};

// "Admin" for the default address, else the e-mail's part before its first "@".
[[nodiscard]] std::string admin_name_for(const std::string& email);

// Whether `config`'s database records module:root and the administrator's
// account. An error when the database cannot be asked.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, error::LibError>> root_provisioned(
    const config::EnvConfig& config, const RootAdmin& admin);

// Brings the accounts of an earlier provisioning up to date in place: while
// the stored record accesses still delete expired token generations as they
// authenticate (sessions of one account that started together then failed),
// the registry's account text is applied again; its accesses get new keys,
// so their open sessions sign in once more. True when it was applied; an
// error when the database cannot be asked or refuses the text.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, error::LibError>> upgrade_root_accounts(
    const config::EnvConfig& config);

// The whole provisioning; `schema_dir` is the module template's
// system/database/schema. The namespace must be "root" and the database a
// stage name; the module root must not hold a quote, a backslash or a
// control character, since it is written into the bucket definition.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> provision_root(
    const config::EnvConfig& config, const std::filesystem::path& schema_dir, const RootAdmin& admin);

// Writes the module template's declaration (system/declaration.json) and the
// declarations of the built-in tools a fresh module publishes
// (system/tools/*.md) into the module root, each only where no file is yet;
// folders are made and entered without following a link. An error names
// the file that could not be written.
[[nodiscard]] std::expected<void, std::string> seed_module_files(const std::filesystem::path& template_dir,
                                                               const std::filesystem::path& module_root);

}  // namespace kavro::local_stack
