#pragma once
// The reconciliation loop: a pass over the admitted modules, then a wait for
// a reason to run the next one (work marked in the wake state, or a retry
// timer after a failed pass), for ever.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "module_repo/registrations.hpp"
#include "module_repo/watcher_context.hpp"

namespace kavro::module_repo {

// Lets a burst of marks collapse into one pass.
inline constexpr std::chrono::milliseconds kSettlingDelay{50};
// A failed pass is run again this much later unless a wake-up comes first.
inline constexpr std::chrono::seconds kRetryDelay{2};

enum class PassReason { kStartup, kEvent, kRetry };
[[nodiscard]] std::string_view reason_text(PassReason reason);

// State the loop keeps across passes.
struct PassLoopState {
  bool startup_pending = true;
  // A failed pass took marks it did not reconcile (they are not marked
  // again): the next pass is full, whatever wakes it.
  bool previous_failed = false;
  Registrations registrations;
  LabelSet previous_targets;
};

// One pass; true when it succeeded.
[[nodiscard]] boost::asio::awaitable<bool> run_repo_pass(PassReason reason, PassLoopState& state,
                                                         const WatcherContext& context);

// Never completes.
[[nodiscard]] boost::asio::awaitable<void> run_repo_passes(WatcherContext context);

}  // namespace kavro::module_repo
