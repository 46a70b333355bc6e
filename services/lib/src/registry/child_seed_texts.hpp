#pragma once
// The two fixed texts a new child module is seeded with beside the standard
// app: the schema file of its `module_service` table (written only where no
// regular file is) and its README (written only where nothing is).

#include <string_view>

namespace kavro::registry {

// Relative to the child's repository directory.
extern const std::string_view kModuleServiceSchemaPath;
// 3,376 bytes of DEFINE ... OVERWRITE statements, ending in a line feed.
extern const std::string_view kModuleServiceSchema;

extern const std::string_view kChildReadmePath;
// 1,400 bytes of Markdown, ending in a line feed.
extern const std::string_view kChildReadme;

}  // namespace kavro::registry
