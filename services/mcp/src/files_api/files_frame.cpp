/*
 * Carries a files request through its common stages: admission, limits, failure mapping and
 * settlement. A path query passes the gate, the strict query reader and the path check before the
 * door yields a session. The handler works in that session and hands it, with an Outcome, to
 * settle_bound_operation, which ends it before answering. The mapping functions build error values
 * rather than replies, so an error can still be replaced when the session does not end well.
 */
#include "files_api/files_frame.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "http/form_fields.hpp"
#include "json/writer.hpp"
#include "limit_settings/session_settings.hpp"
#include "log/logger.hpp"
#include "repo/repo_path.hpp"

namespace kavro::files_api {
namespace {

using FilesCommitKind = repo::RepoCommitError::Kind;

constexpr std::array<http::FormField, 1> kPathQuery{{{"path", true}}};

}  // namespace

// The aggregate takes message, code, status, the reverse of the parameters here. The code is
// copied, so the view need not outlive the call.
ApiError api_error(std::uint16_t status, std::string_view code, std::string message) {
  return ApiError{std::move(message), std::string(code), status};
}

ApiError repo_error_response(const repo::RepoCommitError& error) {
  switch (error.kind()) {
    case FilesCommitKind::kInvalidDirectory:
    case FilesCommitKind::kInvalidName:
      return api_error(400, kBadPath, error.subject());
    case FilesCommitKind::kPathTooLong:
      return api_error(400, kBadPath, "relative repo path is too long");
    case FilesCommitKind::kExcludedPath:
      return api_error(400, kBadPath, "repo path is excluded: " + error.subject());
    case FilesCommitKind::kAlreadyExists:
      return api_error(409, kConflict, "destination already exists: " + error.subject());
    case FilesCommitKind::kUnauthorized:
      return api_error(403, kForbidden, "target record has no write grant for '" + error.subject() + "'");
    case FilesCommitKind::kUnauthorizedRead:
      return api_error(403, kForbidden, "target record has no file grant for '" + error.subject() + "'");
    case FilesCommitKind::kTooLarge:
      return api_error(413, kTooLarge, error.text());
    case FilesCommitKind::kStorageCap:
      return api_error(413, kStorageCap, error.subject());
    // Whether the commit is durable is not known, so the message names the path and the hash to
    // compare with. The cause is added only when the error has a source; otherwise the text ends
    // after the colon.
    case FilesCommitKind::kCommitUnknown:
      return api_error(500, kCommitUnknown,
                       "canonical commit durability is unknown for '" + error.subject() + "' with sha256 " +
                           error.second() + ": " + (error.source() ? error.source()->text() : std::string()));
    default:
      return api_error(500, kIoError, error.text());
  }
}

ApiError excluded_path_response(const repo::RepoCommitError& error) {
  switch (error.kind()) {
    case FilesCommitKind::kExcludedPath:
      return api_error(400, kBadPath, "path is ignored by the repo exclusion list: " + error.subject());
    case FilesCommitKind::kInvalidDirectory:
    case FilesCommitKind::kInvalidName:
    case FilesCommitKind::kPathTooLong:
      return repo_error_response(error);
    // repo_error_response would give other kinds their own status, such as 409 for kAlreadyExists;
    // here the request's path is at fault, so they stay 400.
    default:
      return api_error(400, kBadPath, error.text());
  }
}

// kStaleRevision and kAlreadyExists share status 409 and differ by code, so a client can tell an
// outdated confirmation from a taken destination. The switch has no default, which lets a compiler
// warn about a kind without a case; at run time such a kind gets the closing 500.
ApiError folder_error_response(const repo::RepoErrorCode& error) {
  using Kind = repo::RepoErrorCode::Kind;
  switch (error.kind()) {
    case Kind::kInvalidPath:
      return api_error(400, kBadPath, "invalid folder path");
    case Kind::kInvalidPathWithMessage:
      return api_error(400, kBadPath, repo::repo_error_message(error));
    case Kind::kForbidden:
      return api_error(403, kForbidden, "folder operation not permitted");
    case Kind::kIncompleteInventory:
      return api_error(400, kBadPath,
                       repo::with_refused_entry("this folder contains entries that cannot be changed together", error));
    case Kind::kNotEmpty:
      return api_error(400, kBadPath, "directory is not empty");
    case Kind::kNotFound:
      return api_error(404, kNotFound, "folder not found");
    case Kind::kStaleRevision:
      return api_error(409, kStaleConfirmation, "folder changed since confirmation");
    case Kind::kAlreadyExists:
      return api_error(409, kConflict, "destination already exists");
    case Kind::kUnavailable:
      break;
  }
  return api_error(500, kIoError, "folder operation is unavailable");
}

http::Response directory_receipt_response(request::RequestSession session,
                                          std::expected<repo::DirectoryOperationReport, repo::RepoErrorCode> result) {
  if (!result)
    return settle_bound_operation(std::move(session), std::unexpected(folder_error_response(result.error())));
  const auto& report = *result;
  const auto strings = [](json::CompactWriter& out, const std::vector<std::string>& items) {
    out.begin_array();
    for (const auto& item : items) out.string(item);
    out.end_array();
  };
  // The writer appends to this string, so it may be moved out only after end_object. The keys are
  // put in name order by hand, and a new one belongs at its sorted place: `code` comes before
  // `completed_files`. `code` and `to_path` are left out when unset, not written as null.
  std::string body;
  json::CompactWriter out(body);
  out.begin_object();
  out.key("affected_paths");
  strings(out, report.affected_paths);
  out.key("canonical_status");
  out.string(repo::directory_operation_state_name(report.state));
  if (report.code) {
    out.key("code");
    out.string(*report.code);
  }
  out.key("completed_files");
  out.u64(report.completed_files);
  out.key("file_count");
  out.u64(report.file_count);
  out.key("ok");
  out.boolean(report.state == repo::DirectoryOperationState::kCommitted);
  out.key("path");
  out.string(report.path);
  if (report.destination) {
    out.key("to_path");
    out.string(*report.destination);
  }
  out.key("uncertain_paths");
  strings(out, report.uncertain_paths);
  out.end_object();
  switch (report.state) {
    case repo::DirectoryOperationState::kCommitted:
      return settle_bound_operation(std::move(session), http::Response::json(200, std::move(body)));
    // A partial result is passed as a reply, not an error, so its lists of paths survive a session
    // that fails to end. With 3 of 5 files done the caller gets 409, `ok` false, completed_files 3
    // and file_count 5.
    case repo::DirectoryOperationState::kPartial:
      return settle_bound_operation(std::move(session), http::Response::json(409, std::move(body)));
    case repo::DirectoryOperationState::kUnknown:
      break;
  }
  // The outcome on disk is already unknown: the session is dropped unfinished.
  return http::Response::json(500, std::move(body));
}

boost::asio::awaitable<std::expected<request::RequestSession, http::Response>> enter_files_door(
    const http_door::DoorState& state, const sealing::UserSession& user, const http::HeaderMap& headers,
    const request::CompanionReads* companion) {
  auto admitting = http_door::authenticate_door_request(state, user, headers, companion);
  // An awaitable is move-only and awaited once, hence the move. The references and `companion`
  // must stay valid until this await ends, as the coroutine keeps no copies of what they refer to.
  auto admitted = co_await std::move(admitting);
  co_return admitted;
}

boost::asio::awaitable<std::expected<AdmittedPath, http::Response>> admit_path_query(const http_door::DoorState& state,
                                                                                     http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto query = http::read_strict_query_fields(request, kPathQuery);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto path = *query->take("path");
  if (auto checked = repo::checked_repo_file_path(path); !checked) {
    co_return std::unexpected(excluded_path_response(checked.error()).response());
  }
  auto admitting = enter_files_door(state, *user, request.headers());
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  co_return AdmittedPath{std::move(*admitted), std::move(path)};
}

// The session is ended first because that result decides what may be answered. If ending fails, a
// pending 404 is replaced by the 500, while a 200 is still sent and only the log shows the doubt,
// with canonical_receipt "true".
http::Response settle_bound_operation(request::RequestSession session, Outcome outcome) {
  auto finished = request::finish_request_session(std::move(session));
  if (finished) return outcome ? std::move(*outcome) : outcome.error().response();
  log::error(kFilesBoundTarget, "bound Files database completion is uncertain",
             {{"error", finished.error().text()}, {"canonical_receipt", outcome ? "true" : "false"}});
  if (outcome) return std::move(*outcome);
  return api_error(500, kIoError, "file operation settlement is uncertain").response();
}

boost::asio::awaitable<std::expected<UploadLimits, ApiError>> files_upload_limits(
    const request::RequestSession& session) {
  auto settings = co_await limit_settings::read_settings_section(session, limit_settings::kFilesSection);
  // A failed read, a non-object and an absent member all leave `member` null, so they end in the
  // same error as a zero or a value that is no number.
  const json::Value* member = settings && settings->is_object() ? settings->find("upload_bytes") : nullptr;
  const auto bytes = member != nullptr && member->is_number() ? member->as_u64() : std::nullopt;
  if (!bytes || *bytes == 0) co_return std::unexpected(api_error(500, kIoError, "could not establish upload limit"));
  // `bytes` holds a value only if `settings` did, which makes the dereference valid. A setting of
  // 10 GiB is cut to 5368709120; 1048576 stays as it is.
  co_return UploadLimits{std::min(*bytes, kMaxUploadBytes),
                         limit_settings::files_limit_settings(&*settings).snapshot_depth_max};
}

boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> files_upload_limit(
    const request::RequestSession& session) {
  auto limits = co_await files_upload_limits(session);
  if (!limits) co_return std::unexpected(std::move(limits.error()));
  co_return limits->upload_bytes;
}

boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> text_edit_limit(const request::RequestSession& session) {
  auto limits = co_await limit_settings::load_files_settings(session);
  if (!limits) co_return std::unexpected(api_error(500, kIoError, "could not establish text edit limit"));
  // Only the ceiling is applied here: 67108864 becomes 33554432, while 1048576 passes unchanged.
  co_return std::min(limits->text_edit_bytes, kMaxTextEditBytes);
}

http::Response no_store_json(int status, std::string body) {
  auto response = http::Response::json(status, std::move(body));
  response.headers.set("cache-control", "no-store");
  return response;
}

}  // namespace kavro::files_api
