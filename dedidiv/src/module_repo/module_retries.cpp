/*
 * Keeps a failure count and a due time for each failing module and turns them into the work of a
 * pass. A failure pushes the due time back and a success erases the entry. plan_pass_work only
 * reads this state, so a due module stays due until its outcome is reported.
 */
#include "module_repo/module_retries.hpp"

#include <algorithm>

namespace kavro::module_repo {

std::chrono::milliseconds module_retry_delay(int failures, std::chrono::milliseconds cap) {
  auto delay = kModuleRetryFirst;
  // With the default cap, failures = 4 gives 2000, 4000, 8000, then 16000 ms. Stopping at the cap
  // keeps a long run of failures from overflowing the delay.
  for (int i = 1; i < failures && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

std::chrono::milliseconds ModuleRetries::failed(const Label& label, Clock::time_point now,
                                                std::chrono::milliseconds cap) {
  auto& entry = entries_[label];
  ++entry.failures;
  const auto delay = module_retry_delay(entry.failures, cap);
  entry.due = now + delay;
  return delay;
}

void ModuleRetries::succeeded(const Label& label) { entries_.erase(label); }

bool ModuleRetries::failing(const Label& label) const { return entries_.contains(label); }

bool ModuleRetries::due(const Label& label, Clock::time_point now) const {
  auto it = entries_.find(label);
  return it != entries_.end() && it->second.due <= now;
}

std::optional<ModuleRetries::Clock::time_point> ModuleRetries::next_due() const {
  std::optional<Clock::time_point> out;
  for (const auto& [label, entry] : entries_) {
    if (!out || entry.due < *out) out = entry.due;
  }
  return out;
}

void ModuleRetries::retain_only(const LabelSet& labels) {
  std::erase_if(entries_, [&labels](const auto& item) { return !labels.contains(item.first); });
}

WorkMap plan_pass_work(WorkMap taken, const LabelSet& labels, bool whole, const ModuleRetries& retries,
                       ModuleRetries::Clock::time_point now) {
  if (whole) {
    taken.clear();
    for (const auto& label : labels) taken.emplace(label, WholeScope{});
  }
  for (const auto& label : labels) {
    if (!retries.failing(label)) continue;
    if (retries.due(label, now)) {
      taken.insert_or_assign(label, WholeScope{});
    } else {
      // This also undoes the whole-pass fill above: a waiting module is skipped even then.
      taken.erase(label);
    }
  }
  return taken;
}

}  // namespace kavro::module_repo
