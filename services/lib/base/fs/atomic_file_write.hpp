#pragma once
// Replacing a small file (module settings, module configuration) in one step:
// the bytes go into an exclusive temporary sibling, are synced, and one
// rename inside the parent directory's handle puts them in place. No link is
// followed anywhere on the way: the trees these files live in can be filled
// with links by pulls and packs.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/dir_fd.hpp"
#include "fs/fs_error.hpp"

namespace kavro::fs {

// Six random ASCII letters or digits: the varying part of a temporary name.
[[nodiscard]] std::string random_name_suffix();

struct AtomicWriteFailure {
  enum class Kind {
    kWrite,    // the temporary file could not be created, written or synced
    kPersist,  // the rename failed, or the directory could not be synced after it
  };
  Kind kind;
  Error error;
};

// Writes `bytes` to `target`, whose parent must be `directory`. The directory
// is opened one component at a time without following a link; the temporary
// file is "<temp_prefix><6 random letters or digits>.tmp", created with
// O_EXCL | O_NOFOLLOW and mode exactly 0600; it is fsynced, renamed over the
// target within the directory handle, and the directory is fsynced.
// On every failure before the rename the target is untouched and the
// temporary file removed. kPersist after a successful rename (a failed
// directory sync) means the new bytes are in place but may not survive a
// crash.
[[nodiscard]] std::expected<void, AtomicWriteFailure> write_file_atomic(const std::filesystem::path& directory,
                                                                        std::string_view temp_prefix,
                                                                        const std::filesystem::path& target,
                                                                        std::string_view bytes);

// The same in a directory the caller already holds open (the path form opens
// the directory one component at a time on every call): `name` is one path
// component. The temporary file, the rename and the directory sync all go
// through `directory`. `mode` is set exactly on the temporary file before the
// rename, so the target never shows other bits (working-tree files keep
// their 0644 or 0755).
[[nodiscard]] std::expected<void, AtomicWriteFailure> write_file_atomic(const DirFd& directory,
                                                                        std::string_view temp_prefix,
                                                                        std::string_view name, std::string_view bytes,
                                                                        mode_t mode = 0600);

}  // namespace kavro::fs
