/*
 * Gathers marks for changed modules under one mutex and hands them to the reconciliation loop in a
 * single swap. Each marker changes `dirty_` or the full-pass flag before it notifies, so a loop
 * that arms its waiter and then asks has_pending_work misses no mark. take_dirty_scopes empties
 * both, so what it neither returns nor copies to `heard` is gone.
 */
#include "module_repo/repo_wake.hpp"

#include <algorithm>

namespace kavro::module_repo {
namespace {

// Takes its arguments by value: the coroutine frame then owns them for as long as it is suspended.
boost::asio::awaitable<void> request_marker(Label label, std::shared_ptr<async::Notifier> requests,
                                            std::shared_ptr<RepoWake> wake) {
  for (;;) {
    co_await requests->notified();
    wake->mark_requested(label);
  }
}

// A full pass unless every previous target is still one and one is new.
bool full_mode(const LabelSet& targets, const LabelSet& previous) {
  // Previous {a, b} with targets {a, b, c} gives false; {a, b} again, or {a, c}, gives true.
  if (previous.empty()) return true;
  const bool kept = std::includes(targets.begin(), targets.end(), previous.begin(), previous.end());
  return !kept || previous.size() == targets.size();
}

}  // namespace

void RepoWake::mark_requested(const Label& label) {
  {
    std::lock_guard lock(mutex_);
    dirty_.try_emplace(label);
  }
  wake_.notify_one();
}

void RepoWake::mark_paths_dirty(const Label& label, const std::optional<std::vector<std::string>>& paths) {
  if (paths && paths->empty()) return;
  std::lock_guard lock(mutex_);
  auto& entry = dirty_[label];
  if (paths) {
    // One number serves the whole list: after mark 1 names a and b, and mark 2 names b, the order
    // holds a at 1 and b at 2.
    const auto mark = ++marks_;
    for (const auto& path : *paths) {
      entry.paths.insert(path);
      entry.order.insert_or_assign(path, mark);
    }
  } else {
    entry.repair = true;
  }
  wake_.notify_one();
}

void RepoWake::request_full_pass() {
  // Set before the notification, so the woken loop always sees it.
  full_pass_.exchange(true);
  wake_.notify_one();
}

bool RepoWake::has_pending_work() {
  if (full_pass_.load()) return true;
  std::lock_guard lock(mutex_);
  return !dirty_.empty();
}

WorkMap RepoWake::take_dirty_scopes(const LabelSet& targets, const LabelSet& previous_targets,
                                    std::map<Label, HeardOrder>* heard) {
  // Cleared even when full_mode then declines the full pass; a request made after this line stays
  // for the next take.
  const bool requested = full_pass_.exchange(false);
  std::map<Label, DirtyEntry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(dirty_);
  }
  // Done before the early return below, so a full pass reports its paths too.
  if (heard != nullptr) {
    for (const auto& [label, entry] : taken) {
      if (targets.contains(label) && !entry.order.empty())
        (*heard)[label].insert(entry.order.begin(), entry.order.end());
    }
  }
  WorkMap out;
  if (requested && full_mode(targets, previous_targets)) {
    for (const auto& label : targets) out.emplace(label, WholeScope{});
    return out;
  }
  for (auto& [label, entry] : taken) {
    if (!targets.contains(label)) continue;
    if (entry.repair) {
      out.emplace(label, WholeScope{});
    } else {
      // A plain request yields an empty PathScope, which still counts as work for the label.
      out.emplace(label, std::move(entry.paths));
    }
  }
  return out;
}

std::optional<HeardOrder> RepoWake::take_paths(const Label& label) {
  std::lock_guard lock(mutex_);
  auto it = dirty_.find(label);
  if (it == dirty_.end() || it->second.repair || it->second.paths.empty()) return std::nullopt;
  auto order = std::move(it->second.order);
  dirty_.erase(it);
  return order;
}

PathScope RepoWake::paths_of(const Label& label) {
  std::lock_guard lock(mutex_);
  const auto it = dirty_.find(label);
  return it == dirty_.end() ? PathScope{} : it->second.paths;
}

async::Task<void> spawn_request_marker(const boost::asio::any_io_executor& ex, Label label,
                                       std::shared_ptr<async::Notifier> requests, std::shared_ptr<RepoWake> wake) {
  return async::spawn(ex, request_marker(std::move(label), std::move(requests), std::move(wake)));
}

}  // namespace kavro::module_repo
