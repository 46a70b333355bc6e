#pragma once
// Removing a pack's database definitions: SurrealQL statements imported
// into the module's own system database through the server's /import path,
// with the module's system connection.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "db/token.hpp"
#include "error/lib_error.hpp"
#include "module/repo_target.hpp"

namespace kavro::pack {

// The module a removal acts on: where it lives and its system database.
struct PackImportModule {
  module::RepoTarget target;
  std::string system_namespace;
  std::string system_database;
};

struct ImportAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// "OPTION IMPORT;\n" and each statement, each ending in a line feed.
[[nodiscard]] std::string surql_import_script(const std::vector<std::string>& statements);

// One POST to /import with the query headers and `text` as the body; any
// status is an answer. LibError::Http when sending or reading fails.
[[nodiscard]] boost::asio::awaitable<std::expected<ImportAnswer, error::LibError>> post_import_request(
    const db::DbClient& client, const db::TokenPtr& token, std::string_view text);

// Imports `statements` into the module's system database; nothing is sent
// for an empty list. Error texts: "pack: module path is not UTF-8", "pack:
// cannot open this module's system database", "pack: system connection is
// not this module", "pack: removal failed: {error}" (a refused import reads
// "pack: removal failed: database: import failed: {first 300 bytes}").
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> import_pack_surql(
    const PackImportModule& module, const config::EnvConfig& config, const std::vector<std::string>& statements);

}  // namespace kavro::pack
