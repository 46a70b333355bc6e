#pragma once
// The modules whose last pass failed, and when each may try again: the wait
// doubles with each failure in a row, up to a cap, and concerns that module
// alone. The other modules keep their watches and their passes by path.

#include <chrono>
#include <map>
#include <optional>

#include "module_repo/repo_wake.hpp"

namespace kavro::module_repo {

// The wait after the first failure in a row.
inline constexpr std::chrono::milliseconds kModuleRetryFirst{2000};
// A module that keeps failing (a broken tree, a damaged store) is tried
// about once a minute: often enough to notice a repair, rarely enough not
// to fill the log.
inline constexpr std::chrono::milliseconds kModuleRetryCap{64000};
// A pass that failed for a cause that passes (the database away or its disk
// full) or lost a race is tried at least this often, so what is on disk
// lands within seconds of the cause passing.
inline constexpr std::chrono::milliseconds kPassingRetryCap{16000};

// The wait after `failures` failures in a row (1 for the first), doubling up
// to `cap`.
[[nodiscard]] std::chrono::milliseconds module_retry_delay(int failures,
                                                           std::chrono::milliseconds cap = kModuleRetryCap);

class ModuleRetries {
 public:
  using Clock = std::chrono::steady_clock;

  // Another failure of `label` at `now`, its waits doubling up to `cap`;
  // gives the wait before its next try.
  std::chrono::milliseconds failed(const Label& label, Clock::time_point now,
                                   std::chrono::milliseconds cap = kModuleRetryCap);
  void succeeded(const Label& label);

  [[nodiscard]] bool failing(const Label& label) const;
  // Failing and its wait is over: the next pass reconciles it whole.
  [[nodiscard]] bool due(const Label& label, Clock::time_point now) const;
  // When the earliest failing module may try again; nothing when none fails.
  [[nodiscard]] std::optional<Clock::time_point> next_due() const;
  [[nodiscard]] bool empty() const { return entries_.empty(); }

  // Forgets the modules not in `labels`.
  void retain_only(const LabelSet& labels);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point due;
  };
  std::map<Label, Entry> entries_;
};

// The work of one pass from the marks taken: every module whole when `whole`
// (the first pass, or after the modules could not be admitted); a failing
// module whole once its wait is over, and absent before (it is skipped and
// its marks are dropped, since its next try is whole anyway).
[[nodiscard]] WorkMap plan_pass_work(WorkMap taken, const LabelSet& labels, bool whole, const ModuleRetries& retries,
                                     ModuleRetries::Clock::time_point now);

}  // namespace kavro::module_repo
