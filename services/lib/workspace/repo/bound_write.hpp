#pragma once
// A bound write: one file written into the request's module on behalf of an
// admitted caller. The bytes collect in an exclusive temporary file beside
// the target; the commit checks the storage cap, makes the bytes durable,
// asks the write grant once more and only then renames over the target, so a
// grant withdrawn mid-write never publishes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "repo/adjacent_temp_file.hpp"
#include "repo/repo_commit_error.hpp"
#include "request/request_session.hpp"

namespace kavro::repo {

// Owned by one request. The session must outlive it; dropping it before the
// commit removes the temporary file and leaves the target untouched.
class BoundWrite {
 public:
  BoundWrite(AdjacentTempFile file, const request::RequestSession& session)
      : file_(std::move(file)), session_(&session) {}

  [[nodiscard]] AdjacentTempFile& file() { return file_; }
  [[nodiscard]] const AdjacentTempFile& file() const { return file_; }
  [[nodiscard]] const request::RequestSession& session() const { return *session_; }

 private:
  AdjacentTempFile file_;
  const request::RequestSession* session_;
};

// The path normalised (lower-case extension) and checked, the folder depth
// within Settings → Files → Capture, the write grant, the module directory
// opened without following links; then the temporary file beside the target
// (missing parent folders are created and stay). Nothing on disk changes
// before the last step. The first failure is returned unchanged.
// `depth_max`: Settings → Files → Capture's depth as the caller already read
// it in this request (else it is read here).
[[nodiscard]] boost::asio::awaitable<std::expected<AdjacentTempFile, RepoCommitError>> prepare_bound_write(
    const request::RequestSession& session, std::string path, std::uint64_t max_bytes,
    std::optional<std::uint64_t> depth_max = std::nullopt);

// prepare_bound_write held with its session.
[[nodiscard]] boost::asio::awaitable<std::expected<BoundWrite, RepoCommitError>> begin_bound_write(
    const request::RequestSession& session, std::string path, std::uint64_t max_bytes);

// Appends `bytes`; kTooLarge past the limit and I/O failures discard the
// temporary file, after which the write can only be dropped.
[[nodiscard]] std::expected<void, RepoCommitError> write_bound_chunk(BoundWrite& write, std::string_view bytes);

// The commit of a new file from prepare_bound_write: the storage cap (nothing
// at the target subtracted), fsync, the write grant again, then a rename
// that never replaces (kAlreadyExists when the name was taken meanwhile).
// A failure removes the temporary file.
[[nodiscard]] boost::asio::awaitable<std::expected<CommittedFile, RepoCommitError>> commit_new_bound_file(
    const request::RequestSession& session, AdjacentTempFile temp);

// Storage cap (the file now at the target is subtracted), fsync, the write
// grant again, then an atomic rename over any existing file. A failure before
// the rename removes the temporary file and leaves the target as it was;
// kCommitUnknown means the new bytes may already be in place.
[[nodiscard]] boost::asio::awaitable<std::expected<CommittedFile, RepoCommitError>> commit_bound_write(
    BoundWrite write);

}  // namespace kavro::repo
