/*
 * Runs a getter statement and reduces its answer to one settings value, turning failures into
 * texts that name the section.
 */
#include "limit_settings/query_settings_value.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "limit_settings/settings_value.hpp"

namespace kavro::limit_settings {

// With the label "Settings → Bots" and the error "timeout" this gives "could not read Settings →
// Bots: timeout".
std::string settings_query_failed(std::string_view label, std::string_view error) {
  return fmt::format("could not read {}: {}", label, error);
}

std::string settings_not_an_object(std::string_view label) { return fmt::format("could not read {}", label); }

// `label` is still read after the query has been awaited, so the text behind it must outlive the
// whole call, not just its start.
boost::asio::awaitable<std::expected<json::Value, std::string>> query_settings_value(const db::DbClient& client,
                                                                                     std::string_view query,
                                                                                     std::string_view label) {
  auto answer = co_await db::query_statement(db::QueryBindings(client, std::string(query)));
  if (!answer) co_return std::unexpected(settings_query_failed(label, answer.error().text()));
  auto settings = single_row_value(*answer);
  if (!settings) co_return std::unexpected(settings_not_an_object(label));
  co_return std::move(*settings);
}

}  // namespace kavro::limit_settings
