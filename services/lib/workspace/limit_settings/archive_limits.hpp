#pragma once
// The limits of pack archives, read from Settings → Packs.

#include <cstdint>

#include "json/value.hpp"

namespace kavro::limit_settings {

struct ArchiveLimits {
  std::uint64_t archive_files = 4096;      // 1 ..= 4096
  std::uint64_t archive_bytes = 33554432;  // 1024 ..= 32 MiB

  friend bool operator==(const ArchiveLimits&, const ArchiveLimits&) = default;
};

// The limits of a settings object; nothing, or a value that is not an
// object, gives the defaults. Never fails.
[[nodiscard]] ArchiveLimits archive_limit_settings(const json::Value* settings);

}  // namespace kavro::limit_settings
