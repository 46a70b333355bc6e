/*
 * A write runs from path checks to a temporary file, takes its bytes in chunks, and ends in one of
 * two commits, which differ in whether an existing target may be replaced. The temporary file is
 * passed along by value, so an early return before publication drops it and its destructor removes
 * the name; that is why no error branch here cleans up. Chunks must all be written before a commit
 * starts, since the commit consumes the file.
 */
#include "repo/bound_write.hpp"

#include <utility>

#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"
#include "repo/write_checks.hpp"

namespace kavro::repo {

// The checks run before create_adjacent_temp because that call may create parent folders, which
// stay behind even if the write is dropped later. The session is held by reference across the
// awaits and must outlive the coroutine.
boost::asio::awaitable<std::expected<AdjacentTempFile, RepoCommitError>> prepare_bound_write(
    const request::RequestSession& session, std::string path, std::uint64_t max_bytes,
    std::optional<std::uint64_t> depth_max) {
  auto normalized = normalized_file_path(path);
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  auto checked = checked_repo_path(*normalized);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Apart, not in one conditional expression: the coroutine keeps the
  // awaited value's storage right only in a plain statement.
  std::expected<void, RepoCommitError> depth;
  if (depth_max) {
    // Segments are the parent folders without the file name: "a/b/c.txt" has two, so it passes a
    // limit of 2 and fails a limit of 1.
    depth = check_path_depth_within(checked->segments.size(), *depth_max);
  } else {
    depth = co_await check_path_depth(session, checked->segments.size());
  }
  if (!depth) co_return std::unexpected(std::move(depth.error()));
  auto granted = co_await check_write_grant(session, *normalized);
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  auto root = open_repo_path(session.repo_target());
  if (!root) co_return std::unexpected(std::move(root.error()));
  // The normalised path becomes the committed path, so the grant check at commit asks about the
  // same path as the one above.
  auto temp =
      create_adjacent_temp(*root, std::move(*normalized), checked->segments, std::move(checked->file_name), max_bytes);
  co_return temp;
}

boost::asio::awaitable<std::expected<BoundWrite, RepoCommitError>> begin_bound_write(
    const request::RequestSession& session, std::string path, std::uint64_t max_bytes) {
  auto temp = co_await prepare_bound_write(session, std::move(path), max_bytes);
  if (!temp) co_return std::unexpected(std::move(temp.error()));
  co_return BoundWrite(std::move(*temp), session);
}

// After a failure the file is no longer open, so a commit attempted anyway ends in kUploadAborted
// at prepare_for_commit instead of publishing a partial file.
std::expected<void, RepoCommitError> write_bound_chunk(BoundWrite& write, std::string_view bytes) {
  return write_adjacent_temp(write.file(), bytes);
}

boost::asio::awaitable<std::expected<CommittedFile, RepoCommitError>> commit_new_bound_file(
    const request::RequestSession& session, AdjacentTempFile temp) {
  auto capped = co_await check_storage_cap(session, temp, false);
  if (!capped) co_return std::unexpected(std::move(capped.error()));
  // Publication accepts only a prepared file, so this step cannot be dropped or moved after the
  // rename. It comes after the cap check, which spares an oversized write the fsync.
  if (auto durable = prepare_for_commit(temp); !durable) co_return std::unexpected(std::move(durable.error()));
  auto granted = co_await check_write_grant(session, temp.committed_path());
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  auto published = publish_repo_file(std::move(temp), fs::RenameMode::kNoReplace);
  co_return published;
}

boost::asio::awaitable<std::expected<CommittedFile, RepoCommitError>> commit_bound_write(BoundWrite write) {
  // This refers to the session object outside the write, so it stays valid when the file is moved
  // out of `write` below.
  const auto& session = write.session();
  auto capped = co_await check_storage_cap(session, write.file(), true);
  if (!capped) co_return std::unexpected(std::move(capped.error()));
  if (auto durable = prepare_for_commit(write.file()); !durable) co_return std::unexpected(std::move(durable.error()));
  // Asked again after the bytes are durable: a grant withdrawn while they
  // were written stops the publication.
  auto granted = co_await check_write_grant(session, write.file().committed_path());
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  auto published = publish_repo_file(std::move(write.file()), fs::RenameMode::kReplace);
  co_return published;
}

}  // namespace kavro::repo
