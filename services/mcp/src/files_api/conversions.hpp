#pragma once
// GET /api/files/conversion?path=… (a file's conversion view) and POST
// /api/files/convert {path, operation} (an administrator's request for one
// conversion, recorded for the watcher). Every failure of their own work is
// 400 rejected with a bare code as its message.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "files_api/files_frame.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/value.hpp"

namespace kavro::files_api {

struct ConvertInput {
  std::string path;
  std::string operation;
};

// Exactly `path` and `operation`, both strings; otherwise the reason.
[[nodiscard]] std::expected<ConvertInput, std::string> decode_convert_input(const json::Value& value);

[[nodiscard]] boost::asio::awaitable<http::Response> read_conversion(const http_door::DoorState& state,
                                                                     http::Request& request);
[[nodiscard]] boost::asio::awaitable<http::Response> request_file_conversion(const http_door::DoorState& state,
                                                                             http::Request& request);

}  // namespace kavro::files_api
