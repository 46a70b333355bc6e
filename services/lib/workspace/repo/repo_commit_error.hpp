#pragma once
// The one error of the repository file layer: path checks, descriptor-
// relative access, exclusive create and publication, listings. Each kind has
// a fixed text. kCommitUnknown, kDeleteUnknown and kMoveUnknown mean a change
// was made on disk but could not be proven durable: callers present them as
// uncertain, never as a plain failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/fs_error.hpp"

namespace kavro::repo {

class RepoCommitError {
 public:
  // Declaration order is the order of the set; nothing depends on numbers.
  enum class Kind {
    kInvalidAttestedBinding,
    kInvalidDirectory,
    kInvalidName,
    kPathTooLong,
    kExcludedPath,
    kAlreadyExists,
    kUnauthorized,
    kUnauthorizedRead,
    kAuthorizationCheckFailed,
    kTooLarge,
    kStorageCap,
    kUploadAborted,
    kTemporaryNameAttemptsExhausted,
    kAtomicNoReplaceUnavailable,
    kIo,
    kCommitUnknown,
    kDeleteUnknown,
    kSourceMissing,
    kMoveUnknown,
  };

  [[nodiscard]] static RepoCommitError invalid_attested_binding();
  [[nodiscard]] static RepoCommitError invalid_directory(std::string message);
  [[nodiscard]] static RepoCommitError invalid_name(std::string message);
  [[nodiscard]] static RepoCommitError path_too_long();
  [[nodiscard]] static RepoCommitError excluded_path(std::string path);
  [[nodiscard]] static RepoCommitError already_exists(std::string committed_path);
  [[nodiscard]] static RepoCommitError unauthorized(std::string committed_path);
  [[nodiscard]] static RepoCommitError unauthorized_read(std::string committed_path);
  [[nodiscard]] static RepoCommitError authorization_check_failed(std::string detail);
  [[nodiscard]] static RepoCommitError too_large(std::uint64_t cap);
  [[nodiscard]] static RepoCommitError storage_cap(std::string message);
  [[nodiscard]] static RepoCommitError upload_aborted();
  [[nodiscard]] static RepoCommitError temporary_name_attempts_exhausted(unsigned attempts);
  [[nodiscard]] static RepoCommitError atomic_no_replace_unavailable(std::string committed_path, fs::Error source);
  // `operation` is one of the layer's fixed step names.
  [[nodiscard]] static RepoCommitError io(std::string_view operation, fs::Error source);
  [[nodiscard]] static RepoCommitError commit_unknown(std::string committed_path, std::string sha256, fs::Error source);
  [[nodiscard]] static RepoCommitError delete_unknown(std::string committed_path, fs::Error source);
  [[nodiscard]] static RepoCommitError source_missing(std::string committed_path);
  [[nodiscard]] static RepoCommitError move_unknown(std::string from_path, std::string to_path, fs::Error source);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text people see, e.g. "upload exceeded maximum size of 10 bytes".
  [[nodiscard]] std::string text() const;

  // The message, path or detail the kind carries (committed path, from path).
  [[nodiscard]] const std::string& subject() const { return subject_; }
  // The to path of kMoveUnknown; the digest of kCommitUnknown.
  [[nodiscard]] const std::string& second() const { return second_; }
  // The operation of kIo.
  [[nodiscard]] std::string_view operation() const { return operation_; }
  // The cap of kTooLarge, the attempts of kTemporaryNameAttemptsExhausted.
  [[nodiscard]] std::uint64_t number() const { return number_; }
  // The I/O error of the kinds that carry one.
  [[nodiscard]] const std::optional<fs::Error>& source() const { return source_; }

  // True for the three kinds after which the change may already be visible.
  [[nodiscard]] bool durability_unknown() const;

 private:
  explicit RepoCommitError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string subject_;
  std::string second_;
  std::string_view operation_;
  std::uint64_t number_ = 0;
  std::optional<fs::Error> source_;
};

// kInvalidDirectory carrying `text`: the form every textual failure of a
// capture or reconciliation travels in.
[[nodiscard]] RepoCommitError repo_message_error(std::string_view text);

// kIo with the operation "check the canonical storage cap" and the message as
// its error: the cap could not be read or applied.
[[nodiscard]] RepoCommitError storage_cap_error(std::string message);

}  // namespace kavro::repo
