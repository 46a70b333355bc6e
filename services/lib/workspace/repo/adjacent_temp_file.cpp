/*
 * Writes a file under a temporary name in its destination directory and then renames it into
 * place, so readers of the final name do not see a half-written file. The order is
 * create_adjacent_temp, any number of writes, prepare_for_commit, publish_repo_file; `state_`
 * enforces it, and a call out of order is refused. `armed_` says that the temporary name still has
 * to be removed, and the destructor does so unless publication has cleared it. Size, digest and
 * writeback position are kept up to date with each write.
 */
#include "repo/adjacent_temp_file.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "crypto/random_bytes.hpp"
#include "repo/leftover_temp.hpp"
#include "repo/repo_access.hpp"

namespace kavro::repo {

using State = AdjacentTempFile::State;

std::string make_adjacent_temp_name() {
  std::string raw = crypto::random_bytes(16);
  raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kAdjacentTempPrefix);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  out += ".tmp";
  return out;
}

// Must accept whatever make_adjacent_temp_name returns, so the two change together. It checks the
// form alone: prefix, 32 lower-case hex digits and ending, not the version and variant bits.
bool is_adjacent_temp_name(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() != kAdjacentTempPrefix.size() + 32 + kEnd.size()) return false;
  if (!name.starts_with(kAdjacentTempPrefix) || !name.ends_with(kEnd)) return false;
  const auto digits = name.substr(kAdjacentTempPrefix.size(), 32);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The exchange leaves one object responsible for the temporary name; without it the moved-from
// destructor would delete the file under the new owner. The source also becomes aborted, so a
// write through it is refused.
AdjacentTempFile::AdjacentTempFile(AdjacentTempFile&& other) noexcept
    : state_(other.state_),
      file_(std::move(other.file_)),
      temp_name_(std::move(other.temp_name_)),
      armed_(std::exchange(other.armed_, false)),
      final_name_(std::move(other.final_name_)),
      committed_path_(std::move(other.committed_path_)),
      parent_(std::move(other.parent_)),
      bytes_written_(other.bytes_written_),
      written_back_(other.written_back_),
      byte_limit_(other.byte_limit_),
      sha_(std::move(other.sha_)) {
  other.state_ = State::kAborted;
}

// The name goes before the lock: a sweep never meets a named file whose
// lock is free while its writer still lives.
AdjacentTempFile::~AdjacentTempFile() {
  (void)remove_temp();
  file_.close();
}

std::expected<void, fs::Error> AdjacentTempFile::remove_temp() {
  // This return also protects objects that have no `parent_` yet or have been moved from, since
  // the directory is used just below.
  if (!armed_) return {};
  // A name that is already gone counts as removed. After another failure `armed_` stays set, so a
  // later call, at the latest the destructor's, tries again.
  auto removed = fs::remove_file_at(*parent_, temp_name_);
  if (!removed && removed.error().os_error != ENOENT) return removed;
  armed_ = false;
  return {};
}

std::expected<void, RepoCommitError> AdjacentTempFile::abort() {
  state_ = State::kAborted;
  auto removed = remove_temp();
  file_.close();
  if (!removed) return std::unexpected(RepoCommitError::io("clean failed adjacent temporary file", removed.error()));
  return {};
}

// If the cleanup fails too, its error replaces the one passed in, and the caller learns that a
// temporary file may remain.
RepoCommitError AdjacentTempFile::discard_with(RepoCommitError error) {
  auto aborted = abort();
  if (!aborted) return aborted.error();
  return error;
}

std::expected<AdjacentTempFile, RepoCommitError> create_adjacent_temp(const fs::SharedDirFd& root,
                                                                      std::string committed_path,
                                                                      const std::vector<std::string>& segments,
                                                                      std::string final_name,
                                                                      std::uint64_t byte_limit) {
  auto parent = create_repo_dirs(root, segments);
  if (!parent) return std::unexpected(parent.error());

  AdjacentTempFile out;
  // A name that exists and a claim that answers false both use up an attempt and go on with a new
  // random name.
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt == kAdjacentTempAttempts) {
      return std::unexpected(RepoCommitError::temporary_name_attempts_exhausted(kAdjacentTempAttempts));
    }
    std::string name = make_adjacent_temp_name();
    auto created = fs::create_exclusive_at(**parent, name, 0600);
    if (!created) {
      if (created.error().os_error == EEXIST) continue;
      return std::unexpected(RepoCommitError::io("create adjacent temporary file", created.error()));
    }
    auto owned = claim_new_temp(**parent, name, *created);
    // `out` is not armed yet, so its destructor would not remove this file; it has to be done
    // here.
    if (!owned) {
      (void)fs::remove_file_at(**parent, name);
      return std::unexpected(RepoCommitError::io("lock adjacent temporary file", owned.error()));
    }
    if (*owned) {
      out.file_ = std::move(*created);
      out.temp_name_ = std::move(name);
      break;
    }
  }
  out.armed_ = true;
  out.parent_ = std::move(*parent);
  out.final_name_ = std::move(final_name);
  out.committed_path_ = std::move(committed_path);
  out.byte_limit_ = byte_limit;

  // Exactly 0600 whatever the umask; publication keeps the mode.
  if (auto mode = fs::change_mode(out.file_, 0600); !mode) {
    auto removed = out.remove_temp();
    out.file_.close();
    if (!removed) return std::unexpected(RepoCommitError::io("clean failed adjacent temporary file", removed.error()));
    return std::unexpected(RepoCommitError::io("set adjacent temporary file mode", mode.error()));
  }
  out.state_ = State::kOpen;
  return out;
}

std::expected<void, RepoCommitError> write_adjacent_temp(AdjacentTempFile& file, std::string_view bytes) {
  std::uint64_t total = file.bytes_written_;
  // Saturates instead of wrapping, so a huge sum cannot come out small and pass the limit. With a
  // limit of 100 and 90 bytes written, 10 more are accepted, while 11 more discard the whole file.
  total = bytes.size() > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                           : total + bytes.size();
  if (total > file.byte_limit_) return std::unexpected(file.discard_with(RepoCommitError::too_large(file.byte_limit_)));
  if (file.state_ != State::kOpen) return std::unexpected(file.discard_with(RepoCommitError::upload_aborted()));
  file.state_ = State::kWriting;
  if (auto w = fs::write_all(file.file_, bytes); !w) {
    return std::unexpected(file.discard_with(RepoCommitError::io("write adjacent temporary file", w.error())));
  }
  // Digest and count advance only after the full write has succeeded, so they describe what the
  // file holds.
  file.sha_.update(bytes);
  file.bytes_written_ = total;
  // Starts writing back the bytes added since the last start, in steps, which leaves less for the
  // final sync. A tail shorter than one step waits for prepare_for_commit.
  if (total - file.written_back_ >= kAdjacentTempWritebackStep) {
    fs::start_writeback(file.file_, file.written_back_, total - file.written_back_);
    file.written_back_ = total;
  }
  file.state_ = State::kOpen;
  return {};
}

std::expected<void, fs::Error> set_adjacent_temp_mode(AdjacentTempFile& file, mode_t mode) {
  if (file.state_ != State::kOpen) return std::unexpected(fs::Error::custom("upload stream is already aborted"));
  // The mask drops the setuid, setgid and sticky bits: 04755 becomes 0755.
  return fs::change_mode(file.file_, mode & 0777);
}

std::expected<void, RepoCommitError> prepare_for_commit(AdjacentTempFile& file) {
  if (file.state_ != State::kOpen) {
    // The temporary file goes when the object is dropped.
    file.state_ = State::kAborted;
    return std::unexpected(RepoCommitError::upload_aborted());
  }
  file.state_ = State::kSyncing;
  // The content must be on disk before the rename; otherwise a crash could leave the final name on
  // incomplete data.
  if (auto s = fs::sync_file(file.file_); !s) {
    return std::unexpected(file.discard_with(RepoCommitError::io("sync adjacent temporary file", s.error())));
  }
  file.state_ = State::kPrepared;
  return {};
}

// Takes the file by value, so it ends here whatever the result, and its destructor retries a
// removal that failed.
std::expected<CommittedFile, RepoCommitError> publish_repo_file(AdjacentTempFile file, fs::RenameMode mode) {
  if (file.state_ != State::kPrepared) {
    (void)file.abort();
    return std::unexpected(RepoCommitError::io(
        "publish unprepared repo file", fs::Error::custom("prepare_for_commit must complete before publication")));
  }
  std::string digest = crypto::hex_lower(file.sha_.finish());
  auto renamed = fs::rename_at(*file.parent_, file.temp_name_, *file.parent_, file.final_name_, mode);
  if (!renamed) {
    (void)file.remove_temp();
    int e = renamed.error().os_error;
    if (mode == fs::RenameMode::kReplace) {
      return std::unexpected(RepoCommitError::io("publish file with replacement", renamed.error()));
    }
    if (e == EEXIST) return std::unexpected(RepoCommitError::already_exists(file.committed_path_));
    // The answers of a kernel or filesystem that cannot rename without replacing, kept apart from
    // ordinary I/O errors.
    if (e == EINVAL || e == EOPNOTSUPP || e == ENOSYS) {
      return std::unexpected(RepoCommitError::atomic_no_replace_unavailable(file.committed_path_, renamed.error()));
    }
    return std::unexpected(RepoCommitError::io("publish file without replacement", renamed.error()));
  }
  file.armed_ = false;
  file.file_.close();
  // The new name is visible already but survives a crash for certain only once the directory is
  // synced. A failure here therefore means an unknown outcome, not an unpublished file.
  if (auto s = fs::sync_directory(*file.parent_); !s) {
    return std::unexpected(RepoCommitError::commit_unknown(file.committed_path_, digest, s.error()));
  }
  return CommittedFile{file.committed_path_, std::move(digest), file.bytes_written_};
}

}  // namespace kavro::repo
