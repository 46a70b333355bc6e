#pragma once
// What every loop of the watcher shares: the runtime's executor, the wake
// state of the reconciliation loop and the paths it holds, the wake signals
// of the conversion and enrichment loops, and the work slots.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/any_io_executor.hpp>

#include "async/notifier.hpp"
#include "module_repo/heard_paths.hpp"
#include "module_repo/repo_wake.hpp"
#include "module_repo/work_slots.hpp"
#include "session/service_admission.hpp"

namespace kavro::module_repo {

// Log targets of the watcher.
inline constexpr std::string_view kRepoTarget = "kavro_dedidiv::module_repo";
inline constexpr std::string_view kConversionTarget = "kavro_dedidiv::module_repo::conversion";

// The modules whose conversion work left active by an earlier watcher has been
// settled in this process. Until then the conversion worker leaves the module
// alone, so the clean-up can never catch this process's own claims.
class StaleWorkCleanup {
 public:
  [[nodiscard]] bool done(const Label& label) const {
    std::lock_guard lock(mutex_);
    return done_.contains(label);
  }
  void mark_done(const Label& label) {
    std::lock_guard lock(mutex_);
    done_.insert(label);
  }

 private:
  mutable std::mutex mutex_;
  std::set<Label> done_;
};

struct WatcherContext {
  boost::asio::any_io_executor executor;
  std::shared_ptr<RepoWake> repo_wake = std::make_shared<RepoWake>();
  std::shared_ptr<HeardPaths> heard = std::make_shared<HeardPaths>();
  std::shared_ptr<async::Notifier> enrichment_wake = std::make_shared<async::Notifier>();
  std::shared_ptr<async::Notifier> conversion_wake = std::make_shared<async::Notifier>();
  std::shared_ptr<StaleWorkCleanup> stale_cleanup = std::make_shared<StaleWorkCleanup>();
  WorkSlots slots;
  // The admission of the subtree's modules at the start of each unit of work.
  std::function<boost::asio::awaitable<std::expected<session::ServiceAdmissions, session::ModuleServiceError>>()>
      admit = session::admit_each_module_service;
};

}  // namespace kavro::module_repo
