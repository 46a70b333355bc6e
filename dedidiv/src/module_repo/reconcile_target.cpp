#include "module_repo/reconcile_target.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "conversion/indexed_promotion.hpp"
#include "log/logger.hpp"
#include "log/repeat_gate.hpp"
#include "module_repo/beside_loop.hpp"
#include "module_repo/live_registration.hpp"
#include "session/service_query.hpp"

namespace kavro::module_repo {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Done = std::expected<void, StepError>;

boost::asio::awaitable<Done> interrupt_stale(session::ServiceSession& session) {
  std::string interrupt(kInterruptStaleConversions);
  auto sent = co_await session::session_query(session, std::move(interrupt));
  if (!sent) co_return std::unexpected(StepError::substrate(std::move(sent.error())));
  co_return Done{};
}

boost::asio::awaitable<Done> promote(session::ServiceSession& session) {
  auto promoted = co_await kavro::conversion::promote_indexed_conversions(session);
  if (!promoted) co_return std::unexpected(StepError::substrate(std::move(promoted.error())));
  co_return Done{};
}

// The path list of the module's scope: nothing (the whole module) for Whole
// or for a module the work map does not name.
PathList scope_paths(const WorkMap& work, const Label& label) {
  auto it = work.find(label);
  if (it == work.end()) return std::nullopt;
  const auto* paths = std::get_if<PathScope>(&it->second);
  if (paths == nullptr) return std::nullopt;
  return std::vector<std::string>(paths->begin(), paths->end());
}

// The full pass of a module, retried after a conflict as any pass is; its
// company closes whichever way it ends, so the passes beside it end too.
boost::asio::awaitable<Done> full_pass(const Label& label, session::AdmittedModule& module,
                                       std::shared_ptr<SidePasses> company, const WatcherContext& context) {
  const PassCompany role{company, false};
  const auto& reconcile = context.slots.reconcile_module;
  const std::function<Step<void>()> attempt = [&]() -> Step<void> { return reconcile(module, std::nullopt, role); };
  auto reconciling = reconcile_with_conflict_retry(label, attempt);
  auto done = co_await std::move(reconciling);
  company->close();
  co_return done;
}

log::RepeatGate& journal_failures() {
  static log::RepeatGate gate(std::chrono::minutes(1));
  return gate;
}

}  // namespace

boost::asio::awaitable<Done> in_service_session(session::AdmittedModule& module,
                                                const std::function<Step<void>(session::ServiceSession&)>& work) {
  auto opened = co_await session::open_dedidiv_service_session(module);
  if (!opened) co_return std::unexpected(StepError::text(opened.error().text()));
  auto done = co_await work(*opened);
  if (!done) co_return done;
  auto finished = session::ensure_work_terminalizable(std::move(*opened));
  if (!finished) co_return std::unexpected(StepError::substrate(std::move(finished.error())));
  co_return Done{};
}

boost::asio::awaitable<Done> reconcile_with_conflict_retry(const Label& label,
                                                           const std::function<Step<void>()>& attempt) {
  for (int i = 0;; ++i) {
    auto done = co_await attempt();
    if (done) co_return done;
    if (i + 1 >= kReconcileAttempts || !done.error().is_transaction_conflict()) co_return done;
    log::warn(kRepoTarget, "MODULE_REPO_CONFLICT_FRESH_CAPTURE",
              {{"module", label}, {"attempt", std::to_string(i + 1)}});
  }
}

boost::asio::awaitable<Done> reconcile_target(const Label& label, session::AdmittedModule& module,
                                              bool needs_new_registration, const WorkMap& work,
                                              Registrations& registrations, const WatcherContext& context) {
  if (!registrations.reconciliation_live.contains(label)) {
    auto requests = std::make_shared<async::Notifier>();
    auto live = register_module_live(context.executor, module, kReconciliationLive, requests);
    if (!live) co_return std::unexpected(std::move(live.error()));
    auto marker = spawn_request_marker(context.executor, label, requests, context.repo_wake);
    registrations.reconciliation_live.emplace(
        label, ReconciliationLive{OwnedTask(std::move(*live)), OwnedTask(std::move(marker))});
  }

  if (!registrations.conversion_live.contains(label)) {
    // Claims an earlier watcher left behind are settled once per process
    // start, before this process's worker may claim anything of the module:
    // a later registration (after an acquisition failure) must not
    // interrupt this process's own work.
    if (!context.stale_cleanup->done(label)) {
      const std::function<Step<void>(session::ServiceSession&)> interrupt = interrupt_stale;
      auto interrupted = co_await in_service_session(module, interrupt);
      if (!interrupted) co_return interrupted;
      context.stale_cleanup->mark_done(label);
    }
    auto live = register_module_live(context.executor, module, kConversionLive, context.conversion_wake);
    if (!live) co_return std::unexpected(std::move(live.error()));
    registrations.conversion_live.emplace(label, OwnedTask(std::move(*live)));
    const std::function<Step<void>(session::ServiceSession&)> promotion = promote;
    auto promoted = co_await in_service_session(module, promotion);
    if (!promoted) co_return promoted;
    context.conversion_wake->notify_one();
  }

  if (!registrations.ai_feature_live.contains(label)) {
    auto live = register_module_live(context.executor, module, kAiFeatureLive, context.enrichment_wake);
    if (!live) co_return std::unexpected(std::move(live.error()));
    registrations.ai_feature_live.emplace(label, OwnedTask(std::move(*live)));
  }

  PathList paths = scope_paths(work, label);

  if (context.slots.register_events) {
    auto existing = registrations.event_registrations.find(label);
    const bool fresh = needs_new_registration || !paths || existing == registrations.event_registrations.end();
    EventRegistration current = fresh ? EventRegistration{} : existing->second;
    EventRegistrationRequest request{label, module, context.repo_wake, paths, std::move(current)};
    auto registering = context.slots.register_events(std::move(request));
    auto registered = co_await std::move(registering);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    registrations.event_registrations.insert_or_assign(label, std::move(*registered));
    // A new registration may have missed changes: the module is reconciled whole.
    if (fresh) paths.reset();
  }

  // What an earlier run heard and did not land is taken first. Without its
  // journal the module goes on; the next pass opens it again.
  if (context.slots.open_heard_journal && !context.heard->has_journal(label)) {
    auto opening = context.slots.open_heard_journal(module);
    auto opened = co_await std::move(opening);
    if (opened) {
      context.heard->adopt(label, std::move(*opened));
    } else if (journal_failures().due(label)) {
      log::warn(kRepoTarget, "MODULE_REPO_HEARD_JOURNAL_FAILED: the paths heard before a stop are kept in memory only",
                {{"module", label}, {"error", opened.error().display()}});
    }
  }

  if (!context.slots.reconcile_module) co_return Done{};
  const auto& reconcile = context.slots.reconcile_module;
  if (paths) {
    const PassCompany alone;
    const std::function<Step<void>()> attempt = [&]() -> Step<void> { return reconcile(module, paths, alone); };
    co_return co_await reconcile_with_conflict_retry(label, attempt);
  }
  // A full pass, with what the module's watches hear meanwhile landed beside it.
  auto company = std::make_shared<SidePasses>();
  auto full = full_pass(label, module, company, context);
  auto side = run_beside(label, module, registrations, company, context);
  auto done = co_await (std::move(full) && std::move(side));
  if (!done) co_return done;
  // What the passes beside it wrote, and what they could not take, is looked
  // at once more by the next pass: the full pass's watches may have been
  // new when some of it changed.
  auto& held = context.heard->held(label);
  auto again = company->claims().list();
  again.insert(again.end(), held.begin(), held.end());
  held.clear();
  context.repo_wake->mark_paths_dirty(label, again);
  co_return Done{};
}

}  // namespace kavro::module_repo
