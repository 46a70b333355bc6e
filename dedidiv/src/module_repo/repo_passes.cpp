#include "module_repo/repo_passes.hpp"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/timer.hpp"
#include "log/logger.hpp"
#include "log/repeat_gate.hpp"
#include "module_repo/reconcile_target.hpp"
#include "session/service_admission.hpp"

namespace kavro::module_repo {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::string flag(bool b) { return b ? "true" : "false"; }

log::RepeatGate& passing_failures() {
  static log::RepeatGate gate(std::chrono::minutes(1));
  return gate;
}

// A failed pass, by its kind. One that lost a race with a person's or
// another writer's change, or met a cause that passes (the database away,
// a full disk), is no fault of the watcher's: a warning, once a minute for
// the same module and cause, and it is tried again within seconds. Any
// other failure is an error, tried again about once a minute.
void note_failed_pass(const StepError& error, const Label& label, PassLoopState& state,
                      ModuleRetries::Clock::time_point now) {
  const auto kind = error.kind();
  const auto wait = state.retries.failed(label, now, kind == StepKind::kFault ? kModuleRetryCap : kPassingRetryCap);
  const auto text = error.display();
  // A cause that passes says how much is left of it each time (the space
  // there is): one line a minute for the kind, not for each wording.
  const auto key = kind == StepKind::kPasses ? label + " passes" : label + " " + text;
  if (kind == StepKind::kFault || passing_failures().due(key)) {
    log::event(kind == StepKind::kFault ? log::Level::kError : log::Level::kWarn, kRepoTarget,
               "MODULE_REPO_RECONCILE_FAILED",
               {{"error", text}, {"module", label}, {"retry_ms", std::to_string(wait.count())}});
  }
}

// What follows a pass: the kind of the next one, after its wait. Marked
// work starts one soon; otherwise the pass waits for a wake-up, or until
// `retry_at` (a failed admission or a failing module's next try).
boost::asio::awaitable<PassReason> wait_for_next_pass(std::optional<std::chrono::steady_clock::time_point> retry_at,
                                                      RepoWake& wake) {
  if (wake.has_pending_work()) {
    co_await async::sleep_for(kSettlingDelay);
    co_return PassReason::kEvent;
  }
  for (;;) {
    // Armed before the question, so a mark made in between is kept.
    auto waiter = wake.wake().prepare();
    if (wake.has_pending_work()) break;
    if (!retry_at) {
      co_await waiter.wait();
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (*retry_at <= now) co_return PassReason::kRetry;
      auto woken = waiter.wait();
      auto timer = async::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(*retry_at - now));
      auto first = co_await (std::move(woken) || std::move(timer));
      if (first.index() == 1) co_return PassReason::kRetry;
    }
    if (wake.has_pending_work()) break;
  }
  co_await async::sleep_for(kSettlingDelay);
  co_return PassReason::kEvent;
}

}  // namespace

std::string_view reason_text(PassReason reason) {
  switch (reason) {
    case PassReason::kStartup:
      return "startup";
    case PassReason::kEvent:
      return "event";
    case PassReason::kRetry:
      return "retry";
  }
  return "event";
}

boost::asio::awaitable<bool> run_repo_pass(PassReason reason, PassLoopState& state, const WatcherContext& context) {
  const auto started = std::chrono::steady_clock::now();
  bool pass_ok = true;
  std::size_t reconciled = 0;

  auto admitted = co_await context.admit();
  if (!admitted) {
    // The watches stay: what they hear while the modules cannot be admitted
    // (the database away) is marked for the next pass.
    state.registrations.clear_live();
    state.previous_targets.clear();
    log::error(kRepoTarget, "MODULE_REPO_SUBTREE_ACQUIRE_FAILED", {{"error", admitted.error().text()}});
    pass_ok = false;
  } else {
    auto& targets = admitted->admitted;
    LabelSet labels;
    for (const auto& target : targets) labels.insert(target.label());
    // A module refused this time keeps its watches and its schedule.
    LabelSet known = labels;
    for (const auto& refused : admitted->refused) known.insert(refused.label);
    state.registrations.retain_only(known);
    state.retries.retain_only(known);
    context.heard->retain_only(known);

    const auto now = state.now();
    // A refused module fails alone, as a failed reconciliation does: it waits
    // on its own schedule while the others go on. Refused again before its
    // wait is over, it was not due a try, so its wait stays as it is.
    for (const auto& refused : admitted->refused) {
      if (state.retries.failing(refused.label) && !state.retries.due(refused.label, now)) continue;
      const auto passes = StepError::text(refused.error.text()).kind() == StepKind::kPasses;
      const auto wait = state.retries.failed(refused.label, now, passes ? kPassingRetryCap : kModuleRetryCap);
      log::error(
          kRepoTarget, "MODULE_REPO_ADMISSION_FAILED",
          {{"error", refused.error.text()}, {"module", refused.label}, {"retry_ms", std::to_string(wait.count())}});
      pass_ok = false;
    }
    // Every path heard is held until a pass lands it, whatever this pass
    // makes of it: a module reconciled whole takes them beside its full
    // pass, one that waits for its retry keeps them for it.
    std::map<Label, HeardOrder> heard;
    WorkMap work = plan_pass_work(context.repo_wake->take_dirty_scopes(labels, state.previous_targets, &heard), labels,
                                  state.startup_pending || state.previous_failed, state.retries, now);
    for (auto& [label, paths] : heard) context.heard->hear(label, paths);
    const auto any = [](const std::string&) { return true; };
    for (auto& [label, scope] : work) {
      if (auto* paths = std::get_if<PathScope>(&scope)) {
        const auto newest = context.heard->newest(label, kPathsPerPass, any);
        *paths = PathScope(newest.begin(), newest.end());
      }
    }
    state.previous_targets = labels;
    state.startup_pending = false;
    log::info(kRepoTarget, "MODULE_REPO_PASS_STARTED",
              {{"selected", std::to_string(labels.size())}, {"targets", std::to_string(work.size())}});

    for (auto& target : targets) {
      const Label label = target.label();
      // A failing module waits for its turn; its watches stay until then.
      if (state.retries.failing(label) && !work.contains(label)) continue;
      const bool registered = state.registrations.event_registrations.contains(label);
      if (!work.contains(label) && registered) continue;
      const auto scope = work.find(label);
      const bool by_paths = scope != work.end() && std::holds_alternative<PathScope>(scope->second) && registered;
      // Kept before a long pass, so a stop in the middle loses nothing held.
      if (!by_paths) co_await context.heard->sync(label);
      auto done = co_await reconcile_target(label, target, !registered, work, state.registrations, context);
      if (!done) {
        note_failed_pass(done.error(), label, state, now);
        pass_ok = false;
        co_await context.heard->sync(label);
        continue;
      }
      if (by_paths) {
        auto& held = context.heard->held(label);
        for (const auto& path : std::get<PathScope>(scope->second)) held.erase(path);
        // What this pass left for the next one.
        if (!held.empty()) context.repo_wake->mark_requested(label);
      }
      co_await context.heard->sync(label);
      state.retries.succeeded(label);
      ++reconciled;
    }
    if (state.subtree_pending && state.retries.empty()) {
      log::info(kRepoTarget, "MODULE_REPO_SUBTREE_RECONCILED", {{"modules", std::to_string(targets.size())}});
      state.subtree_pending = false;
    }
    if (reconciled > 0) context.enrichment_wake->notify_one();
  }

  state.previous_failed = !admitted;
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
    static_cast<void>(co_await run_repo_pass(reason, state, context));
    auto retry_at = state.retries.next_due();
    if (state.previous_failed) retry_at = std::chrono::steady_clock::now() + kRetryDelay;
    // The schedule is kept on the state's clock; the wait is on the real one.
    if (retry_at && !state.previous_failed) retry_at = std::chrono::steady_clock::now() + (*retry_at - state.now());
    reason = co_await wait_for_next_pass(retry_at, *context.repo_wake);
  }
}

}  // namespace kavro::module_repo
