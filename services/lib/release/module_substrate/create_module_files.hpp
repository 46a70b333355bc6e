#pragma once
// The file helpers of module creation: where the sources a child is made
// from lie (the served source file, the child generations and the engine's
// source repository, each a setting), and the copy of a module's private git
// state from a staged source into the new child.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kavro::module_substrate {

struct CreateModuleSourcePaths {
  std::filesystem::path served_source_file;
  std::filesystem::path generations_root;
  std::filesystem::path source_repository;
};

// KAVRO_CORE_SPA_SOURCE, KAVRO_CHILD_GENERATIONS and KAVRO_SOURCE_REPOSITORY
// when set (the value as given, even empty), else below `root`; read afresh
// on every call. "create_module: served source is unavailable" when the
// served source is no regular file, then "create_module: source repository
// is unavailable" when the repository is no directory (links followed).
[[nodiscard]] std::expected<CreateModuleSourcePaths, std::string> create_module_source_paths(
    const std::filesystem::path& root);

// Deepest directory level below the source a copy enters: a state folder
// holds a few levels, so anything deeper is not one.
inline constexpr int kCopyDepthLimit = 32;
// Largest single file a copy takes, for the same reason.
inline constexpr std::uint64_t kCopyFileLimit = 64ull * 1024 * 1024;

// Copies the tree at `source` into `destination` (made with its missing
// parents; an existing directory is kept, same-named files replaced with the
// source's content and permission bits). Nothing is followed: a link, or any
// entry that is neither a directory nor a regular file, fails the copy, so it
// never reads outside `source`; a level deeper than kCopyDepthLimit fails it
// too. The first failure ends the copy as "<relative path>: <reason>"; what
// was copied before it stays.
[[nodiscard]] std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                                  const std::filesystem::path& destination);

}  // namespace kavro::module_substrate
