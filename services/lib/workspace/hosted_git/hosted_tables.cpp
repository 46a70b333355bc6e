/*
 * Sends the table definitions as one batch through the caller's client and waits for the result; a
 * failure comes back as the database error.
 */
#include "hosted_git/hosted_tables.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "db/connection.hpp"

namespace kavro::hosted_git {
namespace {

// IF NOT EXISTS leaves a table that is already there as it is, so repeated calls are fine.
constexpr std::string_view kEnsureTables =
    "DEFINE TABLE IF NOT EXISTS repository SCHEMALESS PERMISSIONS NONE;\n"
    "DEFINE TABLE IF NOT EXISTS git_token SCHEMALESS PERMISSIONS NONE;\n"
    "DEFINE TABLE IF NOT EXISTS hosted_git SCHEMALESS PERMISSIONS NONE;";

}  // namespace

boost::asio::awaitable<std::expected<void, error::LibError>> ensure_hosted_git_tables(const db::DbClient& db) {
  db::QueryBindings tables(db, std::string(kEnsureTables));
  auto ensured = co_await db::query_statements(std::move(tables));
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  co_return std::expected<void, error::LibError>{};
}

}  // namespace kavro::hosted_git
