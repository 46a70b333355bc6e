/*
 * Puts an administrator check in front of the reading of a module's files for a service session.
 * One path reads the Files settings, checks the administrator and opens the module root for a
 * later capture. The other checks the administrator, opens the root and captures a single file,
 * with the byte limit coming from the caller. The test for an unchanged source is built on that
 * second path, so it passes the same gates again.
 */
#include "conversion/capture_gate.hpp"

#include <algorithm>

#include "repo/repo_access.hpp"
#include "session/service_query.hpp"

namespace kavro::conversion {

CaptureRoot capped_capture_limits(const limit_settings::FilesLimits& files) {
  CaptureRoot out;
  // The minimum can only lower a setting: a depth of 5000 becomes 2048, while 100 stays 100 and 0
  // stays 0.
  out.limits.snapshot_depth_max = std::min(files.snapshot_depth_max, kCaptureDepthCeiling);
  out.limits.snapshot_files_max = std::min(files.snapshot_files_max, kCaptureFilesCeiling);
  out.limits.snapshot_entries_max = std::min(files.snapshot_entries_max, kCaptureEntriesCeiling);
  // Taken from the capped value, not from the setting, so 9000000 configured entries give 4000000
  // in both places.
  out.entries_allowance = out.limits.snapshot_entries_max;
  return out;
}

boost::asio::awaitable<std::expected<void, repo::RepoCommitError>> require_enabled_admin(
    session::ServiceSession& session, std::string_view path) {
  std::string check(kAdminCheck);
  auto reply = co_await session::session_query(session, std::move(check));
  if (!reply) co_return std::unexpected(repo::RepoCommitError::authorization_check_failed(reply.error().text()));
  // The kind is tested before the value, so a reply of null or of some other kind counts as a
  // refusal.
  if (!reply->is_bool() || !reply->as_bool()) {
    co_return std::unexpected(repo::RepoCommitError::unauthorized(std::string(path)));
  }
  co_return std::expected<void, repo::RepoCommitError>{};
}

boost::asio::awaitable<std::expected<CaptureRoot, repo::RepoCommitError>> open_capture_root(
    session::ServiceSession& session) {
  auto files = co_await session::read_files_settings(session);
  if (!files) {
    co_return std::unexpected(
        repo::RepoCommitError::invalid_directory("could not read Settings → Files: " + files.error().text()));
  }
  CaptureRoot out = capped_capture_limits(*files);
  // No single file is concerned yet, hence the empty path. The check precedes the open, so a
  // refused session never obtains a root handle.
  auto admin = co_await require_enabled_admin(session, "");
  if (!admin) co_return std::unexpected(std::move(admin.error()));
  auto root = repo::open_repo_path(session.repo);
  if (!root) co_return std::unexpected(std::move(root.error()));
  out.root = std::move(*root);
  co_return out;
}

boost::asio::awaitable<std::expected<conversion::ConversionSnapshot, repo::RepoCommitError>>
capture_conversion_snapshot(session::ServiceSession& session, std::string_view path, std::uint64_t max_bytes) {
  auto admin = co_await require_enabled_admin(session, path);
  if (!admin) co_return std::unexpected(std::move(admin.error()));
  auto root = repo::open_repo_path(session.repo);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // The directory handle as first argument selects the blocking overload, not this coroutine.
  co_return conversion::capture_conversion_snapshot(*root, path, max_bytes);
}

boost::asio::awaitable<bool> conversion_source_unchanged(session::ServiceSession& session,
                                                         const conversion::ConversionSource& stored,
                                                         std::uint64_t max_bytes) {
  auto snapshot = co_await capture_conversion_snapshot(session, stored.path, max_bytes);
  // The short circuit keeps the error case from being dereferenced. False therefore also covers a
  // vanished file or a session that is no longer an administrator.
  co_return snapshot&& conversion::same_conversion_source(stored, snapshot->source);
}

}  // namespace kavro::conversion
