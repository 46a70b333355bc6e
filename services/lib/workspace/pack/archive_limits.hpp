#pragma once
// How much one pack tree may hold: the per-thread limits a pack action puts
// in force (the administrator's archive settings) and the ceilings that
// always apply, with the refusal text a tree over them gets.

#include <cstdint>
#include <expected>
#include <string>

#include "limit_settings/archive_limits.hpp"

namespace kavro::pack {

using ArchiveLimits = limit_settings::ArchiveLimits;

inline constexpr std::uint64_t kArchiveFileCeiling = 4096;
inline constexpr std::uint64_t kArchiveByteCeiling = 33554432;  // 32 MiB

// The calling thread's limits; {0, 0} is unset. A pack action sets them for
// its duration and puts the previous values back afterwards.
[[nodiscard]] ArchiveLimits& archive_limits_slot();

// The ceilings when either value in force is zero, else each value capped at
// its ceiling.
[[nodiscard]] ArchiveLimits effective_archive_limits();

// "this pack is over the archive limit of {files} files and {bytes} bytes. An
// administrator changes that under Settings → Packs → Archive"
[[nodiscard]] std::string pack_archive_limit_message(const ArchiveLimits& limits);

// Puts `limits` in force on this thread until the guard ends.
class ScopedArchiveLimits {
 public:
  explicit ScopedArchiveLimits(ArchiveLimits limits);
  ~ScopedArchiveLimits();
  ScopedArchiveLimits(const ScopedArchiveLimits&) = delete;
  ScopedArchiveLimits& operator=(const ScopedArchiveLimits&) = delete;

 private:
  ArchiveLimits previous_;
};

// A running count of one walked tree.
struct ArchiveCounter {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Adds one file of `length` bytes; the archive-limit message once either
// count passes `limit` (named with the effective limits of this moment).
[[nodiscard]] std::expected<void, std::string> count_archive_entry(ArchiveCounter& counter, const ArchiveLimits& limit,
                                                                   std::uint64_t length);

}  // namespace kavro::pack
