#pragma once
// RepoErrorCode, the error of folder operations (walk, grant proof, delete,
// move, confirmation): a stable code text that clients branch on and a fixed
// message for people, plus the conversions from the file layer's
// RepoCommitError. Only the folder-level sentence and the entry an
// inventory refused keep a detail; every other conversion drops the path
// and the system error.

#include <expected>
#include <string>
#include <string_view>

#include "repo/repo_commit_error.hpp"

namespace kavro::repo {

class RepoErrorCode {
 public:
  // Declaration order is the order of the set.
  enum class Kind {
    kInvalidPath,
    kInvalidPathWithMessage,
    kForbidden,
    kIncompleteInventory,
    kNotEmpty,
    kNotFound,
    kStaleRevision,
    kAlreadyExists,
    kUnavailable,
  };

  explicit RepoErrorCode(Kind kind) : kind_(kind) {}
  [[nodiscard]] static RepoErrorCode invalid_path_with_message(std::string message);
  // kIncompleteInventory naming the entry (its repository path) it refused.
  [[nodiscard]] static RepoErrorCode incomplete_inventory(std::string entry);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The entry an incomplete inventory refused; empty when none is named.
  [[nodiscard]] const std::string& entry() const { return entry_; }
  // "invalid_path", "forbidden", ... ; both invalid-path kinds share a code.
  [[nodiscard]] std::string_view code() const;

  friend bool operator==(const RepoErrorCode&, const RepoErrorCode&) = default;

 private:
  friend std::string repo_error_message(const RepoErrorCode& code);

  Kind kind_;
  std::string message_;  // kInvalidPathWithMessage only
  std::string entry_;    // kIncompleteInventory only
};

// A refusal of this kind, as the error side of a result.
[[nodiscard]] inline std::unexpected<RepoErrorCode> dir_refusal(RepoErrorCode::Kind kind) {
  return std::unexpected(RepoErrorCode(kind));
}

// The code text of a report that made a change it could not prove durable.
// It is never a RepoErrorCode.
inline constexpr std::string_view kDurabilityUnknownCode = "durability_unknown";

// The message for people: the fixed text of the kind, or the carried one;
// an incomplete inventory's ends with ": " and the entry it refused.
[[nodiscard]] std::string repo_error_message(const RepoErrorCode& code);

// The fixed text followed by ": " and the refused entry, as text (bytes
// that are not UTF-8 replaced), when an incomplete inventory names one.
[[nodiscard]] std::string with_refused_entry(std::string text, const RepoErrorCode& code);

// The general conversion: path rule kinds are invalid path, an existing
// destination already exists, refused grants forbidden, a bare message
// (kStorageCap) invalid path with that message, a vanished move source a
// stale revision, everything else (I/O, a failed grant question, the
// durability kinds) unavailable.
[[nodiscard]] RepoErrorCode repo_error_from_commit_error(const RepoCommitError& error);

// For the path checks: a kInvalidDirectory whose message mentions "folder
// levels" keeps that message; every other error is plain invalid path.
[[nodiscard]] RepoErrorCode repo_error_from_path_error(const RepoCommitError& error);

}  // namespace kavro::repo
