#include "schema_apply/repo_node_body_move.hpp"

#include <fmt/format.h>

#include "db/schema.hpp"
#include "schema_apply/detail/source_read.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
using error::LibError;

namespace {

constexpr std::string_view kPrefix = "repo_node body move";

// Clearing repo_node first lets its event bring the body row up to date
// with the public fields. Only values repo_node still holds move, each onto
// a body row that lacks it: a value the body row already has was written
// there after the split (say, by a projection between an interrupted apply
// and this one), so it is newer than the public row's and stays. A length
// that came from a conversion goes with the conversion: the public row
// counts the file's own text, and a converted file has none of its own.
constexpr std::string_view kMove = R"surql(BEGIN TRANSACTION;
LET $held = SELECT id, body, embedding_body, conversion, properties.summary AS summary, body_len FROM repo_node
    WHERE body != NONE OR embedding_body != NONE OR conversion != NONE OR properties.summary != NONE;
FOR $row IN $held {
    UPDATE $row.id SET body = NONE, embedding_body = NONE, conversion = NONE, properties.summary = NONE,
        body_len = IF $row.conversion != NONE { 0 } ELSE { body_len } RETURN NONE;
    LET $copy = type::record('repo_node_body', record::id($row.id));
    LET $have = SELECT body, embedding_body, conversion, properties.summary AS summary FROM ONLY $copy;
    IF $row.body != NONE AND $have.body = NONE {
        UPSERT $copy SET body = $row.body RETURN NONE;
    };
    IF $row.embedding_body != NONE AND $have.embedding_body = NONE {
        UPSERT $copy SET embedding_body = $row.embedding_body RETURN NONE;
    };
    IF $row.conversion != NONE AND $have.conversion = NONE {
        UPSERT $copy SET conversion = $row.conversion, body_len = $row.body_len RETURN NONE;
    };
    IF $row.summary != NONE AND $have.summary = NONE {
        UPSERT $copy SET properties.summary = $row.summary RETURN NONE;
    };
};
COMMIT TRANSACTION;
)surql";

}  // namespace

asio::awaitable<std::expected<void, LibError>> move_repo_node_bodies(const db::DbClient& client) {
  auto probe = detail::live_info_object(client, "INFO FOR DB;", kPrefix);
  auto info = co_await std::move(probe);
  if (!info) co_return std::unexpected(info.error());
  const json::Value* tables = info->find("tables");
  if (tables == nullptr || !tables->is_object())
    co_return std::unexpected(LibError::db(fmt::format("{}: live database info has no tables", kPrefix)));
  if (tables->find("repo_node") == nullptr || tables->find("repo_node_body") == nullptr) {
    co_return std::expected<void, LibError>{};
  }
  auto move = db::run_schema_sql_checked(client, kMove);
  auto done = co_await std::move(move);
  if (!done) co_return std::unexpected(LibError::db(fmt::format("{} failed: {}", kPrefix, done.error().text())));
  co_return std::expected<void, LibError>{};
}

}  // namespace kavro::schema_apply
