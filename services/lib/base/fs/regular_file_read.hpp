#pragma once
// Bounded reads of whole regular files and walks of regular-file trees below
// an open directory, never following a link: what readers of exported
// source trees need to stay inside the tree they were given.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fs/dir_fd.hpp"
#include "fs/fs_error.hpp"

namespace kavro::fs {

// Why a bounded read or a walk failed; `error` holds the system error if any.
struct RegularReadError {
  enum class Code {
    kStatusFailed,  // an entry could not be examined (it may not exist)
    kNotRegular,    // a directory, link, device, socket or pipe where a file was wanted
    kTooLarge,      // larger than the limit
    kReadFailed,    // opening, listing or reading failed
    kSizeChanged,   // the bytes read differ from the size examined
  };
  Code code;
  Error error;
  std::string path;  // the entry concerned, relative to the starting directory
};

// The whole content of the regular file `name` in `dir`. A link is refused
// (the file is opened with O_NOFOLLOW and must be the entry examined), and a
// file larger than `limit` is refused before any byte is read.
[[nodiscard]] std::expected<std::string, RegularReadError> read_whole_regular_file_at(const DirFd& dir,
                                                                                      std::string_view name,
                                                                                      std::uint64_t limit);

// The relative paths ("a/b.txt") of every regular file below `dir`, hidden
// entries included, in no particular order. Directories are entered without
// following links; any entry of another type (a link, device, socket or
// pipe) is kNotRegular with its path.
[[nodiscard]] std::expected<std::vector<std::string>, RegularReadError> walk_regular_files(const DirFd& dir);

}  // namespace kavro::fs
