/*
 * Fills both archive limits through settings_limit, whose upper bounds here equal the defaults
 * declared in the struct.
 */
#include "limit_settings/archive_limits.hpp"

#include "limit_settings/settings_value.hpp"

namespace kavro::limit_settings {

ArchiveLimits archive_limit_settings(const json::Value* s) {
  return ArchiveLimits{
      .archive_files = settings_limit(s, "archive_files", {1, 4096}),
      .archive_bytes = settings_limit(s, "archive_bytes", LimitBounds{1024, 33554432}),
  };
}

}  // namespace kavro::limit_settings
