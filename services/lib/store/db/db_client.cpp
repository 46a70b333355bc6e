/*
 * Builds client handles and reads the clock their token times are compared with. Building a handle
 * creates a new token cell and a parsed origin, both behind shared pointers, so copies made later
 * see the same ones.
 */
#include "db/db_client.hpp"

#include <chrono>

namespace kavro::db {

std::optional<double> DbClient::now() const {
  // An injected clock's answer is passed on as it is, including an empty one.
  if (wall_clock) return wall_clock();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return std::chrono::duration<double>(since).count();
}

std::expected<DbClient, error::LibError> make_client(std::string endpoint, std::string ns, std::string database,
                                                     std::string customer, std::string module_root,
                                                     std::optional<DbCredentials> credentials,
                                                     std::shared_ptr<http::HttpClient> http, std::string token) {
  // Parsed before anything is moved: the endpoint string is moved into the handle below, and a bad
  // one returns before a handle exists.
  auto parsed = http::parse_http_url(endpoint);
  if (!parsed) return std::unexpected(error::LibError(std::move(parsed.error())));
  DbClient c;
  c.endpoint = std::move(endpoint);
  c.ns = std::move(ns);
  c.database = std::move(database);
  c.customer = std::move(customer);
  c.module_root = std::move(module_root);
  c.credentials = std::move(credentials);
  c.http = std::move(http);
  c.token = std::make_shared<TokenCell>();
  c.token->token = make_token(std::move(token));
  c.origin = std::make_shared<const http::HttpOrigin>(std::move(parsed->first));
  return c;
}

}  // namespace kavro::db
