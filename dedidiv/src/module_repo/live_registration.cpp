/*
 * Turns a live query registration into a running task that signals a shared notifier. The
 * module-level function loads the configuration, takes the namespace and database from the
 * admitted module and hands over to the lower-level one, which packs the query, the interval and
 * the notifier into a subscription. Ownership of the notifier reference moves along that path into
 * the subscription.
 */
#include "module_repo/live_registration.hpp"

#include "config/config_loader.hpp"
#include "db/connection.hpp"
#include "live/live_waker.hpp"

namespace kavro::module_repo {

async::Task<void> spawn_live(const boost::asio::any_io_executor& ex, const config::EnvConfig& config,
                             std::string_view ns, std::string_view database, const LiveRegistration& registration,
                             std::shared_ptr<async::Notifier> wake) {
  // Every arm after the first wakes the loop once: what was written while
  // the connection was down (a database restart) is never notified.
  live::LiveSubscription subscription{std::string(registration.query), kLiveInterval, registration.name,
                                      std::move(wake), true};
  return live::live_task_spawn(ex, db::with_namespace_database(config, ns, database), registration.name,
                               std::move(subscription), false);
}

std::expected<async::Task<void>, StepError> register_module_live(const boost::asio::any_io_executor& ex,
                                                                 const session::AdmittedModule& module,
                                                                 const LiveRegistration& registration,
                                                                 std::shared_ptr<async::Notifier> wake) {
  auto config = config::load_config();
  // A configuration that does not load ends the call here, before a task exists, so the caller
  // gets either a started task or an error.
  if (!config) return std::unexpected(StepError::text(config.error().text()));
  // The text of the module reference is the namespace and the stage is the database.
  return spawn_live(ex, *config, module.ref.module.text(), module.stage, registration, std::move(wake));
}

}  // namespace kavro::module_repo
