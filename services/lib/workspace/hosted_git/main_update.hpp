#pragma once
// The one way a hosted repository changes: `main` moves by compare-and-swap
// from the value the caller expects to a descendant. A commit from another
// repository is first copied into a private quarantine that borrows the
// target's objects, checked there, and only then copied into the target; new
// objects and refs are synced before and after the move. Blocking.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"
#include "hosted_git/hosted_store.hpp"

namespace kavro::hosted_git {

// The outcome of a move that did not fail with an error.
struct MainUpdate {
  enum class Kind {
    kUpdated,   // `main` names the new commit (moved now, or already)
    kStale,     // `main` does not have the expected value
    kRejected,  // refused: `reason` says why
  };
  Kind kind = Kind::kUpdated;
  // "fast-forward", "release", or git's own error text from update-ref.
  std::string reason;

  [[nodiscard]] static MainUpdate updated() { return {Kind::kUpdated, {}}; }
  [[nodiscard]] static MainUpdate stale() { return {Kind::kStale, {}}; }
  [[nodiscard]] static MainUpdate rejected(std::string reason) { return {Kind::kRejected, std::move(reason)}; }
  friend bool operator==(const MainUpdate&, const MainUpdate&) = default;
};

// `expected` absent: `main` must not exist yet; present: `main` must be it.
// Nothing means go ahead; else Stale or Rejected("fast-forward").
[[nodiscard]] std::expected<std::optional<MainUpdate>, error::LibError> check_main_fast_forward(
    const std::filesystem::path& repo, std::string_view commit, const std::optional<std::string>& expected);

// check_main_fast_forward, then git update-ref with the expected old value
// (all zeros for none); a lost race reads as Updated (same commit) or Stale.
[[nodiscard]] std::expected<MainUpdate, error::LibError> update_hosted_main(const std::filesystem::path& repo,
                                                                            std::string_view commit,
                                                                            const std::optional<std::string>& expected);

// After a failed update-ref: whether `main` left the expected value, waiting
// up to 2 s for a lock another process holds (git's text names ".lock").
[[nodiscard]] std::expected<bool, error::LibError> main_moved_after_failure(const std::filesystem::path& repo,
                                                                            const std::optional<std::string>& expected,
                                                                            std::string_view git_error);

// One pack of `want` minus `exclude` from source, unpacked (--strict) into
// destination. Db "git pack-objects: ...", "git unpack-objects: ...".
[[nodiscard]] std::expected<void, error::LibError> copy_hosted_objects(const std::filesystem::path& source,
                                                                       const std::filesystem::path& destination,
                                                                       std::string_view want,
                                                                       const std::optional<std::string>& exclude);

// The 40-hex ids of rev-list --objects <commit> [^exclude], in output order.
[[nodiscard]] std::expected<std::vector<std::string>, error::LibError> list_reachable_objects(
    const std::filesystem::path& repo, std::string_view commit, const std::optional<std::string>& exclude);

// Moves target's `main` to `commit`, taken from `source` through a quarantine
// in tmp/ under the target's parent when the target lacks it. The quarantine
// is gone when the call returns (once it has its alternates file).
[[nodiscard]] std::expected<MainUpdate, error::LibError> publish_hosted_commit(
    const std::filesystem::path& target, const std::filesystem::path& source, std::string_view commit,
    const std::optional<std::string>& expected);

// publish_hosted_commit into "core" or "root" only; any other id is
// Rejected("release") with nothing touched.
[[nodiscard]] std::expected<MainUpdate, error::LibError> publish_release_commit(
    const HostedGitStore& store, std::string_view id, const std::filesystem::path& source, std::string_view commit,
    const std::optional<std::string>& expected);

}  // namespace kavro::hosted_git
