#pragma once
// The conversion view of a file: its conversion state, the record's hashes
// and, while the conversion still validates against the file, the converted
// text. A ready conversion that no longer matches reads "stale" and asks the
// watcher for a repair pass.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::conversion {

// An object with `path`, `state`, `representation` "converted", `read_only`
// true, the request's or record's `operation`, the record's `source_sha256`,
// `body_sha256`, `size` and `diagnostic` (copied only when the state is the
// record's own or the request matches the record; "conversion_failed" for a
// failed one without), and for "ready" only `body` and `validated_snapshot`.
// `row` as load_conversion_row gave it. Errors: kConversionReadFailed when
// the request lookup fails, kFileReadDenied when the final grant check fails
// or denies, which a failed repair request also leads to.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, std::string>> read_converted_text(
    const json::Value& row, const request::RequestSession& session, std::string_view path);

}  // namespace kavro::conversion
