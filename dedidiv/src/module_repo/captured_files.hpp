#pragma once
// Reading and rewriting module files the way a pass captured them: every
// folder on the way is opened from the module root without following a
// link, and a file counts only while its bytes still have the captured
// digest. The database's file bucket follows links and lower-cases keys, so
// a pass never lets it touch the tree.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fs/dir_fd.hpp"

namespace kavro::module_repo {

// The whole text of the regular file at the relative `path` below `root`,
// when its bytes have the digest `sha256` (64 lower-case hex digits).
// Nothing when the bytes differ or a link, a missing entry or another kind
// of file is found on the way (the file changed since the capture); the
// error text of the file layer when reading fails otherwise.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_captured_text(const fs::DirFd& root,
                                                                                        std::string_view path,
                                                                                        std::string_view sha256,
                                                                                        std::uint64_t limit);

// Replaces the file at `path` with `text` when its bytes still have the
// digest `sha256`: true when written, false when the file changed (or a
// link appeared on the way) and was left alone. The new bytes, with the
// file's mode, land by one rename of a synced temporary sibling (the
// repository's adjacent temporary file); a file larger than `limit` counts
// as changed. The error is the file layer's.
[[nodiscard]] std::expected<bool, std::string> rewrite_captured_text(const fs::SharedDirFd& root, std::string_view path,
                                                                     std::string_view sha256, std::string_view text,
                                                                     std::uint64_t limit);

}  // namespace kavro::module_repo
