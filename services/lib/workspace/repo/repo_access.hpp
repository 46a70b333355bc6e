#pragma once
// Opening, reading and creating a module repository's files and directories
// so that no symbolic link is followed anywhere between the file-system root
// and the file: every step opens one component relative to the handle of the
// one before, with O_NOFOLLOW (and O_DIRECTORY for directories). Operations
// are blocking; run them off the I/O threads.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/dir_fd.hpp"
#include "module/repo_target.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::repo {

// The target module's directory. kInvalidAttestedBinding when the tenant is
// blank or the auth id is not "user:<id>" / "module_service:<id>"; kIo "open
// repo path origin" or "open resolved repo root" (a missing directory or a
// link anywhere on the way, ELOOP/ENOTDIR/ENOENT); kInvalidDirectory "repo
// root contains parent traversal" for a ".." in the path.
[[nodiscard]] std::expected<fs::SharedDirFd, RepoCommitError> open_repo_path(const module::RepoTarget& target);

// The directory `segments` name below `dir` (a new reference to `dir` for no
// segments); nothing when a segment does not exist; kIo "open repo directory
// without symlink traversal" for a link, a file or any other failure.
[[nodiscard]] std::expected<std::optional<fs::SharedDirFd>, RepoCommitError> open_repo_dir_nofollow(
    const fs::SharedDirFd& dir, const std::vector<std::string>& segments);

// The deepest directory of `segments`, creating missing ones with mode 0700.
// Each directory of the chain and its parent are fsynced, existing ones too,
// so a success means every entry is durable. kIo "create repo directory",
// "open repo directory without symlink traversal" (an existing file or link),
// "sync repo directory", "sync repo directory parent". Directories created
// before a failure stay.
[[nodiscard]] std::expected<fs::SharedDirFd, RepoCommitError> create_repo_dirs(
    const fs::SharedDirFd& dir, const std::vector<std::string>& segments);

// The bytes of the regular file `name` in `dir`, at most `max_bytes`; nothing
// when it does not exist. kIo "open repo file without symlink traversal"
// (ELOOP for a link), "inspect repo file", "read repo file"; kInvalidName
// "only regular files can be read" (a pipe is refused without blocking);
// kTooLarge with `max_bytes` when the file is or grows larger. `status`,
// when given, receives the status of the very file read.
[[nodiscard]] std::expected<std::optional<std::string>, RepoCommitError> read_regular_file_at(
    const fs::DirFd& dir, std::string_view name, std::uint64_t max_bytes, struct stat* status = nullptr);

// The complete read of a repository file by relative path: the path errors,
// then nothing when the module directory or a directory on the way is
// missing, then read_regular_file_at's results.
[[nodiscard]] std::expected<std::optional<std::string>, RepoCommitError> read_repo_file(
    const module::RepoTarget& target, std::string_view path, std::uint64_t max_bytes);

// The size of the regular file at `path`; 0 when there is none (a link, a
// directory, a missing file) or anything fails. Best effort, for accounting.
[[nodiscard]] std::uint64_t existing_file_size(const module::RepoTarget& target, std::string_view path);

}  // namespace kavro::repo
