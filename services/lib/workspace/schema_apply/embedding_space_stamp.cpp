/*
 * Marks stored vectors that have no embedding space with the one currently selected, after probing
 * the live database for what the statement relies on. Control runs from the database info to the
 * table info to one UPDATE, and an absent table, function or field ends the run early as a
 * success. An answer without a tables or fields object is an error instead.
 */
#include "schema_apply/embedding_space_stamp.hpp"

#include <fmt/format.h>

#include "db/schema.hpp"
#include "schema_apply/detail/source_read.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
using error::LibError;

namespace {

constexpr std::string_view kStampPrefix = "embedding space stamp";

// The selection is read once, inside the statement, so every vector marked
// gets the same space. A derived vector is what the enrichment itself keeps:
// the configured length and not one value repeated.
constexpr std::string_view kStamp = R"surql(LET $space = fn::embedding_space_selected();
IF $space != NONE {
    UPDATE repo_node_body SET embedding_space = $space
        WHERE embedding_space = NONE AND embedding_body != NONE
            AND array::len(embedding_body) = $embedding_dims
            AND math::max(embedding_body) != math::min(embedding_body)
        RETURN NONE;
};
)surql";

LibError stamp_failure(std::string_view detail) { return LibError::db(fmt::format("{}: {}", kStampPrefix, detail)); }

}  // namespace

// The client is held by reference across every suspension, so the caller must keep it alive until
// the awaitable has finished.
asio::awaitable<std::expected<void, LibError>> stamp_embedding_spaces(const db::DbClient& client) {
  using Done = std::expected<void, LibError>;
  auto db_probe = detail::live_info_object(client, "INFO FOR DB;", kStampPrefix);
  auto db_info = co_await std::move(db_probe);
  if (!db_info) co_return std::unexpected(db_info.error());
  const json::Value* tables = db_info->find("tables");
  if (tables == nullptr || !tables->is_object())
    co_return std::unexpected(stamp_failure("live database info has no tables"));
  if (tables->find("repo_node_body") == nullptr) co_return Done{};
  const json::Value* functions = db_info->find("functions");
  // The statement calls this function, so it must exist before the write. A functions member that
  // is missing or no object counts as the function being absent, not as an error.
  if (functions == nullptr || !functions->is_object() ||
      !detail::info_lists_function(*functions, "embedding_space_selected")) {
    co_return Done{};
  }
  auto table_probe = detail::live_info_object(client, "INFO FOR TABLE repo_node_body;", kStampPrefix);
  auto table_info = co_await std::move(table_probe);
  if (!table_info) co_return std::unexpected(table_info.error());
  const json::Value* fields = table_info->find("fields");
  if (fields == nullptr || !fields->is_object())
    co_return std::unexpected(stamp_failure("live repo_node_body info has no fields"));
  if (fields->find("embedding_space") == nullptr || fields->find("embedding_body") == nullptr) co_return Done{};

  auto stamp = db::run_schema_sql_checked(client, kStamp);
  auto done = co_await std::move(stamp);
  // The probes were handed the prefix and their errors pass through unchanged; the statement
  // runner was not, so its text is wrapped here.
  if (!done) co_return std::unexpected(stamp_failure(done.error().text()));
  co_return Done{};
}

}  // namespace kavro::schema_apply
