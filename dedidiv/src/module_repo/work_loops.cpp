/*
 * Drives two endless loops that sleep on a wake signal, admit the modules afresh and then work
 * them. A conversion round visits each module once and reports whether to go again, in which case
 * the loop wakes itself. An enrichment sweep rotates through the modules instead, judging progress
 * by the cursors kept in the sweep.
 */
#include "module_repo/work_loops.hpp"

#include "conversion/indexed_promotion.hpp"
#include "log/logger.hpp"
#include "session/service_admission.hpp"

namespace kavro::module_repo {

boost::asio::awaitable<bool> run_conversion_round(std::vector<session::AdmittedModule>& modules,
                                                  const WatcherContext& context) {
  bool again = false;
  for (auto& module : modules) {
    std::optional<StepError> worker_failed;
    // An empty slot or unsettled stale work skips the worker alone; the promotion below still
    // runs.
    if (context.slots.conversion_worker && context.stale_cleanup->done(module.label())) {
      auto worked = co_await context.slots.conversion_worker(module);
      if (!worked) worker_failed = std::move(worked.error());
    }
    // Promotion runs whatever the worker did; its failures only skip the finish.
    auto opened = co_await session::open_dedidiv_service_session(module);
    if (opened) {
      auto promoted = co_await kavro::conversion::promote_indexed_conversions(*opened);
      if (promoted) {
        auto finished = session::ensure_work_terminalizable(std::move(*opened));
        (void)finished;
        // One module with work left is enough for another round. A module whose worker failed does
        // not ask for one, so a lasting failure does not make the loop spin.
        if (*promoted && !worker_failed) again = true;
      }
    }
    if (worker_failed) log::warn(kConversionTarget, "MODULE_CONVERSION_FAILED", {{"module", module.label()}});
  }
  co_return again;
}

boost::asio::awaitable<void> conversion_loop(WatcherContext context) {
  for (;;) {
    co_await context.conversion_wake->notified();
    auto admitted = co_await context.admit();
    // The wake is spent: after a failed admission nothing runs until the next one.
    if (!admitted) continue;
    const bool again = co_await run_conversion_round(admitted->admitted, context);
    if (again) context.conversion_wake->notify_one();
  }
}

boost::asio::awaitable<void> run_enrichment_sweep(std::vector<session::AdmittedModule>& modules,
                                                  const WatcherContext& context) {
  const std::size_t n = modules.size();
  EnrichmentSweep sweep;
  // With no modules the loop is not entered, so the remainders by `n` never divide by zero.
  while (sweep.visited.size() < n) {
    std::size_t i = sweep.cursor % n;
    // Ends because fewer than `n` indexes are visited, so a free one exists. With three modules, 1
    // visited and the cursor at 1, it settles on 2.
    while (sweep.visited.contains(i)) {
      sweep.cursor = (i + 1) % n;
      i = sweep.cursor;
    }
    // Advanced before the work, so the next turn goes to another module however this one ends.
    sweep.cursor = (i + 1) % n;
    auto& module = modules[i];
    auto embedded = co_await context.slots.enrichment_step(module, sweep, EnrichmentKind::kEmbedding);
    std::expected<void, StepError> summarised = embedded;
    // A failed embedding step skips the summary, and its error is the one reported below.
    if (embedded) summarised = co_await context.slots.enrichment_step(module, sweep, EnrichmentKind::kSummary);
    if (!summarised) {
      log::warn(kRepoTarget, "MODULE_REPO_ENRICH_FAILED", {{"error", summarised.error().display()}});
      sweep.visited.insert(i);
      continue;
    }
    const Label label = module.label();
    auto cursor_of = [&label](const std::map<Label, std::string>& cursors) {
      auto it = cursors.find(label);
      return it == cursors.end() ? std::string() : it->second;
    };
    // A missing cursor reads as empty, like a finished one. The pair is remembered together with
    // the module's index, so equal cursors of two modules are not mistaken for a repeat.
    const std::string embedding = cursor_of(sweep.embedding_cursor);
    const std::string summary = cursor_of(sweep.summary_cursor);
    if (embedding.empty() && summary.empty()) {
      sweep.visited.insert(i);
      continue;
    }
    // Cursors that come back to a pair seen before have gone round every row.
    if (!sweep.seen_progress.emplace(i, embedding + "|" + summary).second) sweep.visited.insert(i);
  }
}

boost::asio::awaitable<void> enrichment_loop(WatcherContext context) {
  for (;;) {
    co_await context.enrichment_wake->notified();
    auto admitted = co_await context.admit();
    if (!admitted) {
      log::warn(kRepoTarget, "MODULE_REPO_ENRICH_FAILED", {{"error", admitted.error().text()}});
      continue;
    }
    co_await run_enrichment_sweep(admitted->admitted, context);
  }
}

}  // namespace kavro::module_repo
