#pragma once
// Listing the files and folders under one directory of a module repository,
// breadth first, within a depth and an entry limit, with a cursor to go on
// where a cut-short listing stopped. Only canonical regular files and folders
// appear: links, special files, files in progress and excluded paths never.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/repo_target.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::repo {

// Hard bounds; callers pass values within their own settings.
inline constexpr std::uint32_t kMaxListingDepth = 1024;
inline constexpr std::uint64_t kMaxListingEntries = 100000;

struct ListingEntry {
  std::string path;  // "parent/name", just the name under the root
  std::string name;
  bool directory = false;
};

struct DirectoryListing {
  std::string path;  // the listed directory as normalised; empty for the root
  std::vector<ListingEntry> entries;
  std::uint32_t depth = 0;
  bool truncated = false;    // the limit cut the listing while more would follow
  bool after_found = false;  // no cursor, or the cursor entry was met
};

// Nothing when the module directory or the listed directory does not exist.
// Argument errors (kInvalidDirectory: depth 1..=1024, limit 1..=100000, a
// blank cursor, an absolute path; the path rules; kExcludedPath) come before
// any directory is read, but after the module directory is opened. A file on
// the path is "not a directory". An I/O failure during the walk fails the
// whole listing; entries that vanish or turn into links meanwhile are skipped.
[[nodiscard]] std::expected<std::optional<DirectoryListing>, RepoCommitError> list_directory_entries(
    const module::RepoTarget& target, std::string_view path, std::uint32_t depth, std::uint64_t limit,
    std::optional<std::string_view> after);

// "this path is {depth} folders deep. Repository capture allows {allowed}
// folder levels (Settings → Files → Capture)."
[[nodiscard]] std::string depth_limit_message(std::uint64_t depth, std::uint64_t allowed);

}  // namespace kavro::repo
