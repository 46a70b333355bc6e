#pragma once
// Databases made before the file-level values of the repository projection
// moved to repo_node_body still hold them on repo_node, where an index-answered
// or sorted read hands them to any reader of the row. After the sync, every
// row still holding one has them cleared on repo_node and copied onto its
// repo_node_body row where that row lacks them (never over a value it has),
// all in one transaction.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::schema_apply {

// The whole move; nothing to do (and no write) when the live database lacks
// either table. LibError::Db texts begin "repo_node body move".
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> move_repo_node_bodies(
    const db::DbClient& client);

}  // namespace kavro::schema_apply
