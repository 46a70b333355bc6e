/*
 * Sends bound queries and makes and reuses database clients. The query functions share one way of
 * sending and differ in how they split the answer into results, starting at the caller's first
 * statement. A new client is handed out only after a sign-in and a version probe. Module
 * connections look in a cache first and connect without holding its lock, so two callers may
 * connect at the same time; adopt then settles which client both of them use.
 */
#include "db/connection.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "db/fresh_token.hpp"
#include "db/signin.hpp"
#include "db/statement_outcomes.hpp"
#include "db/transport.hpp"

namespace kavro::db {
namespace {

using error::LibError;

// Path components as the file system reads them: repeated separators, a
// trailing separator and "." after the first component do not count.
std::vector<std::string> path_components(std::string_view p) {
  std::vector<std::string> out;
  // "a/./b//" gives a, b: the trailing separator yields an empty part and the inner "." is
  // skipped. A leading "." is kept, so "./a" and "a" differ.
  for (const auto& part : std::filesystem::path(p)) {
    const auto s = part.native();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

namespace {

// A query's answer and where the caller's statements start in it.
struct SentQuery {
  QueryAnswer answer;
  // An offset of 2 means that two statements precede the caller's own, whose results start with
  // the third.
  std::size_t statement_offset = 0;
};

// The recorded binding error (nothing sent), or the query encoded and sent.
boost::asio::awaitable<std::expected<SentQuery, LibError>> send_bound_query(QueryBindings query) {
  // An error recorded while binding is reported here, before the text or the bindings are taken
  // and before anything is sent.
  if (query.binding_error()) co_return std::unexpected(LibError::db(*query.binding_error()));
  const DbClient& client = query.client();
  auto encoded = encode_query(query.take_text(), query.take_bindings());
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto answer = co_await send_query(client, encoded->text, encoded->variables);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The positions are stored on the answer because `encoded` ends with this coroutine, while the
  // answer goes on to the functions that split it.
  answer->bindings_at = encoded->bindings_at;
  answer->bindings = encoded->statement_offset;
  co_return SentQuery{std::move(*answer), encoded->statement_offset};
}

}  // namespace

boost::asio::awaitable<std::expected<QueryStatementResult, LibError>> query_statement(QueryBindings query) {
  auto sending = send_bound_query(std::move(query));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return take_statement_result(std::move(sent->answer), sent->statement_offset);
}

boost::asio::awaitable<std::expected<std::vector<QueryStatementResult>, LibError>> query_statements(
    QueryBindings query) {
  auto sending = send_bound_query(std::move(query));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return take_statement_results(std::move(sent->answer), sent->statement_offset);
}

boost::asio::awaitable<std::expected<std::vector<StatementOutcome>, LibError>> query_each(QueryBindings query) {
  auto sending = send_bound_query(std::move(query));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return take_each_statement_result(std::move(sent->answer), sent->statement_offset);
}

boost::asio::awaitable<std::expected<GroupThenEach, LibError>> query_group_then_each(QueryBindings query,
                                                                                     std::size_t each_count) {
  auto sending = send_bound_query(std::move(query));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return take_group_then_each(std::move(sent->answer), sent->statement_offset, each_count);
}

std::expected<std::string, LibError> normalize_endpoint(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  if (endpoint.starts_with("ws://")) return "http://" + std::string(endpoint.substr(5));
  if (endpoint.starts_with("http://")) return std::string(endpoint);
  if (endpoint.starts_with("wss://") || endpoint.starts_with("https://")) {
    return std::unexpected(
        LibError::config("the lightweight SurrealDB client only supports local ws:// or http:// endpoints"));
  }
  return std::unexpected(LibError::config(fmt::format("unsupported SurrealDB endpoint `{}`", endpoint)));
}

// Works on a clone, so the caller's configuration keeps its own namespace and database.
config::EnvConfig with_namespace_database(const config::EnvConfig& config, std::string_view ns,
                                          std::string_view database) {
  auto out = config::clone_config(config);
  out.surreal_namespace = std::string(ns);
  out.surreal_database = std::string(database);
  return out;
}

DbCredentials credentials_copy(const config::EnvConfig& config) {
  return DbCredentials{config.surreal_user, config.surreal_pass};
}

LibError version_floor_error() { return LibError::db(std::string(kVersionFloorText)); }

// Does not consult the cache: a call that gets past the endpoint checks signs in and probes anew.
boost::asio::awaitable<std::expected<DbClient, LibError>> connect_database(const config::EnvConfig& config) {
  auto endpoint = normalize_endpoint(config.surreal_endpoint);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto http = http::shared_http_client();
  auto credentials = credentials_copy(config);
  // The handle exists before the sign-in so the probe can use its origin.
  auto client = make_client(*endpoint, config.surreal_namespace, config.surreal_database, config.customer,
                            config.module_root, credentials, http, {});
  if (!client)
    co_return std::unexpected(LibError::config(fmt::format("unsupported SurrealDB endpoint `{}`", *endpoint)));

  // Both lambdas refer to locals of this coroutine, so the call has to be awaited here, while they
  // exist. The first makes a token by signing in as root, the second tries it on the version
  // probe.
  auto outcome = co_await with_fresh_token<TokenPtr>(
      [&]() -> boost::asio::awaitable<std::expected<TokenPtr, LibError>> {
        auto token = co_await root_signin(*endpoint, http, credentials);
        if (!token) co_return std::unexpected(std::move(token.error()));
        co_return make_token(std::move(*token));
      },
      [&](TokenPtr token) { return probe_server_version(*client, std::move(token)); });
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // An outcome still marked unauthorized is reported as the version floor error, not as a failed
  // sign-in; a failed sign-in has returned its own error above.
  if (outcome->unauthorized) co_return std::unexpected(version_floor_error());
  // The token is stored only once the probe has passed, so no client leaves here with a token that
  // was not tried.
  client->token->token = std::move(outcome->value);
  co_return std::move(*client);
}

// Two clients are interchangeable only if all of these agree, so a changed password leads to a new
// connection. The module root is compared by components: "/srv/mods/" matches "/srv/mods". The
// endpoint is compared as plain text and must be normalized beforehand. A cached client without
// credentials matches nothing.
bool connection_cache_key_matches(const DbClient& cached, std::string_view endpoint, const config::EnvConfig& config,
                                  const DbCredentials& credentials) {
  return cached.endpoint == endpoint && cached.ns == config.surreal_namespace &&
         cached.database == config.surreal_database && cached.customer == config.customer &&
         path_components(cached.module_root) == path_components(config.module_root) && cached.credentials &&
         *cached.credentials == credentials;
}

// A hit moves to the back, which keeps the least recently used client at the front. With A, B, C
// cached, finding A leaves B, C, A, and a full cache would next drop B.
std::optional<DbClient> ConnectionCache::find(std::string_view endpoint, const config::EnvConfig& config,
                                              const DbCredentials& credentials) {
  std::lock_guard lock(mutex_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (connection_cache_key_matches(*it, endpoint, config, credentials)) {
      // Moved out before the erase destroys the element. The erase makes `it` unusable, which does
      // no harm as the loop is left at once.
      DbClient found = std::move(*it);
      clients_.erase(it);
      clients_.push_back(found);
      return found;
    }
  }
  return std::nullopt;
}

// Looks for a match again because the lock was free while the caller connected. If another caller
// has stored a matching client meanwhile, that one is returned and `fresh` is discarded, so the
// cache holds no two clients for one key.
DbClient ConnectionCache::adopt(DbClient fresh, std::string_view endpoint, const config::EnvConfig& config,
                                const DbCredentials& credentials) {
  std::optional<DbClient> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  for (const auto& c : clients_) {
    if (connection_cache_key_matches(c, endpoint, config, credentials)) return c;
  }
  // Dropping one client is enough, since the list grows by at most one in a call. The front is the
  // one unused for longest.
  if (clients_.size() >= kCapacity) {
    dropped = std::move(clients_.front());
    clients_.pop_front();
  }
  clients_.push_back(fresh);
  return fresh;
}

std::size_t ConnectionCache::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

// One cache for the whole process, made on the first call; the language makes that initialization
// happen once even when threads race for it.
ConnectionCache& module_connection_cache() {
  static ConnectionCache cache;
  return cache;
}

boost::asio::awaitable<std::expected<DbClient, LibError>> module_system_connection(const config::EnvConfig& config,
                                                                                   std::string_view ns,
                                                                                   std::string_view database) {
  co_return co_await module_system_connection(module_connection_cache(), config, ns, database);
}

// The configuration and the two names are held by reference or view, so they must stay valid until
// the await has finished.
boost::asio::awaitable<std::expected<DbClient, LibError>> module_system_connection(ConnectionCache& cache,
                                                                                   const config::EnvConfig& config,
                                                                                   std::string_view ns,
                                                                                   std::string_view database) {
  const auto module_config = with_namespace_database(config, ns, database);
  auto endpoint = normalize_endpoint(module_config.surreal_endpoint);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  const auto credentials = credentials_copy(module_config);
  // A hit is returned without a new sign-in or version probe.
  if (auto hit = cache.find(*endpoint, module_config, credentials)) co_return std::move(*hit);
  // No cache lock is held across this await: find has released it, and adopt takes it again. A
  // failed connection returns below and leaves the cache as it was.
  auto fresh = co_await connect_database(module_config);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  co_return cache.adopt(std::move(*fresh), *endpoint, module_config, credentials);
}

}  // namespace kavro::db
