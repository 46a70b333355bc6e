#pragma once
// Copying the regular files below one subtree of a bound engine source into a
// directory, keeping their layout: the files of the bound commit for a git
// binding (streamed from one git reader), the files on disk for an exported
// copy. Symbolic links are left out. Blocks while it reads, runs git and
// writes; the first failure ends the copy and keeps what was copied.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/deployment_errors.hpp"
#include "deployment/source_binding.hpp"

namespace kavro::deployment {

// Regular files below `directory`, relative and sorted bytewise; links are
// skipped (`skip_symlinks`) or refused (kind 5), as are sockets, FIFOs and
// devices; kind 4 for a path that is not UTF-8, kind 7 when a directory or
// entry cannot be read.
[[nodiscard]] std::expected<std::vector<std::string>, SourcePayloadError> list_tree_files(
    const std::filesystem::path& directory, bool skip_symlinks);

// Kind 4 for an unsafe subtree or file path, kind 5 for a missing subtree (an
// exported copy) or a commit with nothing or something other than regular
// files and links below it, kind 7 when git, a directory or a file fails.
// A git file arrives with mode 666 less the umask; an exported file keeps its
// permission bits. Files already in `destination` are replaced or left alone.
[[nodiscard]] std::expected<void, SourcePayloadError> copy_source_subtree(const SourceBinding& binding,
                                                                          std::string_view subtree,
                                                                          const std::filesystem::path& destination);

// The regular files below `subtree` (relative to the repository top, as
// for copy_source_subtree) of the bound source: paths relative to the
// subtree, sorted bytewise; none when the subtree does not exist. Links are
// left out. Kind 4 for an unsafe subtree, kind 7 when git or a directory
// fails.
[[nodiscard]] std::expected<std::vector<std::string>, SourcePayloadError> list_source_subtree(
    const SourceBinding& binding, std::string_view subtree);

}  // namespace kavro::deployment
