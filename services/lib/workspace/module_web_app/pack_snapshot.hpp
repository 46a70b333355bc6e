#pragma once
// The snapshot of installed packs a Web App build takes under the module's
// pack action lock: the list is read while no pack action rewrites it, and
// the lock is let go before the build goes on.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "module_web_app/pack_action_lock.hpp"
#include "pack/install_record.hpp"

namespace kavro::module_web_app {

// Every installed pack with a non-empty id, in listing order, read under the
// lock (waited for at most kPackLockWait). Blocks the calling thread.
[[nodiscard]] std::expected<std::vector<pack::InstallRecord>, std::string> installed_packs_snapshot(
    const std::filesystem::path& module_root);

}  // namespace kavro::module_web_app
