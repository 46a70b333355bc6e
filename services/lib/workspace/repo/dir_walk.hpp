#pragma once
// The one way a DirectoryInventory comes to exist: a strict, bounded,
// breadth-first walk of a repository folder through directory handles opened
// from the repository root without following links. It returns an exact
// inventory or refuses; it never skips what it cannot inventory. The one
// change it makes on disk is to sweep the temporary files writers that
// were killed left behind, which would otherwise block every operation on
// their folder for good. Blocking; it takes no locks and detects concurrent
// change instead (stale_revision).

#include <cstdint>
#include <expected>
#include <string_view>

#include "fs/dir_fd.hpp"
#include "repo/dir_error_code.hpp"
#include "repo/dir_inventory.hpp"

namespace kavro::repo {

// A subdirectory is entered only from a directory at most this deep (the
// operand is 0), so directories down to depth 1024 are inventoried.
inline constexpr std::uint32_t kWalkMaxParentDepth = 1023;
// Files + directories recorded + directories queued + subdirectories found
// in the directory being read, after each recorded entry. Keeps the
// inventory, its revision and its grant checks bounded.
inline constexpr std::uint64_t kWalkMaxEntries = 99999;

// True when `text` holds U+0000..U+001F or U+007F..U+009F (C0, DEL, C1).
// Invalid UTF-8 bytes are not code points and do not count.
[[nodiscard]] bool has_control_character(std::string_view text);

// The directory `path` names below `base` ("" is `base` itself, shared).
// kInvalidPath when the path breaks the segment rules, kNotFound when a
// segment does not exist, kUnavailable for a link, a file on the way or any
// other failure to open.
[[nodiscard]] std::expected<fs::SharedDirFd, RepoErrorCode> open_repo_directory(const fs::SharedDirFd& base,
                                                                                std::string_view path);

// The inventory of `operand` (never the repository root: callers refuse ""
// first). A temporary file whose writer has gone is removed, and its
// directory read again without it. Refusals: open_repo_directory's codes
// for each directory; kIncompleteInventory, naming the entry, for a name
// that is not UTF-8, holds a control character, is an exclusive create in
// progress, fails the file path rules or is excluded from the projection,
// for a link or special file, and past either bound; kStaleRevision when an
// entry vanishes before its status or a directory changes while it is
// read; kUnavailable for I/O failures.
[[nodiscard]] std::expected<DirectoryInventory, RepoErrorCode> walk_repo_directory(const fs::SharedDirFd& root,
                                                                                   std::string_view operand);

}  // namespace kavro::repo
