#pragma once
// The three database-backed checks between a request and a repository file
// write: the caller's write grant, the folder depth limit of Settings →
// Files, and the module's canonical storage cap. Each asks through the
// caller's request session at the moment of use and fails closed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/lib_error.hpp"
#include "repo/adjacent_temp_file.hpp"
#include "repo/repo_commit_error.hpp"
#include "request/request_session.hpp"

namespace kavro::repo {

inline constexpr std::string_view kCapUnreadable =
    "the canonical storage cap could not be read, so this write cannot be "
    "checked. Existing files stay.";
inline constexpr std::string_view kCapNotAByteCount =
    "the stored canonical storage cap is not a byte count, so this write "
    "cannot be checked. Existing files stay.";
inline constexpr std::string_view kCapWalkTooDeep =
    "the canonical file walk stopped at the directory depth bound, so this "
    "write cannot be checked against the "
    "module storage cap. Existing files stay.";

// kUnauthorized unless the database answers exactly true;
// kAuthorizationCheckFailed when the question cannot be asked or answered.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RepoCommitError>> check_write_grant(
    const request::RequestSession& session, std::string path);

// kInvalidDirectory with the settings error, or with the depth sentence when
// `depth` folders exceed snapshot_depth_max.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RepoCommitError>> check_path_depth(
    const request::RequestSession& session, std::uint64_t depth);
// The depth sentence when `depth` folders exceed `depth_max`, the
// snapshot_depth_max the caller already read in this request.
[[nodiscard]] std::expected<void, RepoCommitError> check_path_depth_within(std::uint64_t depth,
                                                                           std::uint64_t depth_max);

// Refuses a write that would grow the module's canonical bytes above the
// stored cap; `replaces` subtracts the file now at the target. Any failure to
// read or apply the cap refuses, except a database without the cap function.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RepoCommitError>> check_storage_cap(
    const request::RequestSession& session, const AdjacentTempFile& temp, bool replaces);

// True only for the engine's own error, word for word, for a call of
// fn::module_storage_cap_get where no such function is defined.
[[nodiscard]] bool is_missing_cap_function_error(const error::LibError& error);

}  // namespace kavro::repo
