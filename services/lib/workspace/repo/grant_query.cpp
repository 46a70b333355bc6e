/*
 * Asks the database whether the session's principal may read or write a path. path_grant_read
 * builds the statement and its binding, and ask_path_grant builds the same pair again to look for
 * an answer already fetched, running the statement only if there is none. Both must keep using one
 * builder, so that the question sent ahead and the one asked later agree.
 */
#include "repo/grant_query.hpp"

#include <string_view>

namespace kavro::repo {
namespace {

// The principal's row is read once: each `$auth.<field>` would read it again,
// under the account table's permissions every time.
constexpr std::string_view kFileGrant =
    "RETURN { LET $me = (SELECT enabled, is_admin FROM ONLY $auth); "
    "RETURN $auth != NONE AND $me.enabled = true AND ($me.is_admin = true OR fn::has_grant($path, 'file')); };";
// Differs from the file grant only in the rung passed to fn::has_grant; a change to the enabled or
// administrator test belongs in both.
constexpr std::string_view kWriteGrant =
    "RETURN { LET $me = (SELECT enabled, is_admin FROM ONLY $auth); "
    "RETURN $auth != NONE AND $me.enabled = true AND ($me.is_admin = true OR fn::has_grant($path, 'write')); };";

}  // namespace

request::CompanionRead path_grant_read(GrantNeed need, std::string path) {
  request::Bindings bindings;
  bindings.emplace_back("path", json::Value::string(std::move(path)));
  return request::CompanionRead{std::string(need == GrantNeed::kWrite ? kWriteGrant : kFileGrant), std::move(bindings)};
}

boost::asio::awaitable<std::expected<bool, RepoCommitError>> ask_path_grant(const request::RequestSession& session,
                                                                            GrantNeed need, std::string path) {
  auto read = path_grant_read(need, std::move(path));
  auto prepared = request::prepare_request_query(session, read.sql);
  // Prepared before the companion answer is looked for, so a session that cannot prepare the
  // statement gets an error even if an answer is waiting.
  if (!prepared) co_return std::unexpected(RepoCommitError::authorization_check_failed(prepared.error().text()));
  auto taken = request::take_companion_answer(session, read.sql, read.bindings);
  std::expected<json::Value, error::LibError> answer;
  if (taken) {
    answer = std::move(*taken);
  } else {
    // The path travels as a bound value, never as part of the statement text, so quotes in it
    // cannot change the query.
    for (const auto& [name, value] : read.bindings) prepared->bindings.bind(name, value);
    answer = co_await request::execute_request_statement(std::move(*prepared));
  }
  if (!answer) co_return std::unexpected(RepoCommitError::authorization_check_failed(answer.error().text()));
  // Only the boolean true grants: a string "true" or a 1 is a refusal.
  co_return answer->is_bool() && answer->as_bool();
}

}  // namespace kavro::repo
