#include "module_repo/beside_loop.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/timer.hpp"
#include "log/logger.hpp"
#include "log/repeat_gate.hpp"
#include "module_repo/module_retries.hpp"
#include "module_repo/reconcile_target.hpp"
#include "module_repo/repo_passes.hpp"

namespace kavro::module_repo {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Done = std::expected<void, StepError>;

log::RepeatGate& beside_failures() {
  static log::RepeatGate gate(std::chrono::minutes(1));
  return gate;
}

bool over(const SidePasses& company) { return company.closed() || company.beside_refused(); }

// The paths a pass landed, as its log line names them: the first few, and
// how many more.
std::string shown_paths(const std::vector<std::string>& paths) {
  constexpr std::size_t kShown = 32;
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < kShown; ++i) {
    if (i > 0) out += ',';
    out += paths[i];
  }
  if (paths.size() > kShown) out += fmt::format(",(and {} more)", paths.size() - kShown);
  return out;
}

// The held paths a pass beside the full pass may take now, at most `limit`,
// the ones heard last first: none the full pass reserved, and none a pass
// beside it found too large (`left`), which the full pass brings.
std::vector<std::string> ready_paths(const Label& label, const WatcherContext& context, SidePasses& company,
                                     const PathScope& left, std::size_t limit) {
  return context.heard->newest(label, limit, [&](const std::string& path) {
    return !left.contains(path) && !company.reservations().meets(path);
  });
}

void take_marks(const Label& label, const WatcherContext& context) {
  if (auto taken = context.repo_wake->take_paths(label)) context.heard->hear(label, *taken);
}

// `wait`, cut short when the company closes.
boost::asio::awaitable<void> pause(std::chrono::milliseconds wait, SidePasses& company) {
  auto changed = company.changed().prepare();
  if (over(company)) co_return;
  auto timer = async::sleep_for(wait);
  auto woken = changed.wait();
  co_await (std::move(timer) || std::move(woken));
}

// One pass beside the full pass: the watches below its paths refreshed,
// then the paths reconciled.
Step<void> beside_pass(const Label& label, session::AdmittedModule& module, Registrations& registrations,
                       PathList paths, std::shared_ptr<SidePasses> company, const WatcherContext& context) {
  auto existing = registrations.event_registrations.find(label);
  if (context.slots.register_events && existing != registrations.event_registrations.end()) {
    EventRegistrationRequest request{label, module, context.repo_wake, paths, existing->second};
    auto registering = context.slots.register_events(std::move(request));
    auto registered = co_await std::move(registering);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    registrations.event_registrations.insert_or_assign(label, std::move(*registered));
  }
  const PassCompany role{std::move(company), true};
  const auto& reconcile = context.slots.reconcile_module;
  const std::function<Step<void>()> attempt = [&]() -> Step<void> { return reconcile(module, paths, role); };
  auto reconciling = reconcile_with_conflict_retry(label, attempt);
  co_return co_await std::move(reconciling);
}

}  // namespace

boost::asio::awaitable<void> run_beside(const Label& label, session::AdmittedModule& module,
                                        Registrations& registrations, std::shared_ptr<SidePasses> company,
                                        const WatcherContext& context) {
  int failures = 0;
  // Paths whose capture alone held more than a pass beside the full pass
  // takes, and how many paths the next pass takes: fewer after a pass whose
  // paths were too many files only together.
  PathScope left;
  std::size_t limit = kBesidePathsPerPass;
  for (;;) {
    for (;;) {
      // Armed before the questions, so a mark or a release in between is kept.
      auto woken = context.repo_wake->wake().prepare();
      auto changed = company->changed().prepare();
      if (over(*company)) co_return;
      take_marks(label, context);
      if (!ready_paths(label, context, *company, left, 1).empty()) break;
      auto marked = woken.wait();
      auto released = changed.wait();
      co_await (std::move(marked) || std::move(released));
    }
    // A burst of changes lands as one pass; a failure earns its wait.
    const auto settle = failures == 0 ? kSettlingDelay : module_retry_delay(failures, kPassingRetryCap);
    auto pausing = pause(settle, *company);
    co_await std::move(pausing);
    std::vector<std::string> paths;
    std::optional<Done> done;
    {
      auto waiting = company->beside_turn();
      auto turn = co_await std::move(waiting);
      if (over(*company)) co_return;
      take_marks(label, context);
      paths = ready_paths(label, context, *company, left, limit);
      if (paths.empty()) continue;
      auto passing = beside_pass(label, module, registrations, paths, company, context);
      done = co_await std::move(passing);
    }
    if (*done) {
      if (company->beside_refused()) co_return;
      if (auto oversized = company->take_oversized()) {
        left.insert(oversized->begin(), oversized->end());
        // Too many files only together: half as many paths next time, and a
        // path alone is the full pass's whatever its files lie under.
        if (oversized->empty() && paths.size() == 1) left.insert(paths.front());
        if (oversized->empty()) limit = std::max<std::size_t>(1, paths.size() / 2);
        log::info(kRepoTarget, "MODULE_REPO_BESIDE_LEFT_TO_FULL_PASS",
                  {{"module", label}, {"paths", std::to_string(paths.size())}, {"left", std::to_string(left.size())}});
        continue;
      }
      limit = kBesidePathsPerPass;
      auto& held = context.heard->held(label);
      for (const auto& path : paths) held.erase(path);
      failures = 0;
      log::info(kRepoTarget, "MODULE_REPO_BESIDE_LANDED",
                {{"module", label}, {"paths", std::to_string(paths.size())}, {"landed", shown_paths(paths)}});
      co_await context.heard->sync(label);
      continue;
    }
    ++failures;
    const auto wait = module_retry_delay(failures, kPassingRetryCap);
    // Each failure and its wait, in the debug log; the warning below comes
    // once a minute.
    log::debug(kRepoTarget, "MODULE_REPO_BESIDE_RETRY",
               {{"error", done->error().display()},
                {"module", label},
                {"failures", std::to_string(failures)},
                {"retry_ms", std::to_string(wait.count())}});
    if (beside_failures().due(label)) {
      log::warn(kRepoTarget, "MODULE_REPO_BESIDE_FAILED: the full pass brings these changes if no later try does",
                {{"error", done->error().display()}, {"module", label}, {"retry_ms", std::to_string(wait.count())}});
    }
  }
}

}  // namespace kavro::module_repo
