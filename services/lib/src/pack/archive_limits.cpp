/*
 * Holds the archive limits in force per thread. `ScopedArchiveLimits` swaps in new ones and
 * restores the previous ones on destruction, so nested scopes unwind in order; a scope must end on
 * the thread that began it.
 */
#include "pack/archive_limits.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kavro::pack {

ArchiveLimits& archive_limits_slot() {
  thread_local ArchiveLimits slot;
  return slot;
}

ArchiveLimits effective_archive_limits() {
  const auto in_force = archive_limits_slot();
  // A zero in either field discards both: 10 files with 0 bytes yields the two ceilings.
  if (in_force.files == 0 || in_force.bytes == 0) return {kArchiveFileCeiling, kArchiveByteCeiling};
  return {std::min(in_force.files, kArchiveFileCeiling), std::min(in_force.bytes, kArchiveByteCeiling)};
}

std::string pack_archive_limit_message(const ArchiveLimits& limits) {
  return fmt::format(
      "this pack is over the archive limit of {} files and {} bytes. An administrator changes that under Settings → "
      "Packs → Archive",
      limits.files, limits.bytes);
}

ScopedArchiveLimits::ScopedArchiveLimits(ArchiveLimits limits) : previous_(archive_limits_slot()) {
  archive_limits_slot() = limits;
}

ScopedArchiveLimits::~ScopedArchiveLimits() { archive_limits_slot() = previous_; }

}  // namespace kavro::pack
