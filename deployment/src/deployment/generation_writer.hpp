#pragma once
// Publishes a prepared release as a generation directory, atomically: every
// file goes into a private staging directory beside the destination (mode
// 0700, files 0600), the tree is synced, and one rename that never replaces
// moves it into place, so readers see no generation or a whole one.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "deployment/deployment_errors.hpp"
#include "deployment/release_descriptor.hpp"

namespace kavro::deployment {

// Refused: "generation destination must be absolute" (relative, or "/"),
// "generation destination is occupied" (any entry, a dangling link too),
// "unsafe prepared output path". Io for any file-system failure, the rename
// losing to another writer included; the staging directory is then removed.
// PublicationUnconfirmed when only the final sync of the parent failed: the
// generation is in place and stays.
[[nodiscard]] std::expected<void, DeploymentError> write_release_generation(const std::filesystem::path& destination,
                                                                            const PreparedRelease& release);

// The relative path unchanged, or nothing for an empty path, a leading
// solidus, a reverse solidus anywhere, or an empty, "." or ".." segment.
[[nodiscard]] std::optional<std::string> safe_output_path(std::string_view path);

// The staging directory name for a release: ".<release id>.<32 hex of a
// random version-4 UUID>.tmp".
[[nodiscard]] std::string staging_name(std::string_view release_id);

}  // namespace kavro::deployment
