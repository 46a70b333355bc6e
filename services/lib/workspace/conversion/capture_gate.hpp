#pragma once
// The gates a service session passes before the watcher reads a module's
// files: the Files settings (capped capture limits), proof that the session's
// principal is an enabled administrator, and only then the module root opened
// without following a link.

#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "conversion/conversion_snapshot.hpp"
#include "conversion/conversion_source.hpp"
#include "fs/dir_fd.hpp"
#include "limit_settings/files_limits.hpp"
#include "repo/repo_commit_error.hpp"
#include "session/service_session.hpp"

namespace kavro::conversion {

// The ceilings of a capture, whatever the settings say.
inline constexpr std::uint64_t kCaptureDepthCeiling = 2048;
inline constexpr std::uint64_t kCaptureFilesCeiling = 1000000;
inline constexpr std::uint64_t kCaptureEntriesCeiling = 4000000;

inline constexpr std::string_view kAdminCheck =
    "RETURN $auth != NONE AND $auth.enabled = true AND $auth.is_admin = true;";

struct CaptureLimits {
  std::uint64_t snapshot_depth_max = kCaptureDepthCeiling;
  std::uint64_t snapshot_files_max = kCaptureFilesCeiling;
  std::uint64_t snapshot_entries_max = kCaptureEntriesCeiling;
};

struct CaptureRoot {
  CaptureLimits limits;
  std::uint64_t entries_allowance = kCaptureEntriesCeiling;  // always limits.snapshot_entries_max
  fs::SharedDirFd root;
};

// Pure: the settings' capture limits under the ceilings.
[[nodiscard]] CaptureRoot capped_capture_limits(const limit_settings::FilesLimits& files);

// Nothing when the session's principal is an enabled administrator (the
// reply exactly the boolean true). kUnauthorized with `path` otherwise;
// kAuthorizationCheckFailed with the session error's text when the check fails.
[[nodiscard]] boost::asio::awaitable<std::expected<void, repo::RepoCommitError>> require_enabled_admin(
    session::ServiceSession& session, std::string_view path);

// The settings (kInvalidDirectory "could not read Settings → Files: {}"),
// the administrator check (empty path), then the module root (open_repo_path's
// errors). Each gate stops at its first failure.
[[nodiscard]] boost::asio::awaitable<std::expected<CaptureRoot, repo::RepoCommitError>> open_capture_root(
    session::ServiceSession& session);

// The administrator check (with `path`), the module root, then the checked
// capture of the file; blocking file reads run on the caller's thread.
[[nodiscard]] boost::asio::awaitable<std::expected<conversion::ConversionSnapshot, repo::RepoCommitError>>
capture_conversion_snapshot(session::ServiceSession& session, std::string_view path, std::uint64_t max_bytes);

// Whether a fresh capture of the stored source's path equals it; any
// failure of the capture answers false.
[[nodiscard]] boost::asio::awaitable<bool> conversion_source_unchanged(session::ServiceSession& session,
                                                                       const conversion::ConversionSource& stored,
                                                                       std::uint64_t max_bytes);

}  // namespace kavro::conversion
