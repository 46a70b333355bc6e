#pragma once
// POST /api/files/upload: one new file from a multipart form (fields
// `folder`, optional `relativePath`, `intent`, `file`, in that order),
// streamed to disk through a bound write and published without replacing
// anything; whole-file replacement is refused with a pointer to the edit.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "files_api/files_frame.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace kavro::files_api {

// "create" (blanks around it ignored) proceeds; "replace" is 409 conflict
// pointing to POST /api/files/edit; anything else 400 bad_path "upload
// intent must be create or replace".
[[nodiscard]] std::expected<void, ApiError> parse_upload_intent(std::string_view intent);

// The repository path of the upload: `relative_path` unless it is absent,
// empty, "undefined" or "null", else the part's file name (400 "file
// filename is required", "file filename cannot contain a path"), below
// `folder` when that is not empty; the extension lower-cased and the path
// checked (excluded_path_response).
[[nodiscard]] std::expected<std::string, ApiError> upload_target_path(std::string_view folder,
                                                                      const std::optional<std::string>& relative_path,
                                                                      const std::optional<std::string>& file_name);

// The handler: 201 {ok, path, size, created, sha256, canonical_status}.
[[nodiscard]] boost::asio::awaitable<http::Response> upload_file(const http_door::DoorState& state,
                                                                 http::Request& request);

}  // namespace kavro::files_api
