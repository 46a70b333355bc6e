/*
 * Keeps one pair of archive limits per thread and measures a running file count against a limit
 * the caller passes in. Guards swap the pair and restore it, so nested ones must end in reverse
 * order, on the thread that created them.
 */
#include "pack/archive_limits.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kavro::pack {

ArchiveLimits& archive_limits_slot() {
  thread_local ArchiveLimits slot{0, 0};
  return slot;
}

ArchiveLimits effective_archive_limits() {
  const auto in_force = archive_limits_slot();
  // One zero discards both values: {0, 1000} gives both ceilings, while {10000, 1000} gives {4096,
  // 1000}.
  if (in_force.archive_files == 0 || in_force.archive_bytes == 0) return {kArchiveFileCeiling, kArchiveByteCeiling};
  return {std::min(in_force.archive_files, kArchiveFileCeiling), std::min(in_force.archive_bytes, kArchiveByteCeiling)};
}

std::string pack_archive_limit_message(const ArchiveLimits& limits) {
  return fmt::format(
      "this pack is over the archive limit of {} files and {} bytes. An administrator changes that under Settings → "
      "Packs → Archive",
      limits.archive_files, limits.archive_bytes);
}

ScopedArchiveLimits::ScopedArchiveLimits(ArchiveLimits limits) : previous_(archive_limits_slot()) {
  archive_limits_slot() = limits;
}

ScopedArchiveLimits::~ScopedArchiveLimits() { archive_limits_slot() = previous_; }

std::expected<void, std::string> count_archive_entry(ArchiveCounter& counter, const ArchiveLimits& limit,
                                                     std::uint64_t length) {
  counter.files += 1;
  counter.bytes += length;
  // Reaching a limit exactly is allowed: with 4096 files, the 4097th fails.
  if (counter.files > limit.archive_files || counter.bytes > limit.archive_bytes) {
    return std::unexpected(pack_archive_limit_message(effective_archive_limits()));
  }
  return {};
}

}  // namespace kavro::pack
