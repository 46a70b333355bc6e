#pragma once
// AppServerState: what the app server of the serve modes shares among its
// requests. Built once by the starting mode and never replaced; only the
// caches change while serving, each behind its own lock.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/keyed_lock.hpp"
#include "config/env_config.hpp"
#include "serve/file_cache.hpp"

namespace kavro::db {
struct DbClient;
}

namespace kavro::serve {

// The module that serve-export serves: its id, incarnation and key under the
// root in the registry.
struct ExportBinding {
  std::string module_id;
  std::string incarnation;
  std::string key;
};

struct ModuleIdentity {
  std::string module_id;
  std::string incarnation;
};

// The settings every request reads.
struct ServingConfig {
  std::string surreal_public_url;
  std::string mcp_upstream_url;
  std::string mcp_public_url;
  std::string oauth_issuer;
  std::string oauth_client_id;
  config::EnvConfig env;
  std::filesystem::path child_generations_dir;
  // Each module's app on an origin of its own (a pattern with "{module}",
  // see config/module_app_origin.hpp), the root's app on root_app_origin;
  // empty: every app on the one origin the server is reached at.
  std::string module_app_origin_pattern;
  std::string root_app_origin;
};

// Filled at most once; read without a lock once filled. Fillers serialise
// on lock_for_fill() (a coroutine lock: the fill awaits the database) and
// look again before filling, so a failed fill leaves the cell empty for the
// next request to try.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  explicit OnceCell(T value) : value_(std::move(value)), filled_(true) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  [[nodiscard]] const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  [[nodiscard]] boost::asio::awaitable<async::KeyedLock::Guard> lock_for_fill() { return fill_lock_.lock("fill"); }
  // Call with lock_for_fill() held and the cell still empty, or before the
  // cell is shared.
  void fill(T value) {
    value_.emplace(std::move(value));
    filled_.store(true, std::memory_order_release);
  }

 private:
  async::KeyedLock fill_lock_;
  std::optional<T> value_;
  std::atomic<bool> filled_{false};
};

struct ProvisionedModules {
  std::mutex lock;
  std::unordered_set<std::string> ids;
};

struct AppServerState {
  std::filesystem::path generation_dir;
  std::string config_script;
  ServingConfig serving;
  std::optional<ExportBinding> export_binding;
  ProvisionedModules provisioned_modules;
  OnceCell<std::shared_ptr<const db::DbClient>> system_client;
  OnceCell<ModuleIdentity> root_identity;
  WebAppFileCache files;
};

}  // namespace kavro::serve
