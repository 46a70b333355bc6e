#pragma once
// The limits of repository imports and hosted git repositories, read from
// Settings → Git.

#include <cstdint>

#include "json/value.hpp"

namespace kavro::limit_settings {

struct GitLimits {
  std::uint64_t repository_files = 65536;     // 1 ..= 65536
  std::uint64_t repository_bytes = 33554432;  // 1024 ..= 32 MiB
  std::uint64_t hosted_slots = 7;             // 1 ..= 7
  std::uint64_t hosted_objects = 264000;      // 1 ..= 264000

  friend bool operator==(const GitLimits&, const GitLimits&) = default;
};

// The limits of a settings object; nothing, or a value that is not an
// object, gives the defaults. Never fails.
[[nodiscard]] GitLimits git_limit_settings(const json::Value* settings);

}  // namespace kavro::limit_settings
