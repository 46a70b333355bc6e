#pragma once
// Sign-ins against the server's /signin: root user, record user through an
// access method, and refresh token. One request each; no retry.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::db {

struct WithRefresh {
  std::string access;
  std::string refresh;
};
// The `token` member of a sign-in answer: the access token alone, or both.
using SigninToken = std::variant<std::string, WithRefresh>;

// Reads {"token": "..."} or {"token": {"access": "...", "refresh": "..."}};
// LibError::Json otherwise.
[[nodiscard]] std::expected<SigninToken, error::LibError> parse_signin_response(std::string_view text);

// POST {endpoint}/signin. LibError::Http when unreachable or unreadable;
// LibError::Db "{label} HTTP {status} {reason}: {answer}" outside 2xx;
// LibError::Json for an answer of another shape.
[[nodiscard]] boost::asio::awaitable<std::expected<SigninToken, error::LibError>> post_signin(
    const std::string& endpoint, const std::shared_ptr<http::HttpClient>& http, std::string body,
    std::string_view label);

// Label "SurrealDB signin"; returns the access token.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, error::LibError>> root_signin(
    const std::string& endpoint, const std::shared_ptr<http::HttpClient>& http, const DbCredentials& credentials);

// Label "SurrealDB record signin"; returns the access token.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, error::LibError>> record_signin(
    const DbClient& client, std::string_view access, std::string_view email, std::string_view password);

// Label "SurrealDB refresh signin": a new bearer-only handle with its own
// token cell, and the new refresh token when the server sent one.
[[nodiscard]] boost::asio::awaitable<std::expected<std::pair<DbClient, std::optional<std::string>>, error::LibError>>
refresh_signin(const DbClient& client, std::string_view access, std::string_view refresh);

// "401 Unauthorized"; "<unknown status code>" in place of an unknown reason.
[[nodiscard]] std::string status_text(unsigned status);

}  // namespace kavro::db
