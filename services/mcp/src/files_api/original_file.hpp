#pragma once
// GET /api/files/original?path=…: a file's own bytes for a preview (PDF,
// PNG, JPEG, GIF, WebP, WAV), served only when the extension and the first
// bytes agree, within the document read limit, never cached or sniffed.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "files_api/files_frame.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace kavro::files_api {

// The media type of a file named `path` with `content`: the row of its
// lower-cased extension (text after the last '.') whose signature the content
// starts with, else nothing.
[[nodiscard]] std::optional<std::string_view> original_media_type(std::string_view path, std::string_view content);

[[nodiscard]] boost::asio::awaitable<http::Response> read_original_file(const http_door::DoorState& state,
                                                                        http::Request& request);

}  // namespace kavro::files_api
