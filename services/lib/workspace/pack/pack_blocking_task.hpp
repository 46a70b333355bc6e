#pragma once
// The frame every pack action runs in on a blocking thread: the
// administrator's archive limits (clamped to the ceilings) and, for the
// actions that reach a repository, the call's git credential are put in
// force on the thread for the action's length, and taken away again on
// every exit, an exception included, so the next task on the thread sees
// neither.

#include <optional>
#include <string>
#include <utility>

#include "pack/archive_limits.hpp"
#include "pack/pack_git.hpp"

namespace kavro::pack {

// Files and bytes each raised to at least 1 and capped at the ceilings.
[[nodiscard]] ArchiveLimits clamp_pack_task_limits(ArchiveLimits limits);

// Empties the calling thread's credential slot.
void clear_pack_git_credential();

// The credential {token, repository} in force while `action` runs (none for
// an absent or empty token), cleared afterwards.
template <typename Action>
decltype(auto) with_pack_git_credential(const std::optional<std::string>& token,
                                        const std::optional<std::string>& repository, Action&& action) {
  std::optional<PackGitCredential> credential;
  if (token && !token->empty()) credential = PackGitCredential{*token, repository};
  ScopedPackGitCredential scoped(std::move(credential));
  return std::forward<Action>(action)();
}

// One pack task: limits in force, then the action; the previous limits come
// back when it ends.
template <typename Action>
decltype(auto) run_pack_task(ArchiveLimits limits, Action&& action) {
  ScopedArchiveLimits scoped(clamp_pack_task_limits(limits));
  return std::forward<Action>(action)();
}

// One pack task of an action that reaches a repository.
template <typename Action>
decltype(auto) run_pack_task(ArchiveLimits limits, const std::optional<std::string>& token,
                             const std::optional<std::string>& repository, Action&& action) {
  ScopedArchiveLimits scoped(clamp_pack_task_limits(limits));
  return with_pack_git_credential(token, repository, std::forward<Action>(action));
}

}  // namespace kavro::pack
