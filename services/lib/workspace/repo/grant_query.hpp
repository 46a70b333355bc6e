#pragma once
// The one grant question of the file layer, asked of the caller's session:
// is the principal enabled and an administrator or holder of the grant on
// the path. The write grant and granted reads both ask it.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "repo/repo_commit_error.hpp"
#include "request/request_session.hpp"

namespace kavro::repo {

// The kernel's grant ladder rungs the file layer asks about.
enum class GrantNeed { kFile, kWrite };

// True when the answer is exactly the boolean true, false for any other
// answer; kAuthorizationCheckFailed when the statement cannot be prepared
// (the session's error text) or fails (the database error's text; the
// session is then uncertain).
// The session's companion answer is taken when it is this question.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, RepoCommitError>> ask_path_grant(
    const request::RequestSession& session, GrantNeed need, std::string path);

// ask_path_grant's statement and binding, for a request sent before it to
// carry as its companion read.
[[nodiscard]] request::CompanionRead path_grant_read(GrantNeed need, std::string path);

}  // namespace kavro::repo
