#pragma once
// The live queries that tell the watcher about a module's work: reconciliation
// requests, pending conversions and changed AI feature bindings, each kept
// registered over the module database's websocket by its own task.

#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "async/notifier.hpp"
#include "async/task.hpp"
#include "config/env_config.hpp"
#include "module_repo/step_error.hpp"
#include "session/service_session.hpp"

namespace kavro::module_repo {

struct LiveRegistration {
  std::string_view name;   // registration name, also the log label
  std::string_view query;  // selects only record ids: a notification carries nothing read
};

inline constexpr LiveRegistration kRegistryLive{"required-watcher-registry",
                                                "LIVE SELECT id, enabled FROM module WHERE enabled = true;"};
inline constexpr LiveRegistration kReconciliationLive{"required-watcher-reconciliation",
                                                      "LIVE SELECT VALUE id FROM repo_reconciliation_request;"};
inline constexpr LiveRegistration kConversionLive{
    "required-watcher-conversion", "LIVE SELECT VALUE id FROM conversion_request WHERE state = 'pending';"};
inline constexpr LiveRegistration kAiFeatureLive{"required-watcher-ai-features",
                                                 "LIVE SELECT VALUE id FROM ai_feature_use;"};

// Notifications this close together give one wake-up.
inline constexpr std::chrono::milliseconds kLiveInterval{50};

// Starts the live query in `ns`/`database` with the configured credentials;
// `wake` is signalled on each notification and each time the query is armed
// again after a reconnection.
[[nodiscard]] async::Task<void> spawn_live(const boost::asio::any_io_executor& ex, const config::EnvConfig& config,
                                           std::string_view ns, std::string_view database,
                                           const LiveRegistration& registration, std::shared_ptr<async::Notifier> wake);

// The configuration loaded afresh, then spawn_live in the module's database.
// The loader's error (its "config: " text).
[[nodiscard]] std::expected<async::Task<void>, StepError> register_module_live(const boost::asio::any_io_executor& ex,
                                                                               const session::AdmittedModule& module,
                                                                               const LiveRegistration& registration,
                                                                               std::shared_ptr<async::Notifier> wake);

}  // namespace kavro::module_repo
