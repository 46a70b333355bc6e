// kavro_dedidiv: the daemon takes no arguments; its settings come from the
// environment and the environment file.

#include "module_events/event_registration.hpp"
#include "module_repo/conversion/conversion_worker.hpp"
#include "module_repo/enrich_repo_step.hpp"
#include "module_repo/heard_paths.hpp"
#include "module_repo/reconcile_module_repo.hpp"
#include "proc/broken_pipes.hpp"
#include "watcher/watcher_main.hpp"

// Every slot is filled before run_watcher takes them by move, so nothing can be set on them
// afterwards. The process exits with whatever run_watcher returns.
int main() {
  kavro::proc::ignore_broken_pipes();
  kavro::module_repo::WorkSlots slots;
  slots.open_heard_journal = kavro::module_repo::open_heard_journal;
  slots.register_events = kavro::module_events::register_module_events;
  // Adapts the slot's three arguments to reconcile_module_repo, which takes the company inside an
  // observer. Each call builds its own observer, so overlapping passes share none, and only its
  // company is set here.
  slots.reconcile_module = [](kavro::session::AdmittedModule& module, const kavro::module_repo::PathList& paths,
                              const kavro::module_repo::PassCompany& company) {
    kavro::module_repo::ReconcileObserver observer;
    observer.company = company;
    return kavro::module_repo::reconcile_module_repo(module, paths, std::move(observer));
  };
  slots.conversion_worker = kavro::module_repo::conversion::process_conversion_request;
  slots.enrichment_step = kavro::module_repo::enrich_repo_step;
  return kavro::watcher::run_watcher(std::move(slots));
}
