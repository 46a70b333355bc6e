#pragma once
// Every repository file the service writes reaches its name in two moves:
// the bytes go into a temporary file created exclusively beside the target
// (hashed and counted on the way), and after fsync one rename publishes it,
// replacing the target or refusing to, followed by a sync of the directory.
// A reader sees the old file or the whole new one; a crash leaves at most a
// ".kavro-create-…tmp" file, which listings skip, projection excludes and a
// folder walk sweeps: the writer holds the file's lock until it is
// published, so a temporary whose lock is free has lost its writer.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256_stream.hpp"
#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::repo {

// Prefix of every temporary file in progress; directory walks skip it.
inline constexpr std::string_view kAdjacentTempPrefix = ".kavro-create-";
// Written bytes the disk is asked to take in the background each time this
// many have gathered: a large upload is then mostly on the disk by the time
// it ends, and its fsync waits for the last few MiB instead of all of it.
inline constexpr std::uint64_t kAdjacentTempWritebackStep = 8 * 1024 * 1024;
// Fresh names tried before giving up; each collision means another writer
// holds a name made of 122 random bits, so more than one is already absurd.
inline constexpr unsigned kAdjacentTempAttempts = 16;

// ".kavro-create-" + 32 lower-case hex digits of a version-4 UUID + ".tmp".
[[nodiscard]] std::string make_adjacent_temp_name();

// Whether `name` has exactly that form (any 32 lower-case hex digits).
[[nodiscard]] bool is_adjacent_temp_name(std::string_view name);

// The result of a publication.
struct CommittedFile {
  std::string committed_path;
  std::string sha256;  // 64 lower-case hex digits of all bytes written
  std::uint64_t size = 0;
};

// One exclusive create in progress, owned by one task. Dropping it before
// publication removes its temporary file (best effort).
class AdjacentTempFile {
 public:
  enum class State { kOpen, kWriting, kSyncing, kPrepared, kAborted };

  AdjacentTempFile(AdjacentTempFile&& other) noexcept;
  AdjacentTempFile& operator=(AdjacentTempFile&&) = delete;
  AdjacentTempFile(const AdjacentTempFile&) = delete;
  AdjacentTempFile& operator=(const AdjacentTempFile&) = delete;
  ~AdjacentTempFile();

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] const std::string& temp_name() const { return temp_name_; }
  [[nodiscard]] const std::string& final_name() const { return final_name_; }
  [[nodiscard]] const std::string& committed_path() const { return committed_path_; }
  [[nodiscard]] const fs::SharedDirFd& parent() const { return parent_; }
  [[nodiscard]] std::uint64_t bytes_written() const { return bytes_written_; }
  [[nodiscard]] std::uint64_t byte_limit() const { return byte_limit_; }

 private:
  AdjacentTempFile() = default;

  // Closes the file, marks it aborted and removes the temporary name; kIo
  // "clean failed adjacent temporary file" when the removal fails.
  [[nodiscard]] std::expected<void, RepoCommitError> abort();
  // Removes the temporary name if the guard is armed; ENOENT counts as done.
  [[nodiscard]] std::expected<void, fs::Error> remove_temp();
  // The error to return after a failure that discarded the file: the
  // removal's own error replaces it, so the caller learns a file may remain.
  [[nodiscard]] RepoCommitError discard_with(RepoCommitError error);

  friend std::expected<AdjacentTempFile, RepoCommitError> create_adjacent_temp(const fs::SharedDirFd&, std::string,
                                                                               const std::vector<std::string>&,
                                                                               std::string, std::uint64_t);
  friend std::expected<void, RepoCommitError> write_adjacent_temp(AdjacentTempFile&, std::string_view);
  friend std::expected<void, RepoCommitError> prepare_for_commit(AdjacentTempFile&);
  friend std::expected<CommittedFile, RepoCommitError> publish_repo_file(AdjacentTempFile, fs::RenameMode);
  friend std::expected<void, fs::Error> set_adjacent_temp_mode(AdjacentTempFile&, mode_t);

  State state_ = State::kAborted;
  fs::FileFd file_;
  std::string temp_name_;
  bool armed_ = false;  // the temporary name exists and is ours to remove
  std::string final_name_;
  std::string committed_path_;
  fs::SharedDirFd parent_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t written_back_ = 0;  // bytes handed to start_writeback so far
  std::uint64_t byte_limit_ = 0;
  crypto::Sha256Stream sha_;
};

// Creates the missing directories of `segments` below `root` (each synced,
// create_repo_dirs' errors), then the temporary file beside `final_name`
// with mode exactly 0600, locked until its publication or removal. kIo
// "create adjacent temporary file", "lock adjacent temporary file", "set
// adjacent temporary file mode" ("clean failed adjacent temporary file" if
// that cleanup fails); kTemporaryNameAttemptsExhausted after 16 names taken
// (or swept before their lock was).
[[nodiscard]] std::expected<AdjacentTempFile, RepoCommitError> create_adjacent_temp(
    const fs::SharedDirFd& root, std::string committed_path, const std::vector<std::string>& segments,
    std::string final_name, std::uint64_t byte_limit);

// Appends `bytes`. kTooLarge with the limit when the total would pass it
// (checked first, in any state); kUploadAborted when the file is not open;
// kIo "write adjacent temporary file". Every failure discards the file.
[[nodiscard]] std::expected<void, RepoCommitError> write_adjacent_temp(AdjacentTempFile& file, std::string_view bytes);

// Sets the permission bits (the low nine of `mode`) of the file while it is
// still open, so a replacement can keep the mode of the file it replaces;
// the rename carries them over. The file stays usable after a failure.
[[nodiscard]] std::expected<void, fs::Error> set_adjacent_temp_mode(AdjacentTempFile& file, mode_t mode);

// fsyncs the file, which stays open (and locked) until its publication.
// kUploadAborted when it is not open; kIo "sync adjacent temporary file"
// (the file is discarded).
[[nodiscard]] std::expected<void, RepoCommitError> prepare_for_commit(AdjacentTempFile& file);

// Renames the prepared file to its final name in one renameat2 within the
// parent handle, then fsyncs the directory. kReplace swaps an existing file
// atomically ("publish file with replacement" on failure); kNoReplace never
// touches an existing entry: kAlreadyExists, kAtomicNoReplaceUnavailable
// (EINVAL, EOPNOTSUPP, ENOSYS: no fallback), else "publish file without
// replacement". kIo "publish unprepared repo file" unless prepared. After a
// failed rename the temporary file is gone. kCommitUnknown when the directory
// sync fails: the file is in place but may not survive a crash.
[[nodiscard]] std::expected<CommittedFile, RepoCommitError> publish_repo_file(AdjacentTempFile file,
                                                                              fs::RenameMode mode);

}  // namespace kavro::repo
