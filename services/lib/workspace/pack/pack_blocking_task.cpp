/*
 * Brings a task's archive limits into their allowed range, so that 0 becomes 1, and empties the
 * git credential slot.
 */
#include "pack/pack_blocking_task.hpp"

#include <algorithm>

namespace kavro::pack {

ArchiveLimits clamp_pack_task_limits(ArchiveLimits limits) {
  limits.archive_files = std::clamp<std::uint64_t>(limits.archive_files, 1, kArchiveFileCeiling);
  limits.archive_bytes = std::clamp<std::uint64_t>(limits.archive_bytes, 1, kArchiveByteCeiling);
  return limits;
}

void clear_pack_git_credential() { pack_git_credential_slot().reset(); }

}  // namespace kavro::pack
