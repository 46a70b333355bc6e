#pragma once
// POST /api/files/edit {path, old_text, new_text}: one passage of a text
// file replaced where `old_text` occurs exactly once, through the shared
// edit of the repository layer (which keeps the file's mode and refuses to
// overwrite a file that changed meanwhile).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "files_api/files_frame.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/value.hpp"
#include "repo/text_edit.hpp"

namespace kavro::files_api {

// The request body of an edit.
struct EditInput {
  std::string path;
  std::string old_text;
  std::string new_text;
};

// An object with exactly the three members, each a string; otherwise the
// reason ("missing field `x`", "unknown field `x`", "invalid type for `x`").
[[nodiscard]] std::expected<EditInput, std::string> decode_edit_input(const json::Value& value);

// The reply of a failed edit: the repository mapping, 404 "file not found",
// 415 "file is not UTF-8 text", 409 conflict for both edit conflicts, 400
// "only regular files can be edited", 500 for the mode steps.
[[nodiscard]] ApiError edit_error_response(const repo::TextEditError& error);

// The handler: 200 {canonical_status, ok, path, sha256, size}.
[[nodiscard]] boost::asio::awaitable<http::Response> edit_text_file(const http_door::DoorState& state,
                                                                    http::Request& request);

}  // namespace kavro::files_api
