/*
 * Builds repository-layer errors and turns them into text. Each named constructor sets a kind and
 * fills the few slots that kind needs, and text() later reads those slots back by kind. The slots
 * are shared: subject_ holds a path for one kind and a whole message for another, so a constructor
 * and its case in text() must change together. Two free functions at the end wrap plain messages
 * in existing kinds.
 */
#include "repo/repo_commit_error.hpp"

#include <fmt/format.h>

namespace kavro::repo {

RepoCommitError RepoCommitError::invalid_attested_binding() { return RepoCommitError(Kind::kInvalidAttestedBinding); }

// `message` is the bare rule broken, because text() adds the prefix: "empty path segment" becomes
// "invalid relative directory: empty path segment".
RepoCommitError RepoCommitError::invalid_directory(std::string message) {
  RepoCommitError e(Kind::kInvalidDirectory);
  e.subject_ = std::move(message);
  return e;
}

RepoCommitError RepoCommitError::invalid_name(std::string message) {
  RepoCommitError e(Kind::kInvalidName);
  e.subject_ = std::move(message);
  return e;
}

RepoCommitError RepoCommitError::path_too_long() { return RepoCommitError(Kind::kPathTooLong); }

RepoCommitError RepoCommitError::excluded_path(std::string path) {
  RepoCommitError e(Kind::kExcludedPath);
  e.subject_ = std::move(path);
  return e;
}

RepoCommitError RepoCommitError::already_exists(std::string committed_path) {
  RepoCommitError e(Kind::kAlreadyExists);
  e.subject_ = std::move(committed_path);
  return e;
}

RepoCommitError RepoCommitError::unauthorized(std::string committed_path) {
  RepoCommitError e(Kind::kUnauthorized);
  e.subject_ = std::move(committed_path);
  return e;
}

RepoCommitError RepoCommitError::unauthorized_read(std::string committed_path) {
  RepoCommitError e(Kind::kUnauthorizedRead);
  e.subject_ = std::move(committed_path);
  return e;
}

RepoCommitError RepoCommitError::authorization_check_failed(std::string detail) {
  RepoCommitError e(Kind::kAuthorizationCheckFailed);
  e.subject_ = std::move(detail);
  return e;
}

// number_ takes the limit, not the size that was reached, so the text can't say how far over the
// data went.
RepoCommitError RepoCommitError::too_large(std::uint64_t cap) {
  RepoCommitError e(Kind::kTooLarge);
  e.number_ = cap;
  return e;
}

// text() returns this message with no prefix, so it has to read as a complete sentence by itself.
RepoCommitError RepoCommitError::storage_cap(std::string message) {
  RepoCommitError e(Kind::kStorageCap);
  e.subject_ = std::move(message);
  return e;
}

RepoCommitError RepoCommitError::upload_aborted() { return RepoCommitError(Kind::kUploadAborted); }

RepoCommitError RepoCommitError::temporary_name_attempts_exhausted(unsigned attempts) {
  RepoCommitError e(Kind::kTemporaryNameAttemptsExhausted);
  e.number_ = attempts;
  return e;
}

// text() names only the path here; the underlying error is kept for callers that read source().
RepoCommitError RepoCommitError::atomic_no_replace_unavailable(std::string committed_path, fs::Error source) {
  RepoCommitError e(Kind::kAtomicNoReplaceUnavailable);
  e.subject_ = std::move(committed_path);
  e.source_ = std::move(source);
  return e;
}

RepoCommitError RepoCommitError::io(std::string_view operation, fs::Error source) {
  RepoCommitError e(Kind::kIo);
  // Only a view is stored, so the characters must outlive the error and its copies. A string
  // literal does; a temporary string would leave operation_ dangling.
  e.operation_ = operation;
  e.source_ = std::move(source);
  return e;
}

RepoCommitError RepoCommitError::commit_unknown(std::string committed_path, std::string sha256, fs::Error source) {
  RepoCommitError e(Kind::kCommitUnknown);
  e.subject_ = std::move(committed_path);
  // The digest stays out of text(), and a caller gets it through second().
  e.second_ = std::move(sha256);
  e.source_ = std::move(source);
  return e;
}

RepoCommitError RepoCommitError::delete_unknown(std::string committed_path, fs::Error source) {
  RepoCommitError e(Kind::kDeleteUnknown);
  e.subject_ = std::move(committed_path);
  e.source_ = std::move(source);
  return e;
}

RepoCommitError RepoCommitError::source_missing(std::string committed_path) {
  RepoCommitError e(Kind::kSourceMissing);
  e.subject_ = std::move(committed_path);
  return e;
}

RepoCommitError RepoCommitError::move_unknown(std::string from_path, std::string to_path, fs::Error source) {
  RepoCommitError e(Kind::kMoveUnknown);
  e.subject_ = std::move(from_path);
  e.second_ = std::move(to_path);
  e.source_ = std::move(source);
  return e;
}

// A new kind that reports a change of uncertain durability has to be added here by hand, or
// callers will take it for a plain failure.
bool RepoCommitError::durability_unknown() const {
  return kind_ == Kind::kCommitUnknown || kind_ == Kind::kDeleteUnknown || kind_ == Kind::kMoveUnknown;
}

std::string RepoCommitError::text() const {
  // Gives an empty string when no source is set, so no case dereferences an empty optional.
  auto source_text = [&] { return source_ ? source_->text() : std::string(); };
  switch (kind_) {
    case Kind::kInvalidAttestedBinding:
      return "module repo binding requires tenant/module identities and an attested record principal";
    case Kind::kInvalidDirectory:
      return fmt::format("invalid relative directory: {}", subject_);
    case Kind::kInvalidName:
      return fmt::format("invalid file name: {}", subject_);
    case Kind::kPathTooLong:
      return "relative repo path is too long";
    case Kind::kExcludedPath:
      return fmt::format("repo path is excluded from canonical projection: {}", subject_);
    case Kind::kAlreadyExists:
      return fmt::format("destination already exists: {}", subject_);
    case Kind::kUnauthorized:
      return fmt::format("target record is not authorized to write: {}", subject_);
    case Kind::kUnauthorizedRead:
      return fmt::format("target record is not authorized to read: {}", subject_);
    case Kind::kAuthorizationCheckFailed:
      return fmt::format("target authorization check failed: {}", subject_);
    case Kind::kTooLarge:
      return fmt::format("upload exceeded maximum size of {} bytes", number_);
    case Kind::kStorageCap:
      // Returned as given, unlike the other kinds that carry a message.
      return subject_;
    case Kind::kUploadAborted:
      return "upload stream is already aborted";
    case Kind::kTemporaryNameAttemptsExhausted:
      return fmt::format("could not allocate an adjacent temporary file after {} attempts", number_);
    case Kind::kAtomicNoReplaceUnavailable:
      return fmt::format("atomic no-replace publication is unavailable for {}", subject_);
    case Kind::kIo:
      return fmt::format("{}: {}", operation_, source_text());
    case Kind::kCommitUnknown:
      return fmt::format("commit durability is unknown for {}: {}", subject_, source_text());
    case Kind::kDeleteUnknown:
      return fmt::format("deletion durability is unknown for {}: {}", subject_, source_text());
    case Kind::kSourceMissing:
      return fmt::format("source file does not exist: {}", subject_);
    case Kind::kMoveUnknown:
      return fmt::format("move durability is unknown for {} -> {}: {}", subject_, second_, source_text());
  }
  // Reached only if kind_ holds no declared enumerator, since each one returns above. With no
  // default label, a compiler that checks enum switches can point out a kind added without a text.
  return {};
}

// The result is kIo, not kStorageCap, so code that tests for a reached cap won't match it. The
// operation is a literal, which meets the lifetime that io() needs.
RepoCommitError storage_cap_error(std::string message) {
  return RepoCommitError::io("check the canonical storage cap", fs::Error::custom(std::move(message)));
}

// Copies `text`, so the view need only last for the call. The directory prefix appears in text()
// whatever the failure was about.
RepoCommitError repo_message_error(std::string_view text) {
  return RepoCommitError::invalid_directory(std::string(text));
}

}  // namespace kavro::repo
