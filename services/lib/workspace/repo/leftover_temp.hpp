#pragma once
// Leftover temporary files: an adjacent temporary file whose writer was
// killed or crashed stays beside its target for good. Its writer holds the
// file's lock from creation to publication, so a temporary whose lock is
// free has no writer any more and may go; one whose lock is held belongs to
// a write in progress and stays.

#include <expected>
#include <string_view>

#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"
#include "fs/fs_error.hpp"

namespace kavro::repo {

// The writer's half: locks `file`, just created exclusively as `name` in
// `dir`, and checks the name still holds it. A sweep that met the file
// before its lock took it for a leftover and removed it: false then, and
// the writer needs a fresh name.
[[nodiscard]] std::expected<bool, fs::Error> claim_new_temp(const fs::DirFd& dir, std::string_view name,
                                                            const fs::FileFd& file);

enum class TempFileState {
  kSwept,       // a leftover, removed now (or gone already)
  kInProgress,  // its writer holds it
  kNotOurs,     // not a regular file of that name: nothing a writer left
};

// Removes the temporary file `name` of `dir` when its writer has gone. The
// name should pass is_adjacent_temp_name. Errors are the file system's.
[[nodiscard]] std::expected<TempFileState, fs::Error> sweep_leftover_temp(const fs::DirFd& dir, std::string_view name);

}  // namespace kavro::repo
