#pragma once
// The JSON-RPC text of the live waker: its endpoint, request framing, the
// live id in the registration answer, and the test whether a frame concerns
// the waker's live query. Pure functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::live {

// Log target of the waker and of the frames it handles.
inline constexpr std::string_view kLogTarget = "live_waker";

// The websocket URL: trailing slashes removed, "http://" turned into "ws://"
// ("ws://" kept), then "/rpc". LibError::Config "the lightweight SurrealDB
// live waker only supports local ws:// or http:// endpoints" for wss/https,
// "unsupported SurrealDB endpoint `{endpoint}`" for anything else.
[[nodiscard]] std::expected<std::string, error::LibError> live_ws_endpoint(std::string_view endpoint);

// "kavro-" and the decimal form of 8 random bytes.
[[nodiscard]] std::string live_request_id();

// {"id":…,"method":…,"params":…}, compact, members of every object sorted.
[[nodiscard]] std::string live_request_text(std::string_view id, std::string_view method, const json::Value& params);

// The live id in the answer of the "query" call, nothing when it holds none,
// or LibError::Db for a status other than OK, a type other than "live", or a
// live answer without an id.
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> live_registration_id(
    const json::Value& result);

// Whether `needle` is a string value at any depth (member names do not count).
[[nodiscard]] bool json_contains_string(const json::Value& value, std::string_view needle);

// Whether a Db error says the watched table does not exist (yet).
[[nodiscard]] bool is_missing_table_error(const error::LibError& e);

}  // namespace kavro::live
