/*
 * Runs the statements of one request and tracks whether their outcomes are known. Text passes
 * prepare_request_query first, which refuses an uncertain session or a USE, then runs under an
 * InFlightGuard that sets the shared flag unless the outcome became known. Companion reads are
 * answers fetched ahead in another statement's request; they wait in the session until a step asks
 * for the same text and bindings. Once the flag is set, preparation fails for all later work on
 * that session.
 */
#include "request/request_session.hpp"

#include <fmt/format.h>

#include "db/answer_watch.hpp"
#include "db/connection.hpp"
#include "db/fresh_token.hpp"
#include "db/statement_outcomes.hpp"

namespace kavro::request {
namespace {

using module::substrate::TargetOperationFailed;

// Shared by the single-value and the all-values form; T alone picks the database call. The
// statement is taken by value because its bindings are moved into that call.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, error::LibError>> execute_guarded(
    PreparedRequestStatement statement) {
  // Preparation checked the flag too, but another statement of the session may have failed between
  // preparing and running. Returning before the guard exists leaves the flag as found.
  if (statement.uncertain->load())
    co_return std::unexpected(error::LibError::db(std::string(kUncertainPriorOperation)));
  InFlightGuard guard(statement.uncertain);
  std::expected<T, error::LibError> result;
  if constexpr (std::is_same_v<T, json::Value>) {
    result = co_await db::query_statement(std::move(statement.bindings));
  } else {
    result = co_await db::query_statements(std::move(statement.bindings));
  }
  // Three endings count as known: a result, a refusal the database answered, and a request that
  // never left. After anything else, such as a broken connection or an unreadable answer, the
  // guard's destructor sets the flag.
  if (result || is_answered_refusal(result.error()) || is_unsent(result.error())) guard.complete();
  co_return result;
}

template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, ModuleSubstrateError>> run_query(const RequestSession& session,
                                                                                       std::string sql,
                                                                                       const Bindings& bindings) {
  auto prepared = prepare_request_query(session, std::move(sql));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  for (const auto& [name, value] : bindings) prepared->bindings.bind(name, value);
  auto result = co_await execute_guarded<T>(std::move(*prepared));
  if (!result) co_return std::unexpected(module::lib_error_into_substrate(result.error()));
  co_return std::move(*result);
}

}  // namespace

bool is_answered_refusal(const error::LibError& error) {
  if (error.is(error::LibError::Kind::kTransactionConflict)) return true;
  return error.is_statement_refusal();
}

bool is_unsent(const error::LibError& error) {
  const auto* http = error.http();
  return http != nullptr && http->is_connect();
}

// A failed send counts as lost, because part of the request may have arrived before the connection
// broke. An error without HTTP details is never lost by this test.
bool is_lost(const error::LibError& error) {
  const auto* http = error.http();
  return http != nullptr && (http->kind == http::HttpErrc::kReceive || http->kind == http::HttpErrc::kSend ||
                             db::is_database_unanswered(error));
}

// The client and its token are not compared, so two sessions of one caller match even when their
// tokens differ. sync_session_token depends on that.
bool same_identity(const RequestSession& a, const RequestSession& b) {
  return a.ns == b.ns && a.incarnation == b.incarnation && a.database == b.database &&
         a.expected_principal == b.expected_principal && a.principal == b.principal;
}

module::RepoTarget RequestSession::repo_target() const {
  module::RepoTarget target;
  target.tenant = client.customer;
  target.auth_id = principal;
  target.module_root = client.module_root;
  target.chain.reserve(chain.size());
  // Entries keep their admission order; an empty chain gives an empty target chain.
  for (const auto& entry : chain) {
    target.chain.push_back({entry.module.module.text(), entry.module.incarnation.text(), entry.key});
  }
  return target;
}

std::expected<PreparedRequestStatement, ModuleSubstrateError> prepare_request_query(const RequestSession& session,
                                                                                    std::string sql) {
  if (session.is_uncertain()) return std::unexpected(TargetOperationFailed{std::string(kUncertainPriorOperation)});
  if (auto keyword = find_scope_change_statement(sql)) {
    return std::unexpected(module::scope_change_rejected(*keyword));
  }
  // The raw flag pointer is not null here, since a session without a flag was refused above as
  // uncertain. It stays valid when the session moves, but not once the session is destroyed.
  return PreparedRequestStatement{db::QueryBindings(session.client, std::move(sql)), session.uncertain.get()};
}

// Keeps the LibError as it is, for callers that must tell failures apart before it is turned into
// a ModuleSubstrateError.
boost::asio::awaitable<std::expected<json::Value, error::LibError>> execute_request_statement(
    PreparedRequestStatement statement) {
  co_return co_await execute_guarded<json::Value>(std::move(statement));
}

boost::asio::awaitable<std::expected<json::Value, ModuleSubstrateError>> request_query(const RequestSession& session,
                                                                                       std::string sql,
                                                                                       const Bindings& bindings) {
  co_return co_await run_query<json::Value>(session, std::move(sql), bindings);
}

namespace {

// The first companion of `session` that is this read and not taken yet.
CompanionAnswer* waiting_companion(const RequestSession& session, std::string_view sql, const Bindings& bindings) {
  if (session.companion == nullptr) return nullptr;
  for (auto& held : *session.companion) {
    // Bindings are compared as an ordered list, so the same pairs in another order do not match.
    // The pointer returned leads into the companion vector and goes stale when an answer is
    // appended.
    if (held.answer && held.read.sql == sql && held.read.bindings == bindings) return &held;
  }
  return nullptr;
}

}  // namespace

std::optional<std::expected<json::Value, error::LibError>> take_companion_answer(const RequestSession& session,
                                                                                 std::string_view sql,
                                                                                 const Bindings& bindings) {
  CompanionAnswer* held = waiting_companion(session, sql, bindings);
  if (held == nullptr) return std::nullopt;
  auto answer = std::move(*held->answer);
  // A moved-from optional still counts as holding a value; without the reset, a second request for
  // this read would find the emptied answer.
  held->answer.reset();
  // The read ran earlier, inside another request, so its failure reaches the flag only now that a
  // step depends on it. A companion nobody takes never makes the session uncertain.
  if (!answer && !is_answered_refusal(answer.error()) && session.uncertain != nullptr) session.uncertain->store(true);
  return answer;
}

boost::asio::awaitable<std::expected<json::Value, ModuleSubstrateError>> request_query_or_companion(
    const RequestSession& session, std::string sql, const Bindings& bindings) {
  if (waiting_companion(session, sql, bindings) == nullptr) {
    co_return co_await request_query(session, std::move(sql), bindings);
  }
  // Prepared only for its checks and never sent, so a companion is refused on the same grounds as
  // a real query. A refusal here leaves the answer waiting. The text is copied because the lookup
  // below still needs it.
  auto prepared = prepare_request_query(session, sql);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The optional surely holds an answer: the companion was found above and nothing has been
  // awaited since.
  auto answer = std::move(*take_companion_answer(session, sql, bindings));
  if (!answer) co_return std::unexpected(module::lib_error_into_substrate(answer.error()));
  co_return std::move(*answer);
}

boost::asio::awaitable<std::expected<json::Value, ModuleSubstrateError>> request_query_with_companion(
    RequestSession& session, std::string sql, CompanionRead read) {
  // Both answers must be waiting; if either is missing, both statements are sent. The main
  // statement is looked up with no bindings because this function accepts none for it.
  if (waiting_companion(session, read.sql, read.bindings) != nullptr &&
      waiting_companion(session, sql, {}) != nullptr) {
    co_return co_await request_query_or_companion(session, std::move(sql), {});
  }
  // The texts are joined as they stand, so `sql` must end with its own semicolon. The bindings of
  // the read are visible to both statements.
  auto prepared = prepare_request_query(session, sql + read.sql);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  for (const auto& [name, value] : read.bindings) prepared->bindings.bind(name, value);
  if (prepared->uncertain->load()) {
    co_return std::unexpected(
        module::lib_error_into_substrate(error::LibError::db(std::string(kUncertainPriorOperation))));
  }
  InFlightGuard guard(prepared->uncertain);
  auto outcomes = co_await db::query_each(std::move(prepared->bindings));
  if (!outcomes) {
    if (is_unsent(outcomes.error())) guard.complete();
    co_return std::unexpected(module::lib_error_into_substrate(outcomes.error()));
  }
  // Returning with the guard still armed leaves the session uncertain, as results that do not pair
  // up with the two statements prove nothing.
  if (outcomes->size() != 2) {
    co_return std::unexpected(module::lib_error_into_substrate(error::LibError::db("expected two statement results")));
  }
  auto& first = (*outcomes)[0];
  if (!first) {
    if (is_answered_refusal(first.error())) guard.complete();
    co_return std::unexpected(module::lib_error_into_substrate(first.error()));
  }
  // Only the main statement decides this. A failed companion is stored with its error, which
  // take_companion_answer judges later.
  guard.complete();
  if (session.companion == nullptr) session.companion = std::make_shared<CompanionAnswers>();
  session.companion->push_back(CompanionAnswer{std::move(read), std::move((*outcomes)[1])});
  co_return std::move(*first);
}

boost::asio::awaitable<std::expected<std::vector<json::Value>, ModuleSubstrateError>> request_query_statements(
    const RequestSession& session, std::string sql, const Bindings& bindings) {
  co_return co_await run_query<std::vector<json::Value>>(session, std::move(sql), bindings);
}

// The session is taken by value and destroyed on return along with its flag, so no prepared
// statement or guard may still point at it.
std::expected<void, ModuleSubstrateError> finish_request_session(RequestSession session) {
  // Dropping the session sends nothing: its grant was revoked when it was
  // made and its token expires by itself.
  if (session.is_uncertain()) return std::unexpected(TargetOperationFailed{std::string(kUncertainFinish)});
  return {};
}

std::expected<void, ModuleSubstrateError> sync_session_token(const RequestSession& destination,
                                                             const RequestSession& source) {
  if (destination.is_uncertain() || source.is_uncertain()) {
    return std::unexpected(TargetOperationFailed{std::string(kUncertainPriorOperation)});
  }
  // Checked before the token is read, so one caller's token cannot end up in another caller's
  // session.
  if (!same_identity(destination, source)) return std::unexpected(TargetOperationFailed{std::string(kNotReadmitted)});
  auto token = db::current_token(source.client);
  if (!token) return std::unexpected(module::lib_error_into_substrate(token.error()));
  auto adopted = db::adopt_bearer_token(destination.client, *token ? (*token)->text : std::string());
  if (!adopted) return std::unexpected(module::lib_error_into_substrate(adopted.error()));
  return {};
}

void set_created_principal(RequestSession& session, std::string_view text) {
  session.created_principal = std::string(text);
}

}  // namespace kavro::request
