#pragma once
// DELETE /api/files/path and POST /api/files/move: one regular file deleted
// or moved on its own, or one folder as a whole against the inventory
// revision the caller confirmed. A move never replaces anything.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "files_api/files_frame.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/value.hpp"

namespace kavro::files_api {

struct DeleteInput {
  std::string path;
  std::string kind;
  bool recursive = false;
  std::optional<std::string> revision;
};

struct MoveInput {
  std::string kind;
  std::string from_path;
  std::string to_path;
  std::optional<std::string> revision;
};

// Exactly the record's members with their JSON types; otherwise the reason.
[[nodiscard]] std::expected<DeleteInput, std::string> decode_delete_input(const json::Value& value);
[[nodiscard]] std::expected<MoveInput, std::string> decode_move_input(const json::Value& value);

// Which operation a request asks for, decided before the door.
enum class PathOperation { kFile, kFolder };
[[nodiscard]] std::expected<PathOperation, ApiError> choose_delete(const DeleteInput& input);
[[nodiscard]] std::expected<PathOperation, ApiError> choose_move(const MoveInput& input);

[[nodiscard]] boost::asio::awaitable<http::Response> delete_repo_path(const http_door::DoorState& state,
                                                                      http::Request& request);
[[nodiscard]] boost::asio::awaitable<http::Response> move_repo_path(const http_door::DoorState& state,
                                                                    http::Request& request);

}  // namespace kavro::files_api
