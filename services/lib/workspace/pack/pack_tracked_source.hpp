#pragma once
// Pushing the local edits of an installed pack back to its repository so
// that what is pushed always descends from the commit the install record
// names, while its tree is the folder as the user left it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::pack {

inline constexpr std::string_view kRetainMessage = "Retain tracked installed source.";

// Commits the pack folder (when changed), joins `installed_commit` into the
// history with an "ours" merge when HEAD does not descend from it, pushes
// HEAD to origin's main and returns the new HEAD. Failures: the address
// gate's text, "a pack folder cannot contain .git" (before anything ran, or
// after the push, the `.git` then removed), the origin mismatch, "a pack
// commit must be a 40-character sha", and the runner's texts ("git failed:
// {}" with the fixed non-fast-forward summary for a refused push).
[[nodiscard]] std::expected<std::string, std::string> retain_tracked_installed_source(
    const std::filesystem::path& git_dir, const std::filesystem::path& pack_folder, std::string_view repository,
    std::string_view message, std::string_view installed_commit);

}  // namespace kavro::pack
