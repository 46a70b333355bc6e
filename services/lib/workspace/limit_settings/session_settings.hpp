#pragma once
// Settings sections read through a caller's admitted request session, at the
// moment of use, so a changed limit applies to the next request.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "json/value.hpp"
#include "limit_settings/files_limits.hpp"
#include "limit_settings/git_limits.hpp"
#include "limit_settings/settings_value.hpp"
#include "request/request_session.hpp"

namespace kavro::limit_settings {

// The section's settings object. "could not read {label}: {substrate error}"
// when the query fails; "could not read {label}" when the answer is not one
// object (or an array of exactly one object).
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, std::string>> read_settings_section(
    const request::RequestSession& session, SettingsSection section);

// Settings → Git as GitLimits; a member's value never fails the read.
[[nodiscard]] boost::asio::awaitable<std::expected<GitLimits, std::string>> load_git_settings(
    const request::RequestSession& session);

// Settings → Files as FilesLimits; the section's error text unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<FilesLimits, std::string>> load_files_settings(
    const request::RequestSession& session);
// The same, with `read` sent in the same request for the step after it
// (request_query_with_companion).
[[nodiscard]] boost::asio::awaitable<std::expected<FilesLimits, std::string>> load_files_settings(
    request::RequestSession& session, request::CompanionRead read);

}  // namespace kavro::limit_settings
