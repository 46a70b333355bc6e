/*
 * Finds the account a bot function's result names and writes its enabled flag through the given
 * connection. The two functions fit together: when the first finds no account, the second takes
 * that as success and runs no query.
 */
#include "tools/bot_archive.hpp"

#include <utility>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "text/utf8.hpp"

namespace kavro::tools {
namespace {

// The id is bound as text and made a record by type::record; the WHERE then checks table and kind
// on the row itself, so a user of another kind stays as it is.
constexpr std::string_view kSetAgentEnabled =
    "UPDATE type::record($id) SET enabled = $enabled WHERE record::tb(id) = 'user' AND kind = 'agent' RETURN NONE;";

}  // namespace

std::optional<std::string> bot_agent_account(const json::Value& result) {
  const json::Value* row = &result;
  // Only the first element of an array is looked at; an empty array stays an array and so gives
  // nothing below.
  if (row->is_array() && !row->items().empty()) row = &row->items().front();
  if (!row->is_object()) return std::nullopt;
  const auto* account = row->find("db_user");
  if (account == nullptr || !account->is_string()) return std::nullopt;
  return std::string(text::trim_unicode(account->as_string()));
}

boost::asio::awaitable<std::expected<void, std::string>> set_bot_enabled(const db::DbClient& system,
                                                                         std::optional<std::string> account,
                                                                         bool enabled) {
  if (!account || text::trim_unicode(*account).empty()) co_return std::expected<void, std::string>{};
  const std::string id(text::trim_unicode(*account));
  // Only a user row is named: type::record of another table's id must not
  // reach that table with the service's rights.
  if (!id.starts_with("user:")) co_return std::unexpected("not an account: " + id);
  auto running = db::query_statement(
      db::QueryBindings(system, std::string(kSetAgentEnabled)).bind("id", id).bind("enabled", enabled));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace kavro::tools
