#pragma once
// Databases made before stored vectors recorded the embedding space they were
// computed in hold vectors with none. Unmarked, search compares none of them
// and the enrichment sends every note and tool to the provider again although
// the model did not change. After the sync, every derived vector with no
// space recorded is marked with the space File search is bound to at that
// moment; a constant vector (a fixture or an imported placeholder) and a
// vector that records a space stay as they are, and without a selection
// nothing is marked.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::schema_apply {

// The whole fill, one statement: a second apply finds nothing to mark.
// Nothing to do (and no write) when the live database lacks repo_node_body,
// its embedding_space field or fn::embedding_space_selected.
// LibError::Db texts begin "embedding space stamp".
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> stamp_embedding_spaces(
    const db::DbClient& client);

}  // namespace kavro::schema_apply
