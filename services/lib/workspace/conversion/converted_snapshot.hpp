#pragma once
// Whether the converted text on a file's repo_node row still belongs to the
// file: every fact the conversion record holds must agree with the row and
// with the caller's session, and a fresh capture of the file must equal the
// recorded source. Read-only: it records and requests nothing.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::conversion {

// The largest file whose conversion can be validated; a larger one always
// reads stale, so a converted text is never vouched for past this read.
inline constexpr std::uint64_t kValidationMaxBytes = 8 * 1024 * 1024;

// True only when the record is "ready", names `path`, this module's id and
// incarnation and this database, agrees with the row's created_at, content
// hash, byte size and body, the caller may read the recorded path before and
// after a fresh capture, and the capture equals the recorded source. Every
// doubt, a failed statement included, is false. `row` as load_conversion_row
// gives it (null when there is none). Captures on the calling task.
[[nodiscard]] boost::asio::awaitable<bool> validate_converted_snapshot(const request::RequestSession& session,
                                                                       std::string_view path, const json::Value& row);

}  // namespace kavro::conversion
