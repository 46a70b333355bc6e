#pragma once
// A root registry and one module with its DEDIDIV service principal on the
// shared database front, the way placement leaves them:
//
//   root/<stage>   (registry): module:root ── module:alpha (key "alpha")
//   alpha/<stage>  (module):   module_service:dedidiv for alpha's lifetime
//
// Each world has a stage of its own and a module root below the test base.

#include <map>
#include <memory>
#include <string>

#include "config/env_config.hpp"
#include "db_front.hpp"
#include "temp_dir.hpp"

namespace kavro::test {

struct WatcherWorld {
  std::string stage;
  TestDatabase registry;  // ns "root"
  TestDatabase module;    // ns "alpha"
  std::unique_ptr<TempDir> module_root;
  std::string incarnation;  // alpha's

  // The configuration the watcher loads, aimed at this world.
  [[nodiscard]] config::EnvConfig config() const;
  // The watcher's environment (no environment file), plus `extra`.
  [[nodiscard]] std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& extra = {}) const;

  // Removes and places the principal again (its fields are read-only).
  void place_principal(bool enabled) const;
  void remove_principal() const;
};

// Loads the kernel into both databases and seeds them.
std::unique_ptr<WatcherWorld> make_watcher_world(const std::string& stage);

}  // namespace kavro::test
