#pragma once
// Seeding a new child module's repository with its starting files (the
// standard app). Idempotent and never destructive: a file already there with
// the same bytes is kept, one with other bytes is refused and left alone,
// no link is followed and no path leaves the module root. A placement
// repeated after an interruption therefore completes what is missing.
// Blocking file work: run it off the I/O threads.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::module_files {

struct SeedFile {
  std::string path;  // relative repository path, '/'-separated
  std::string bytes;
};

// Writes each seed in order (the first failure ends seeding; earlier files
// stay), then makes sure of the packs index: "module root: <I/O error>", or
// its refusal text, when that fails.
[[nodiscard]] std::expected<void, std::string> seed_module_repository(const std::filesystem::path& module_root,
                                                                      const std::vector<SeedFile>& seeds);

// Writes one seed file below `module_root`, creating the root and the
// file's folders when missing (each new one synced). Every failure reads
// "could not install `<path>`: <reason>. The standard app was not
// installed. If a previous attempt left files for this name, remove that
// leftover child or use a new name, then retry." The reasons are the path
// checks of the repository layer; "invalid relative directory: seed root
// contains traversal" (a ".." in the module root, refused before anything is
// created) or "... seed root is not UTF-8"; "destination already exists:
// <path>" for a file with other bytes, a non-file in its place or a file
// created there meanwhile; "open existing seed file without symlinks: ..."
// for a link in its place; and the I/O steps of the layer.
[[nodiscard]] std::expected<void, std::string> write_seed_file(const std::filesystem::path& module_root,
                                                               std::string_view relative_path, std::string_view bytes);

}  // namespace kavro::module_files
