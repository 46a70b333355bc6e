#pragma once
// An owned open file and the few steps the file layer takes on it: exclusive
// creation and no-follow opening relative to a directory handle, whole
// writes, capped reads, fsync and fchmod. Every step passes the test fault
// hook first, so tests can fail any of them.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "fs/dir_fd.hpp"
#include "fs/fs_error.hpp"

namespace kavro::fs {

class FileFd {
 public:
  FileFd() = default;
  explicit FileFd(int fd) : fd_(fd) {}
  FileFd(FileFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileFd& operator=(FileFd&& other) noexcept;
  FileFd(const FileFd&) = delete;
  FileFd& operator=(const FileFd&) = delete;
  ~FileFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes now (errors of close are not reported: the data was synced before
  // any caller relies on it).
  void close();

 private:
  int fd_ = -1;
};

// O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC: fails with EEXIST on
// any existing entry, a dangling link included. `mode` is narrowed by the
// umask; callers that need an exact mode follow with change_mode.
[[nodiscard]] std::expected<FileFd, Error> create_exclusive_at(const DirFd& dir, std::string_view name, mode_t mode);

// O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC: a link fails with ELOOP,
// and a pipe or device opens at once instead of blocking (callers check the
// type with status before reading).
[[nodiscard]] std::expected<FileFd, Error> open_for_read_at(const DirFd& dir, std::string_view name);

// Writes every byte, retrying short writes and EINTR. A write that accepts
// nothing is "failed to write whole buffer".
[[nodiscard]] std::expected<void, Error> write_all(const FileFd& file, std::string_view bytes);

// Reads until end of file or until `max_bytes` have been read.
[[nodiscard]] std::expected<std::string, Error> read_up_to(const FileFd& file, std::uint64_t max_bytes);

// fsync, retried while interrupted.
[[nodiscard]] std::expected<void, Error> sync_file(const FileFd& file);

// Starts writing the dirty pages of `length` bytes from `offset` to the disk
// without waiting for them (sync_file_range), so the disk works while more
// is written and a later fsync of a large file has less to wait for. No
// replacement for that fsync, and best effort: an error of the write shows
// there.
void start_writeback(const FileFd& file, std::uint64_t offset, std::uint64_t length);

// fchmod on the open descriptor, so the mode lands on this very file.
[[nodiscard]] std::expected<void, Error> change_mode(const FileFd& file, mode_t mode);

// fstat of the open descriptor.
[[nodiscard]] std::expected<struct stat, Error> status(const FileFd& file);

// Takes the exclusive advisory lock of the open file (flock) without
// waiting: true when taken, false when another open of the file holds it,
// in this process or another. The lock lasts until this open file is
// closed, and goes with its process however it ends.
[[nodiscard]] std::expected<bool, Error> try_lock_exclusive(const FileFd& file);

}  // namespace kavro::fs
