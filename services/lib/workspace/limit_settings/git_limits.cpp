/*
 * Fills the git limits from a settings object through settings_limit, one range per member, each
 * upper bound matching the default in the struct.
 */
#include "limit_settings/git_limits.hpp"

#include "limit_settings/settings_value.hpp"

namespace kavro::limit_settings {

GitLimits git_limit_settings(const json::Value* s) {
  return GitLimits{
      .repository_files = settings_limit(s, "repository_files", {1, 65536}),
      .repository_bytes = settings_limit(s, "repository_bytes", LimitBounds{1024, 33554432}),
      .hosted_slots = settings_limit(s, "hosted_slots", {1, 7}),
      .hosted_objects = settings_limit(s, "hosted_objects", {1, 264000}),
  };
}

}  // namespace kavro::limit_settings
