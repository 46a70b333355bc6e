#pragma once
// The three-way merge of pack versions: the installed version (base), the
// pack folder as it is (ours) and the new version (theirs) meet in a
// throw-away repository inside a merge directory, git merges them, and the
// merged tree is left there without the repository.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kavro::pack {

inline constexpr std::string_view kMergeDirNotEmpty = "the pack merge directory is not empty";

// The conflicted paths (relative to `merge_dir`, in git's order; empty for
// a clean merge), with `merge_dir` holding the merged tree (conflict markers
// in the conflicted files); or a message: kMergeDirNotEmpty, the tree copy's
// refusals, "a pack needs files to commit" for an empty base, "git merge
// failed: {}", git's and the file system's texts. `merge_dir/.git` is gone
// after every outcome once the repository was made.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> merge_pack_versions(
    const std::filesystem::path& base, const std::filesystem::path& ours, const std::filesystem::path& theirs,
    const std::filesystem::path& merge_dir);

}  // namespace kavro::pack
