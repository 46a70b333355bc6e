#pragma once
// Every file a capture takes is read once into an unnamed scratch copy while
// its digest, length and text length are computed; the copy, not the file,
// is then streamed into the capture's one git fast-import process. So the
// blob in the tree and the recorded digest and size always describe the same
// bytes, however the file changes meanwhile. Finishing the pack waits for
// the importer and reads which blob id each path received.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_fd.hpp"
#include "git_snapshot/capture_types.hpp"
#include "git_snapshot/captured_tree.hpp"
#include "git_snapshot/git_command_root.hpp"
#include "proc/fed_child.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::git_snapshot {

// Whether a file held still while it was read into `record`: nothing when it
// did, else the size to read it again with.
using BlobSettled =
    std::function<std::expected<std::optional<std::uint64_t>, repo::RepoCommitError>(const CapturedFile& record)>;
// A note being saved in place moves under a read now and then; reading it
// again a few times gets bytes it held, a file rewritten faster than it can
// be read fails the capture.
inline constexpr int kBlobReadAttempts = 4;

// One capture's blob stream. The importer starts with the first blob;
// dropping a pack that was not finished kills it, nothing it held is
// recorded, and its partial pack is removed from the store (as after a
// failed finish).
class BlobPack {
 public:
  explicit BlobPack(const GitCommandRoot& root) : root_(&root) {}
  BlobPack(const BlobPack&) = delete;
  BlobPack& operator=(const BlobPack&) = delete;
  // An importer still running is killed, and what it left in the store swept.
  ~BlobPack();

  // The paths streamed so far; the mark of the n-th is n.
  [[nodiscard]] const std::vector<std::string>& marked_paths() const { return marked_; }
  // Whether the importer was started (a capture without files never starts it).
  [[nodiscard]] bool started() const { return process_.has_value(); }

 private:
  friend std::expected<CapturedFile, repo::RepoCommitError> capture_blob(BlobPack& pack, std::string_view path,
                                                                         const fs::FileFd& source, std::uint64_t limit,
                                                                         const BlobSettled& settled);
  friend std::expected<BlobMap, repo::RepoCommitError> finish_blob_pack(BlobPack&& pack);
  friend std::expected<CapturedFile, repo::RepoCommitError> stream_blob(BlobPack& pack, CapturedFile record,
                                                                        const fs::FileFd& scratch);

  const GitCommandRoot* root_;
  std::vector<std::string> marked_;
  std::optional<proc::FedChild> process_;
  std::unique_ptr<char[]> buffer_;  // one read buffer for every file of the capture
};

// Reads `source` from its current offset up to end of file or `limit` bytes
// and returns its record; a path whose tail is unprojectable gets a record
// but no blob. `settled`, when given, is asked about each copy before it is
// streamed: nothing when the file held still while it was read, else the
// size to read it again with, from the start; a file still moving after
// kBlobReadAttempts reads is "repo file changed during snapshot".
[[nodiscard]] std::expected<CapturedFile, repo::RepoCommitError> capture_blob(BlobPack& pack, std::string_view path,
                                                                              const fs::FileFd& source,
                                                                              std::uint64_t limit,
                                                                              const BlobSettled& settled = {});

// Streams `scratch` (the copy `record` describes) into the pack as the blob
// of its path; a path whose tail is unprojectable gets no blob.
[[nodiscard]] std::expected<CapturedFile, repo::RepoCommitError> stream_blob(BlobPack& pack, CapturedFile record,
                                                                             const fs::FileFd& scratch);

// Ends the stream, waits for the importer (its objects are flushed before it
// exits) and maps every streamed path to its blob id; empty when nothing was
// streamed.
[[nodiscard]] std::expected<BlobMap, repo::RepoCommitError> finish_blob_pack(BlobPack&& pack);

// The marks file's lines (":" mark, blank, id) against the streamed paths.
[[nodiscard]] std::expected<BlobMap, repo::RepoCommitError> parse_blob_marks(
    std::string_view marks, const std::vector<std::string>& marked_paths);

}  // namespace kavro::git_snapshot
