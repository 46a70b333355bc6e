/*
 * Serves a stored file's own bytes for a preview once its extension and its leading bytes agree.
 * The handler admits the request and its path, reads the file under the session's grant and size
 * limit, and looks the media type up in a fixed table. A failed read becomes an ApiError with its
 * status, and the session is settled with the outcome whether the read succeeded or not.
 */
#include "files_api/original_file.hpp"

#include <array>
#include <utility>

#include "http/form_fields.hpp"
#include "limit_settings/session_settings.hpp"
#include "repo/granted_read.hpp"
#include "repo/repo_path.hpp"
#include "text/ascii.hpp"

namespace kavro::files_api {
namespace {

struct MediaSignature {
  std::string_view extension;
  std::string_view media_type;
  std::string_view head;      // at offset 0
  std::string_view at_eight;  // at offset 8, when not empty
  // A second accepted start at offset 0; matches reads it only when at_eight is empty.
  std::string_view head_alternative;
};

using namespace std::string_view_literals;
constexpr std::array<MediaSignature, 7> kMediaSignatures{{
    {"pdf", "application/pdf", "%PDF-", {}, {}},
    {"png", "image/png", "\x89PNG\r\n\x1a\n"sv, {}, {}},
    {"jpg", "image/jpeg", "\xff\xd8\xff"sv, {}, {}},
    {"jpeg", "image/jpeg", "\xff\xd8\xff"sv, {}, {}},
    {"gif", "image/gif", "GIF87a", {}, "GIF89a"},
    {"wav", "audio/wav", "RIFF", "WAVE", {}},
    {"webp", "image/webp", "RIFF", "WEBP", {}},
}};

bool matches(const MediaSignature& row, std::string_view content) {
  if (!row.at_eight.empty()) {
    // Twelve bytes are the eight before the second mark and its own four. The size test comes
    // first because substr would throw on content shorter than eight.
    return content.size() >= 12 && content.starts_with(row.head) && content.substr(8, 4) == row.at_eight;
  }
  return content.starts_with(row.head) || (!row.head_alternative.empty() && content.starts_with(row.head_alternative));
}

Outcome original_reply(std::string_view path, std::string bytes) {
  // Taken before the bytes are moved into the body. The view it holds points into the constant
  // table, so it outlives the move.
  const auto type = original_media_type(path, bytes);
  if (!type) return std::unexpected(api_error(415, kUnsupportedMedia, "original preview format is unsupported"));
  http::Response response;
  response.status = 200;
  response.body = std::move(bytes);
  response.headers.set("content-type", std::string(*type));
  response.headers.set("cache-control", "private, no-store");
  response.headers.set("x-content-type-options", "nosniff");
  return response;
}

// kTooLarge is not mapped here: run_original_read answers it first, because its message needs the
// limit.
ApiError original_read_error(const repo::RepoCommitError& error) {
  using Kind = repo::RepoCommitError::Kind;
  switch (error.kind()) {
    case Kind::kInvalidDirectory:
    case Kind::kInvalidName:
    case Kind::kPathTooLong:
    case Kind::kExcludedPath:
      return api_error(400, kBadPath, "invalid original file path");
    case Kind::kUnauthorizedRead:
    case Kind::kUnauthorized:
    case Kind::kAuthorizationCheckFailed:
      return api_error(403, kForbidden, "file read not permitted");
    default:
      return api_error(500, kIoError, "could not read original file");
  }
}

boost::asio::awaitable<Outcome> run_original_read(const request::RequestSession& session, std::string path) {
  auto settings = co_await limit_settings::load_files_settings(session);
  if (!settings) co_return std::unexpected(api_error(500, kIoError, "could not establish document read limit"));
  const auto limit = settings->document_read_bytes;
  auto bytes = co_await repo::read_granted_file(session, path, limit);
  if (!bytes) {
    if (bytes.error().kind() == repo::RepoCommitError::Kind::kTooLarge) {
      co_return std::unexpected(
          api_error(413, kTooLarge, "original exceeds document read limit of " + std::to_string(limit) + " bytes"));
    }
    co_return std::unexpected(original_read_error(bytes.error()));
  }
  if (!bytes->has_value()) co_return std::unexpected(api_error(404, kNotFound, "file not found"));
  co_return original_reply(path, std::move(**bytes));
}

}  // namespace

std::optional<std::string_view> original_media_type(std::string_view path, std::string_view content) {
  const auto dot = path.rfind('.');
  // A path without a dot, or one that ends in a dot, has no extension to look up.
  if (dot == std::string_view::npos || dot + 1 == path.size()) return std::nullopt;
  const std::string extension = text::ascii_lower(path.substr(dot + 1));
  for (const auto& row : kMediaSignatures) {
    if (row.extension != extension) continue;
    // Extensions are unique in the table, so a mismatch ends the search: a .png name over PDF
    // bytes gives nothing and becomes 415.
    if (!matches(row, content)) return std::nullopt;
    return row.media_type;
  }
  return std::nullopt;
}

boost::asio::awaitable<http::Response> read_original_file(const http_door::DoorState& state, http::Request& request) {
  auto admitted = co_await admit_path_query(state, request);
  if (!admitted) co_return std::move(admitted.error());
  auto outcome = co_await run_original_read(admitted->session, admitted->path);
  // The read only borrows the session; it is moved out here, after the outcome exists.
  co_return settle_bound_operation(std::move(admitted->session), std::move(outcome));
}

}  // namespace kavro::files_api
