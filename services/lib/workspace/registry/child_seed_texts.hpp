#pragma once
// The two fixed texts a new child module is seeded with beside the standard
// app: the schema file of its `module_service` table (written only where no
// regular file is) and its README (written only where nothing is).

#include <string_view>

namespace kavro::registry {

// Relative to the child's repository directory. The text written there is
// `kernel::MODULE_SERVICE_SCHEMA`, the one copy a release package gains too:
// two copies had drifted apart, and a child seeded from the weaker one lost
// the refusal of a disabled service.
extern const std::string_view kModuleServiceSchemaPath;

extern const std::string_view kChildReadmePath;
// 1,400 bytes of Markdown, ending in a line feed.
extern const std::string_view kChildReadme;

}  // namespace kavro::registry
