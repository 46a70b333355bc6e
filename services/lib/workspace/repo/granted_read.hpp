#pragma once
// Reads of repository files for an admitted request, bound to the caller's
// read grant: the grant is asked before and after the read, and the bytes are
// handed out only when the second answer is still yes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "repo/repo_commit_error.hpp"
#include "request/request_session.hpp"

namespace kavro::repo {

// kUnauthorizedRead unless the database answers exactly true;
// kAuthorizationCheckFailed when the question cannot be asked or answered.
// The path's form is the caller's to check.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RepoCommitError>> check_read_grant(
    const request::RequestSession& session, std::string path);

// The file's bytes (at most `max_bytes`), nothing for a missing file, or an
// error; a grant withdrawn during the read returns that refusal, never bytes.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, RepoCommitError>> read_granted_file(
    const request::RequestSession& session, std::string path, std::uint64_t max_bytes);

}  // namespace kavro::repo
