#pragma once
// The entry points of every database call (query_statement and
// query_statements), opening a signed-in client from the configuration, and
// the process-wide cache of up to 64 module connections that lets the
// calls into one module share one connection and one token.

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "db/query.hpp"
#include "db/response_decoder.hpp"
#include "error/lib_error.hpp"

namespace kavro::db {

// Runs the query; the result of the caller's first statement. Fails with the
// recorded binding error (nothing sent), or the error of encoding, transport
// or decoding; a failure of any statement fails the call.
[[nodiscard]] boost::asio::awaitable<std::expected<QueryStatementResult, error::LibError>> query_statement(
    QueryBindings query);
// The results of every statement of the caller's text, in order.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<QueryStatementResult>, error::LibError>>
query_statements(QueryBindings query);

// Trailing slashes removed, ws:// spoken as http://. LibError::Config "the
// lightweight SurrealDB client only supports local ws:// or http://
// endpoints" for wss/https, "unsupported SurrealDB endpoint `{endpoint}`"
// for anything else.
[[nodiscard]] std::expected<std::string, error::LibError> normalize_endpoint(std::string_view endpoint);

[[nodiscard]] config::EnvConfig with_namespace_database(const config::EnvConfig& config, std::string_view ns,
                                                        std::string_view database);
[[nodiscard]] DbCredentials credentials_copy(const config::EnvConfig& config);
[[nodiscard]] error::LibError version_floor_error();

// A signed-in client from the configuration's root credentials, after the
// server version was checked (a 401 probe signs in once more, 250 ms later).
[[nodiscard]] boost::asio::awaitable<std::expected<DbClient, error::LibError>> connect_database(
    const config::EnvConfig& config);

// Whether a cached client serves this endpoint, configuration and
// credentials (module roots compared as paths; bearer-only never matches).
[[nodiscard]] bool connection_cache_key_matches(const DbClient& cached, std::string_view endpoint,
                                                const config::EnvConfig& config, const DbCredentials& credentials);

// Least recently used first; at most kCapacity clients, one per key. The
// lock is held only for scans and queue changes, never across a request.
class ConnectionCache {
 public:
  // Connections kept per process.
  static constexpr std::size_t kCapacity = 64;

  // A copy of the matching client, which moves to the back.
  [[nodiscard]] std::optional<DbClient> find(std::string_view endpoint, const config::EnvConfig& config,
                                             const DbCredentials& credentials);
  // A client that matched meanwhile wins (its copy is returned, the cache is
  // unchanged); otherwise `fresh` goes to the back, dropping the front when full.
  [[nodiscard]] DbClient adopt(DbClient fresh, std::string_view endpoint, const config::EnvConfig& config,
                               const DbCredentials& credentials);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<DbClient> clients_;
};

// The process-wide cache.
[[nodiscard]] ConnectionCache& module_connection_cache();

// The client of the module's namespace and database, from `cache` or newly
// connected (a failed connect leaves the cache unchanged).
[[nodiscard]] boost::asio::awaitable<std::expected<DbClient, error::LibError>> module_system_connection(
    const config::EnvConfig& config, std::string_view ns, std::string_view database);
[[nodiscard]] boost::asio::awaitable<std::expected<DbClient, error::LibError>> module_system_connection(
    ConnectionCache& cache, const config::EnvConfig& config, std::string_view ns, std::string_view database);

}  // namespace kavro::db
