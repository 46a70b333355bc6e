/*
 * Turns a failure kind into the two texts callers see, a stable code and a sentence for people,
 * and folds the file layer's errors into the same small set of kinds. A value starts from its kind
 * alone, and the two factories then add the message or the entry. The switches list the kinds
 * without a default branch, and the return after each one covers a value outside the enum. Of the
 * two conversions, one maps kind by kind, while the other treats its input as a bad path and at
 * most keeps its message.
 */
#include "repo/dir_error_code.hpp"

#include "text/utf8.hpp"

namespace kavro::repo {

using Kind = RepoErrorCode::Kind;

RepoErrorCode RepoErrorCode::invalid_path_with_message(std::string message) {
  // The detail is filled in after construction and entry_ stays empty. Equality compares both
  // strings, so two errors of this kind with different messages are not equal.
  RepoErrorCode code(Kind::kInvalidPathWithMessage);
  code.message_ = std::move(message);
  return code;
}

RepoErrorCode RepoErrorCode::incomplete_inventory(std::string entry) {
  RepoErrorCode code(Kind::kIncompleteInventory);
  code.entry_ = std::move(entry);
  return code;
}

std::string with_refused_entry(std::string text, const RepoErrorCode& code) {
  // An unnamed entry returns the text as it came, so no message ends in a bare ": ". With entry
  // "docs/a" the text "cannot be read" becomes "cannot be read: docs/a".
  if (code.kind() != RepoErrorCode::Kind::kIncompleteInventory || code.entry().empty()) return text;
  return text + ": " + text::to_utf8_lossy(code.entry());
}

std::string_view RepoErrorCode::code() const {
  switch (kind_) {
    case Kind::kInvalidPath:
    case Kind::kInvalidPathWithMessage:
      return "invalid_path";
    case Kind::kForbidden:
      return "forbidden";
    case Kind::kIncompleteInventory:
      return "incomplete_inventory";
    case Kind::kNotEmpty:
      return "not_empty";
    case Kind::kNotFound:
      return "not_found";
    case Kind::kStaleRevision:
      return "stale_revision";
    case Kind::kAlreadyExists:
      return "already_exists";
    case Kind::kUnavailable:
      return "unavailable";
  }
  return "unavailable";
}

std::string repo_error_message(const RepoErrorCode& code) {
  switch (code.kind_) {
    case Kind::kInvalidPath:
      return "invalid directory operation path";
    case Kind::kInvalidPathWithMessage:
      return code.message_;
    case Kind::kForbidden:
      return "directory operation not permitted";
    case Kind::kIncompleteInventory:
      return with_refused_entry("directory inventory cannot be safely operated on", code);
    case Kind::kNotEmpty:
      return "directory is not empty";
    case Kind::kNotFound:
      return "directory not found";
    case Kind::kStaleRevision:
      return "directory changed; review it and confirm again";
    case Kind::kAlreadyExists:
      return "destination already exists";
    case Kind::kUnavailable:
      return "directory operation could not be completed";
  }
  return "directory operation could not be completed";
}

RepoErrorCode repo_error_from_commit_error(const RepoCommitError& error) {
  using C = RepoCommitError::Kind;
  switch (error.kind()) {
    case C::kInvalidDirectory:
    case C::kInvalidName:
    case C::kPathTooLong:
    case C::kExcludedPath:
      return RepoErrorCode(Kind::kInvalidPath);
    case C::kAlreadyExists:
      return RepoErrorCode(Kind::kAlreadyExists);
    case C::kUnauthorized:
    case C::kUnauthorizedRead:
      return RepoErrorCode(Kind::kForbidden);
    case C::kStorageCap:
      // The subject replaces the fixed sentence, yet code() still answers "invalid_path", so
      // clients that branch on the code see no new case.
      return RepoErrorCode::invalid_path_with_message(error.subject());
    case C::kSourceMissing:
      return RepoErrorCode(Kind::kStaleRevision);
    case C::kInvalidAttestedBinding:
    case C::kAuthorizationCheckFailed:
    case C::kTooLarge:
    case C::kUploadAborted:
    case C::kTemporaryNameAttemptsExhausted:
    case C::kAtomicNoReplaceUnavailable:
    case C::kIo:
    // After this mapping an unknown outcome looks the same as a plain I/O failure. A caller that
    // needs the difference has to look at the RepoCommitError before converting it.
    case C::kCommitUnknown:
    case C::kDeleteUnknown:
    case C::kMoveUnknown:
      return RepoErrorCode(Kind::kUnavailable);
  }
  return RepoErrorCode(Kind::kUnavailable);
}

RepoErrorCode repo_error_from_path_error(const RepoCommitError& error) {
  // The match is on the wording of the subject and is case-sensitive, so the phrase here and the
  // text that produces it have to change together.
  if (error.kind() == RepoCommitError::Kind::kInvalidDirectory &&
      error.subject().find("folder levels") != std::string::npos) {
    return RepoErrorCode::invalid_path_with_message(error.subject());
  }
  return RepoErrorCode(Kind::kInvalidPath);
}

}  // namespace kavro::repo
