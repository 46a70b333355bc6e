#pragma once
// Finding the repo_node row of a file for its conversion view, as the caller
// may see it, between two read-grant checks.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::conversion {

// The error texts of the conversion reads: bare codes, callers add context.
inline constexpr std::string_view kFileReadDenied = "file_read_denied";
inline constexpr std::string_view kConversionReadFailed = "conversion_read_failed";

// The row object (id and created_at as texts, dir, name, file_type, body,
// body_len, content_sha256, byte_size, conversion), or null when there is no
// row the caller may see: a missing file, no 'file' grant on it, or a pack
// tool closed to the caller all read as null. Errors: the path check's
// display text; kFileReadDenied when either grant check fails or denies;
// kConversionReadFailed when the lookup fails (the session is then uncertain).
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, std::string>> load_conversion_row(
    const request::RequestSession& session, std::string_view path);

}  // namespace kavro::conversion
