/*
 * Runs statements for a service session and tracks whether their outcome is known through the
 * session's `ambiguous` flag. Every query here goes through session_query_with_bindings, which
 * refuses a session already in doubt, raises the flag before sending and lowers it on a result.
 * The other two functions add no checks on the session, only their own translation of errors and
 * replies.
 */
#include "session/service_query.hpp"

#include "db/connection.hpp"
#include "db/query.hpp"
#include "limit_settings/settings_value.hpp"
#include "module/scope_change.hpp"

namespace kavro::session {
namespace {

namespace sub = module::substrate;
using module::ModuleSubstrateError;

}  // namespace

boost::asio::awaitable<std::expected<json::Value, ModuleSubstrateError>> session_query_with_bindings(
    ServiceSession& session, std::string sql, const ServiceBindings& bindings) {
  if (session.ambiguous) co_return std::unexpected(sub::TargetOperationFailed{std::string(kPoisonedWork)});
  // Checked before the flag is raised, so a rejected statement leaves the session usable.
  if (auto keyword = module::find_scope_change_statement(sql)) {
    co_return std::unexpected(module::scope_change_rejected(*keyword));
  }
  db::QueryBindings query(session.client, std::move(sql));
  for (const auto& [name, value] : bindings) query.bind(name, value);
  // Set before sending and cleared only by a result: a call abandoned while
  // its statement is on the wire leaves the outcome unknown.
  session.ambiguous = true;
  auto result = co_await db::query_statement(std::move(query));
  if (!result) {
    const auto& e = result.error();
    // A conflict keeps its own error type so that a caller can tell it from other failures, but
    // the flag stays raised: the same session cannot be used to try again.
    if (e.is(error::LibError::Kind::kTransactionConflict)) {
      co_return std::unexpected(sub::TargetTransactionConflict{e.message()});
    }
    co_return std::unexpected(sub::TargetOperationFailed{e.text()});
  }
  session.ambiguous = false;
  co_return std::move(*result);
}

boost::asio::awaitable<std::expected<json::Value, ModuleSubstrateError>> session_query(ServiceSession& session,
                                                                                       std::string sql) {
  const ServiceBindings none;
  auto result = co_await session_query_with_bindings(session, std::move(sql), none);
  if (!result) {
    // Only the conflict is rewritten, its text wrapped by LibError; other errors pass through
    // unchanged.
    if (const auto* conflict = result.error().get<sub::TargetTransactionConflict>()) {
      co_return std::unexpected(
          sub::TargetOperationFailed{error::LibError::transaction_conflict(conflict->text).text()});
    }
  }
  co_return result;
}

boost::asio::awaitable<std::expected<limit_settings::FilesLimits, ModuleSubstrateError>> read_files_settings(
    ServiceSession& session) {
  std::string getter(limit_settings::kFilesSection.query);
  auto reply = co_await session_query(session, std::move(getter));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A query that succeeds without yielding a row value is an error here, not a set of default
  // limits; the session itself stays usable.
  auto settings = limit_settings::single_row_value(*reply);
  if (!settings) co_return std::unexpected(sub::TargetOperationFailed{std::string(kFilesSettingsMissing)});
  co_return limit_settings::files_limit_settings(&*settings);
}

}  // namespace kavro::session
