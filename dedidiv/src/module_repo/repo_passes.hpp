#pragma once
// The reconciliation loop: a pass over the admitted modules, then a wait for
// a reason to run the next one (work marked in the wake state, or a retry
// timer after a failed pass), for ever.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "module_repo/module_retries.hpp"
#include "module_repo/registrations.hpp"
#include "module_repo/watcher_context.hpp"

namespace kavro::module_repo {

// Lets a burst of marks collapse into one pass.
inline constexpr std::chrono::milliseconds kSettlingDelay{50};
// A pass that could not admit the modules is run again this much later
// unless a wake-up comes first. A module that failed waits on its own
// schedule (ModuleRetries).
inline constexpr std::chrono::seconds kRetryDelay{2};

// A pass by paths takes at most this many held paths, the ones heard last
// first; the rest follow in the next pass, so a note written while a backlog
// lands waits for one pass of it, not all.
inline constexpr std::size_t kPathsPerPass = 1000;

enum class PassReason { kStartup, kEvent, kRetry };
[[nodiscard]] std::string_view reason_text(PassReason reason);

// State the loop keeps across passes.
struct PassLoopState {
  // The first pass reconciles every module whole.
  bool startup_pending = true;
  // Until every module has been reconciled once since the start.
  bool subtree_pending = true;
  // The modules could not be admitted: the marks taken are lost (they are
  // not marked again), so the next pass is full, whatever wakes it.
  bool previous_failed = false;
  // Modules whose pass failed: each is skipped until its wait is over, then
  // reconciled whole with new watches, while the others go on as usual.
  ModuleRetries retries;
  // The clock of the retry schedule; tests move it by hand.
  std::function<ModuleRetries::Clock::time_point()> now = [] { return ModuleRetries::Clock::now(); };
  Registrations registrations;
  LabelSet previous_targets;
};

// One pass; true when every module it reached succeeded.
[[nodiscard]] boost::asio::awaitable<bool> run_repo_pass(PassReason reason, PassLoopState& state,
                                                         const WatcherContext& context);

// Never completes.
[[nodiscard]] boost::asio::awaitable<void> run_repo_passes(WatcherContext context);

}  // namespace kavro::module_repo
