#pragma once
// The second half of a two-request folder delete or move: the caller names
// the revision it reviewed, and the folder is deleted or moved only while it
// is still exactly that tree. Also the operand checks that every folder
// operation shares.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fs/dir_fd.hpp"
#include "repo/dir_error_code.hpp"
#include "repo/dir_operation_report.hpp"
#include "request/request_session.hpp"

namespace kavro::repo {

// The folder named by a caller, exactly as given: no trailing '/', no
// control character, the directory path rules and the projection, and no
// normalisation. "" (the repository root) only with `allow_root`. Every
// refusal is kInvalidPath.
[[nodiscard]] std::expected<std::string, RepoErrorCode> optional_dir_path(std::string_view path, bool allow_root);

// 64 lower-case hex digits, the only form a revision is ever given out in;
// anything else (upper case included) cannot match and counts as stale.
[[nodiscard]] bool is_revision_text(std::string_view revision);

// Success when nothing at all (not even a dangling link) has the name
// `destination` yet. kInvalidPath when it does not split, the codes of
// open_repo_directory for its parent (a missing parent is kNotFound),
// kAlreadyExists, kUnavailable when the status cannot be taken.
[[nodiscard]] std::expected<void, RepoErrorCode> ensure_destination_absent(const fs::SharedDirFd& root,
                                                                           std::string_view destination);

// Deletes (no destination) or moves the folder `path` of the session's
// module once the caller's grants are proven and two walks, one on each side
// of the proof, both have the confirmed revision. Any change of the tree
// since the review, and a revision that is not 64 lower-case hex digits,
// is kStaleRevision, with nothing changed. A move whose destination paths
// would pass Settings → Files' snapshot depth is kInvalidPath with the
// folder-level sentence. Until apply_directory_operation runs, every
// refusal is an error and nothing on disk has changed.
[[nodiscard]] boost::asio::awaitable<std::expected<DirectoryOperationReport, RepoErrorCode>>
confirmed_directory_operation(const request::RequestSession& session, std::string path, std::string revision,
                              std::optional<std::string> destination);

}  // namespace kavro::repo
