/*
 * Lists a module's installed packs under the pack action lock, waiting up to kPackLockWait for it,
 * and drops records without an id.
 */
#include "module_web_app/pack_snapshot.hpp"

#include <utility>

#include "pack/installed_packs.hpp"

namespace kavro::module_web_app {

std::expected<std::vector<pack::InstallRecord>, std::string> installed_packs_snapshot(
    const std::filesystem::path& module_root) {
  auto lock = acquire_pack_action_lock(module_root, kPackLockWait);
  if (!lock) return std::unexpected(std::move(lock.error().text));
  auto listed = pack::list_installed_packs(module_root, true);
  // The list is already in memory, so other pack actions need not wait for the filtering.
  lock->release();
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<pack::InstallRecord> kept;
  for (auto& record : *listed) {
    if (!record.id.empty()) kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace kavro::module_web_app
