#pragma once
// The HTTP server's JSON body reader: the content type, the buffered body,
// the strict JSON reader and then the caller's record reader, each refusal
// answered with its fixed status and text followed by the reader's detail.
// Handlers call it after their caller has been identified, never before.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "json/value.hpp"

namespace kavro::http {

inline constexpr std::string_view kJsonContentTypeRefusal = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxRefusal = "Failed to parse the request body as JSON";
inline constexpr std::string_view kJsonShapeRefusal = "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view kBodyBufferRefusal = "Failed to buffer the request body";

// "application/json" or any "<type>/<subtype>+json", parameters ignored,
// compared without regard to case.
[[nodiscard]] bool is_json_content_type(std::string_view content_type);

// The body as one strict JSON value. Refusals, checked in this order: 415
// (kJsonContentTypeRefusal) without a JSON content type; 413 past the
// route's body limit and 400 when the body cannot be read (kBodyBufferRefusal
// and the detail); 400 for text that is not one JSON value
// (kJsonSyntaxRefusal and the position); 422 for a member named twice
// (kJsonShapeRefusal and "duplicate field `name`" with its position). Plain-text answers.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, Response>> read_json_body(Request& request);

// The 422 answer of a body that is JSON but does not fit the record.
[[nodiscard]] Response json_body_shape_refusal(std::string_view detail);

// read_json_body, then `decode` (the record reader: its failure text is the
// 422 answer's detail).
template <class T>
using JsonBodyDecoder = std::function<std::expected<T, std::string>(const json::Value& value)>;

template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, Response>> read_json_body_as(Request& request,
                                                                                   JsonBodyDecoder<T> decode) {
  auto value = co_await read_json_body(request);
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto record = decode(*value);
  if (!record) co_return std::unexpected(json_body_shape_refusal(record.error()));
  co_return std::move(*record);
}

}  // namespace kavro::http
