#include "module_repo/repo_passes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/timer.hpp"
#include "log/logger.hpp"
#include "module_repo/reconcile_target.hpp"
#include "session/service_admission.hpp"

namespace kavro::module_repo {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::string flag(bool b) { return b ? "true" : "false"; }

// What follows a pass: the kind of the next one, after its wait.
boost::asio::awaitable<PassReason> wait_for_next_pass(bool pass_ok, RepoWake& wake) {
  if (wake.has_pending_work()) {
    co_await async::sleep_for(kSettlingDelay);
    co_return PassReason::kEvent;
  }
  if (pass_ok) {
    for (;;) {
      // Armed before the question, so a mark made in between is kept.
      auto waiter = wake.wake().prepare();
      if (wake.has_pending_work()) break;
      co_await waiter.wait();
      if (wake.has_pending_work()) break;
    }
    co_await async::sleep_for(kSettlingDelay);
    co_return PassReason::kEvent;
  }
  auto waiter = wake.wake().prepare();
  auto woken = waiter.wait();
  auto timer = async::sleep_for(kRetryDelay);
  auto first = co_await (std::move(woken) || std::move(timer));
  if (first.index() == 1) co_return PassReason::kRetry;
  co_await async::sleep_for(kSettlingDelay);
  co_return PassReason::kEvent;
}

}  // namespace

std::string_view reason_text(PassReason reason) {
  switch (reason) {
    case PassReason::kStartup: return "startup";
    case PassReason::kEvent: return "event";
    case PassReason::kRetry: return "retry";
  }
  return "event";
}

boost::asio::awaitable<bool> run_repo_pass(PassReason reason, PassLoopState& state, const WatcherContext& context) {
  const auto started = std::chrono::steady_clock::now();
  bool pass_ok = true;
  std::size_t reconciled = 0;

  auto admitted = co_await session::admit_module_services();
  if (!admitted) {
    state.registrations.clear();
    state.previous_targets.clear();
    log::error(kRepoTarget, "MODULE_REPO_SUBTREE_ACQUIRE_FAILED", {{"error", admitted.error().text()}});
    pass_ok = false;
  } else {
    auto& targets = *admitted;
    LabelSet labels;
    for (const auto& target : targets) labels.insert(target.label());
    state.registrations.retain_only(labels);

    WorkMap work = context.repo_wake->take_dirty_scopes(labels, state.previous_targets);
    if (state.startup_pending || state.previous_failed || reason == PassReason::kRetry) {
      work.clear();
      for (const auto& label : labels) work.emplace(label, WholeScope{});
    }
    state.previous_targets = labels;
    log::info(kRepoTarget, "MODULE_REPO_PASS_STARTED",
              {{"selected", std::to_string(labels.size())}, {"targets", std::to_string(work.size())}});

    for (auto& target : targets) {
      const Label label = target.label();
      const bool registered = state.registrations.event_registrations.contains(label);
      if (!work.contains(label) && registered) continue;
      auto done = co_await reconcile_target(label, target, !registered, work, state.registrations, context);
      if (!done) {
        log::error(kRepoTarget, "MODULE_REPO_RECONCILE_FAILED", {{"error", done.error().display()}, {"module", label}});
        pass_ok = false;
        continue;
      }
      ++reconciled;
    }
    if (state.startup_pending && pass_ok) {
      log::info(kRepoTarget, "MODULE_REPO_SUBTREE_RECONCILED", {{"modules", std::to_string(targets.size())}});
      state.startup_pending = false;
    }
    if (reconciled > 0) context.enrichment_wake->notify_one();
  }

  state.previous_failed = !pass_ok;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  log::info(kRepoTarget, "MODULE_REPO_PASS_FINISHED",
            {{"reason", std::string(reason_text(reason))},
             {"elapsed_ms", std::to_string(ms)},
             {"pass_ok", flag(pass_ok)},
             {"reconciled", std::to_string(reconciled)}});
  co_return pass_ok;
}

boost::asio::awaitable<void> run_repo_passes(WatcherContext context) {
  PassLoopState state;
  PassReason reason = PassReason::kStartup;
  for (;;) {
    const bool ok = co_await run_repo_pass(reason, state, context);
    reason = co_await wait_for_next_pass(ok, *context.repo_wake);
  }
}

}  // namespace kavro::module_repo
