/*
 * Decides whether a repository file write may go ahead: the caller's grant on the path, the folder
 * depth, and the canonical bytes the module would hold afterwards. The three questions are
 * independent, and a success carries no value. A refusal and a failure to find out both come back
 * as a RepoCommitError, so a caller must stop on either. The cap query runs as a guarded statement
 * of the session, so losing its answer also bars later work on that session.
 */
#include "repo/write_checks.hpp"

#include <limits>

#include <fmt/format.h>

#include "limit_settings/session_settings.hpp"
#include "repo/grant_query.hpp"
#include "repo/module_storage.hpp"
#include "repo/repo_access.hpp"

namespace kavro::repo {
namespace {

// The database error of calling the cap function where the module's schema
// does not define it, exactly as the engine words it. Only this lets a write
// through unchecked: any other failure, a function that throws "not found"
// included, may hide a cap.
constexpr std::string_view kMissingCapFunction =
    "SurrealDB query error: \"Function 'fn::module_storage_cap_get' not found: "
    "The function "
    "'fn::module_storage_cap_get' does not exist\"";

// The object wrapper gives read_canonical_bytes a named field to look at instead of a bare value.
constexpr std::string_view kCapQuery = "RETURN { canonical_bytes: fn::module_storage_cap_get() };";

}  // namespace

// Kind and whole text must both match. A longer message that merely contains the sentence is not
// accepted, so it ends as kCapUnreadable.
bool is_missing_cap_function_error(const error::LibError& error) {
  return error.is(error::LibError::Kind::kDb) && error.message() == kMissingCapFunction;
}

boost::asio::awaitable<std::expected<void, RepoCommitError>> check_write_grant(const request::RequestSession& session,
                                                                               std::string path) {
  auto granted = co_await ask_path_grant(session, GrantNeed::kWrite, path);
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  // The query was given `path` without a move, so the text is still intact here and can go into
  // the refusal.
  if (!*granted) co_return std::unexpected(RepoCommitError::unauthorized(std::move(path)));
  co_return std::expected<void, RepoCommitError>{};
}

boost::asio::awaitable<std::expected<void, RepoCommitError>> check_path_depth(const request::RequestSession& session,
                                                                              std::uint64_t depth) {
  auto limits = co_await limit_settings::load_files_settings(session);
  // Unreadable settings give the same error kind as a path that is too deep; only the text tells
  // them apart.
  if (!limits) co_return std::unexpected(RepoCommitError::invalid_directory(std::move(limits.error())));
  co_return check_path_depth_within(depth, limits->snapshot_depth_max);
}

std::expected<void, RepoCommitError> check_path_depth_within(std::uint64_t depth, std::uint64_t depth_max) {
  // The limit itself is allowed: with a maximum of 8, depth 8 passes and depth 9 is refused.
  if (depth > depth_max) {
    return std::unexpected(
        RepoCommitError::invalid_directory(fmt::format("this path is {} folders deep. Repository capture allows "
                                                       "{} folder levels (Settings → Files → Capture).",
                                                       depth, depth_max)));
  }
  return {};
}

// The cap is read before the disk is touched, so a module without one never pays for the walk over
// its files.
boost::asio::awaitable<std::expected<void, RepoCommitError>> check_storage_cap(const request::RequestSession& session,
                                                                               const AdjacentTempFile& temp,
                                                                               bool replaces) {
  auto prepared = request::prepare_request_query(session, std::string(kCapQuery));
  if (!prepared) co_return std::unexpected(storage_cap_error(std::string(kCapUnreadable)));
  auto answer = co_await request::execute_request_statement(std::move(*prepared));
  if (!answer) {
    // Telling this error apart needs the raw LibError, which is why the statement runs through
    // execute_request_statement and not request_query. Clearing the flag below hides no older
    // doubt, since an already uncertain session was refused at preparation.
    if (is_missing_cap_function_error(answer.error())) {
      // No cap function in this module's schema: nothing to check. The
      // statement failed before it could change anything, so the request
      // may go on.
      session.uncertain->store(false);
      co_return std::expected<void, RepoCommitError>{};
    }
    co_return std::unexpected(storage_cap_error(std::string(kCapUnreadable)));
  }
  const auto reading = read_canonical_bytes(*answer);
  if (reading.kind == CapReading::Kind::kAbsent) co_return std::expected<void, RepoCommitError>{};
  if (reading.kind == CapReading::Kind::kNotAByteCount) {
    co_return std::unexpected(storage_cap_error(std::string(kCapNotAByteCount)));
  }
  const auto cap = reading.bytes;

  const auto target = session.repo_target();
  auto walked = walk_module_storage(module::repo_target_disk_path(target));
  if (!walked) {
    co_return std::unexpected(RepoCommitError::io("account canonical module files", fs::Error::custom(walked.error())));
  }
  // A walk that stopped early has counted only part of the files, and a total that is too low
  // could let a write past the cap.
  if (walked->depth_bound_hit) co_return std::unexpected(storage_cap_error(std::string(kCapWalkTooDeep)));

  const auto total = walked->of(ProjectionClass::kCanonical).bytes;
  const std::uint64_t existing = replaces ? existing_file_size(target, temp.committed_path()) : 0;
  // The file's size is read apart from the walk and may exceed the total, so the subtraction is
  // clamped: total 100 and existing 120 keep 0 instead of wrapping to a huge number.
  const auto kept = existing > total ? 0 : total - existing;
  const auto written = temp.bytes_written();
  // The sum stops at the largest 64-bit value; a wrapped sum would look small and pass.
  const auto projected = written > std::numeric_limits<std::uint64_t>::max() - kept
                             ? std::numeric_limits<std::uint64_t>::max()
                             : kept + written;
  // A write that does not grow the module passes even above the cap.
  if (projected > cap && projected >= total) {
    co_return std::unexpected(RepoCommitError::storage_cap(
        fmt::format("this write would put canonical file bytes at {}, above the module cap "
                    "of {}. Existing files "
                    "stay. An administrator can clear the cap or set a different one.",
                    projected, cap)));
  }
  co_return std::expected<void, RepoCommitError>{};
}

}  // namespace kavro::repo
