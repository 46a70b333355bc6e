#include "repo/grant_query.hpp"

#include <string_view>

namespace kavro::repo {
namespace {

// The principal's row is read once: each `$auth.<field>` would read it again,
// under the account table's permissions every time.
constexpr std::string_view kFileGrant =
    "RETURN { LET $me = (SELECT enabled, is_admin FROM ONLY $auth); "
    "RETURN $auth != NONE AND $me.enabled = true AND ($me.is_admin = true OR fn::has_grant($path, 'file')); };";
constexpr std::string_view kWriteGrant =
    "RETURN { LET $me = (SELECT enabled, is_admin FROM ONLY $auth); "
    "RETURN $auth != NONE AND $me.enabled = true AND ($me.is_admin = true OR fn::has_grant($path, 'write')); };";

}  // namespace

boost::asio::awaitable<std::expected<bool, RepoCommitError>> ask_path_grant(const session::RequestSession& session,
                                                                            GrantNeed need, std::string path) {
  auto prepared =
      session::prepare_request_query(session, std::string(need == GrantNeed::kWrite ? kWriteGrant : kFileGrant));
  if (!prepared) co_return std::unexpected(RepoCommitError::authorization_check_failed(prepared.error().text()));
  prepared->bindings.bind("path", path);
  auto answer = co_await session::execute_request_statement(std::move(*prepared));
  if (!answer) co_return std::unexpected(RepoCommitError::authorization_check_failed(answer.error().text()));
  // Only the boolean true grants: a string "true" or a 1 is a refusal.
  co_return answer->is_bool() && answer->as_bool();
}

}  // namespace kavro::repo
