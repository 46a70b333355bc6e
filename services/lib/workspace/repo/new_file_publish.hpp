#pragma once
// Putting a whole new file in place under a name that must not exist yet:
// the bytes go through an exclusive temporary file beside it and one
// no-replace rename, so the name shows either nothing or the complete file,
// and a file another writer put there first is never overwritten.

#include <expected>
#include <string>
#include <string_view>

#include "fs/dir_fd.hpp"
#include "repo/adjacent_temp_file.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::repo {

// Writes `bytes` as `name` in `dir`; `committed_path` names the file in
// errors. kAlreadyExists when anything holds the name by the time of the
// rename; kAtomicNoReplaceUnavailable where the file system has no
// no-replace rename; kCommitUnknown when the file is in place but the
// directory sync failed; else the errors of create_adjacent_temp,
// write_adjacent_temp and prepare_for_commit. No temporary file is left.
[[nodiscard]] std::expected<CommittedFile, RepoCommitError> publish_new_file(const fs::SharedDirFd& dir,
                                                                             std::string committed_path,
                                                                             std::string name, std::string_view bytes);

}  // namespace kavro::repo
