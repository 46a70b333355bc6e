#pragma once
// What every /api/files handler shares: the error value and its codes, the
// mapping of repository-layer failures to replies, the door, the settlement
// that ends the request session before the answer, and the two limits read
// from Settings → Files.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http_door/http_door.hpp"
#include "repo/dir_error_code.hpp"
#include "repo/dir_operation_report.hpp"
#include "repo/repo_commit_error.hpp"
#include "request/request_session.hpp"
#include "sealing/user_session.hpp"

namespace kavro::files_api {

// The files API's error: status, stable code, message.
using ApiError = http_door::WebRefusal;

inline constexpr std::string_view kBadPath = "bad_path";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kStaleConfirmation = "stale_confirmation";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kStorageCap = "storage_cap";
inline constexpr std::string_view kUnsupportedMedia = "unsupported_media";
inline constexpr std::string_view kIoError = "io_error";
inline constexpr std::string_view kCommitUnknown = "commit_unknown";

// The log target of the settlement's uncertain outcomes.
inline constexpr std::string_view kFilesBoundTarget = "kavro_mcp::files_api::bound";
inline constexpr std::string_view kFilesTarget = "kavro_mcp::files_api";

inline constexpr std::uint64_t kMaxUploadBytes = 5368709120;  // 5 GiB
inline constexpr std::uint64_t kMaxTextEditBytes = 33554432;  // 32 MiB

[[nodiscard]] ApiError api_error(std::uint16_t status, std::string_view code, std::string message);

// A failure of the repository layer as the reply the files API gives it
// (400 bad_path for path kinds, 409 conflict, 403 forbidden, 413 too_large
// or storage_cap, 500 commit_unknown, else 500 io_error with its text).
[[nodiscard]] ApiError repo_error_response(const repo::RepoCommitError& error);

// A request path that failed the path check up front: always 400 bad_path,
// "path is ignored by the repo exclusion list: <path>" for an excluded one.
[[nodiscard]] ApiError excluded_path_response(const repo::RepoCommitError& error);

// A folder operation's refusal: "invalid folder path", "folder not found",
// "folder changed since confirmation" and the rest, each with its status.
[[nodiscard]] ApiError folder_error_response(const repo::RepoErrorCode& error);

// The door: the admitted request session, or the door's own refusal;
// `companion` travels with the admission.
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, http::Response>> enter_files_door(
    const http_door::DoorState& state, const sealing::UserSession& user, const http::HeaderMap& headers,
    const request::CompanionReads* companion = nullptr);

// The road of a GET whose query is one checked `path`: gate, strict query,
// the path check (excluded_path_response), the door. The admitted session
// and the path, or the answer already due.
struct AdmittedPath {
  request::RequestSession session;
  std::string path;
};
[[nodiscard]] boost::asio::awaitable<std::expected<AdmittedPath, http::Response>> admit_path_query(
    const http_door::DoorState& state, http::Request& request);

// A handler's result: the reply, or its error.
using Outcome = std::expected<http::Response, ApiError>;

// Ends the session, then answers the outcome. When the session cannot be
// ended (an operation's outcome is unknown) an ERROR event is logged and an
// error becomes 500 io_error "file operation settlement is uncertain",
// while a reply stands: the change on disk is done.
[[nodiscard]] http::Response settle_bound_operation(request::RequestSession session, Outcome outcome);

// A folder delete's or move's result: a refusal through folder_error_response,
// or the receipt's members in name order, 200 committed / 409 partial (both
// settled) / 500 unknown, which is answered at once with the session dropped.
[[nodiscard]] http::Response directory_receipt_response(
    request::RequestSession session, std::expected<repo::DirectoryOperationReport, repo::RepoErrorCode> result);

// Settings → Files upload_bytes, at most 5 GiB; 500 io_error "could not
// establish upload limit" for a failed read or anything but a positive
// integer (no default).
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> files_upload_limit(
    const request::RequestSession& session);

// files_upload_limit and, from the same answer, Settings → Files → Capture's
// folder depth, for an upload that checks both.
struct UploadLimits {
  std::uint64_t upload_bytes = 0;
  std::uint64_t snapshot_depth_max = 0;
};
[[nodiscard]] boost::asio::awaitable<std::expected<UploadLimits, ApiError>> files_upload_limits(
    const request::RequestSession& session);

// Settings → Files text_edit_bytes, at most 32 MiB; 500 io_error "could not
// establish text edit limit" when the settings cannot be read.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> text_edit_limit(
    const request::RequestSession& session);

// A JSON reply that must not be cached.
[[nodiscard]] http::Response no_store_json(int status, std::string body);

}  // namespace kavro::files_api
