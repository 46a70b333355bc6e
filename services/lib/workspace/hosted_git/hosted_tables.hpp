#pragma once
// The service database's three hosted git tables: the repositories, their
// tokens and the request log. Every writer of one defines them first.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::hosted_git {

// repository, git_token and hosted_git (schemaless, closed to record
// access), defined when missing.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> ensure_hosted_git_tables(
    const db::DbClient& db);

}  // namespace kavro::hosted_git
