/*
 * Reaches repository files one directory handle at a time and turns file-system failures into
 * RepoCommitError. open_repo_path yields the root handle, open_repo_dir_nofollow or
 * create_repo_dirs moves down from it, and read_regular_file_at reads through the last handle.
 * read_repo_file and existing_file_size chain these steps from a target and a relative path. A
 * missing entry is mostly an empty optional rather than an error, so callers must test both layers
 * of the result.
 */
#include "repo/repo_access.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "db/record_id.hpp"
#include "fs/file_fd.hpp"
#include "repo/repo_path.hpp"
#include "text/utf8.hpp"

namespace kavro::repo {
namespace {

constexpr std::string_view kOpenDirNoFollow = "open repo directory without symlink traversal";

// A blank tenant, an auth id that does not parse, or a table other than the two named here makes
// the binding incomplete.
bool binding_complete(const module::RepoTarget& target) {
  if (text::trim_unicode(target.tenant).empty()) return false;
  const auto id = db::read_record_id(target.auth_id);
  return id && (id->table == "user" || id->table == "module_service");
}

std::shared_ptr<const fs::DirFd> share(fs::DirFd dir) { return std::make_shared<const fs::DirFd>(std::move(dir)); }

}  // namespace

std::expected<fs::SharedDirFd, RepoCommitError> open_repo_path(const module::RepoTarget& target) {
  auto path = module::repo_target_disk_path(target);
  // Checked before the open, so an incomplete binding is reported even when the directory is
  // missing as well.
  if (!binding_complete(target)) return std::unexpected(RepoCommitError::invalid_attested_binding());
  auto dir = fs::open_path_nofollow(path);
  if (!dir) {
    // Every stage has to return from this switch: control that leaves it goes on to dereference
    // dir, which holds no value here.
    switch (dir.error().stage) {
      case fs::PathOpenError::Stage::kOrigin:
        return std::unexpected(RepoCommitError::io("open repo path origin", dir.error().error));
      case fs::PathOpenError::Stage::kComponent:
        return std::unexpected(RepoCommitError::io("open resolved repo root", dir.error().error));
      case fs::PathOpenError::Stage::kParentTraversal:
        return std::unexpected(RepoCommitError::invalid_directory("repo root contains parent traversal"));
    }
  }
  return share(std::move(*dir));
}

std::expected<std::optional<fs::SharedDirFd>, RepoCommitError> open_repo_dir_nofollow(
    const fs::SharedDirFd& dir, const std::vector<std::string>& segments) {
  fs::SharedDirFd current = dir;
  for (const auto& segment : segments) {
    auto next = fs::open_directory_at(*current, segment);
    if (!next) {
      // Only ENOENT means "not there". A link or a plain file in the way stays an error, so it
      // cannot pass for a missing directory.
      if (next.error().os_error == ENOENT) return std::optional<fs::SharedDirFd>();
      return std::unexpected(RepoCommitError::io(kOpenDirNoFollow, next.error()));
    }
    current = share(std::move(*next));
  }
  return std::optional<fs::SharedDirFd>(std::move(current));
}

std::expected<fs::SharedDirFd, RepoCommitError> create_repo_dirs(const fs::SharedDirFd& dir,
                                                                 const std::vector<std::string>& segments) {
  fs::SharedDirFd current = dir;
  for (const auto& segment : segments) {
    // EEXIST is accepted without knowing what holds the name; the open that follows decides, and
    // fails if it is a file or a link. This also lets two creators of the same chain both succeed.
    if (auto made = fs::create_directory_at(*current, segment, 0700); !made && made.error().os_error != EEXIST) {
      return std::unexpected(RepoCommitError::io("create repo directory", made.error()));
    }
    auto opened = fs::open_directory_at(*current, segment);
    if (!opened) return std::unexpected(RepoCommitError::io(kOpenDirNoFollow, opened.error()));
    // Sync the new directory and its entry in the parent, existing ones too:
    // an earlier creator may have crashed before making them durable.
    if (auto s = fs::sync_directory(*opened); !s) {
      return std::unexpected(RepoCommitError::io("sync repo directory", s.error()));
    }
    if (auto s = fs::sync_directory(*current); !s) {
      return std::unexpected(RepoCommitError::io("sync repo directory parent", s.error()));
    }
    // Steps down only after both syncs. For segments a and b the order is a, dir, then b, a, so
    // each entry is synced in its parent before anything is made below it.
    current = share(std::move(*opened));
  }
  return current;
}

std::expected<std::optional<std::string>, RepoCommitError> read_regular_file_at(const fs::DirFd& dir,
                                                                                std::string_view name,
                                                                                std::uint64_t max_bytes,
                                                                                struct stat* status) {
  auto file = fs::open_for_read_at(dir, name);
  if (!file) {
    if (file.error().os_error == ENOENT) return std::optional<std::string>();
    return std::unexpected(RepoCommitError::io("open repo file without symlink traversal", file.error()));
  }
  // The status comes from the open handle, not the name, so the type, the size and the bytes
  // belong to one file even if the name is replaced meanwhile.
  auto st = fs::status(*file);
  if (!st) return std::unexpected(RepoCommitError::io("inspect repo file", st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(RepoCommitError::invalid_name("only regular files can be read"));
  // Filled before the size check, so a caller also has the status when the result is kTooLarge;
  // for a missing or non-regular file it is left untouched.
  if (status != nullptr) *status = *st;
  if (static_cast<std::uint64_t>(st->st_size) > max_bytes) {
    return std::unexpected(RepoCommitError::too_large(max_bytes));
  }
  // One byte past the limit tells a file that grew since the status apart.
  std::uint64_t cap = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  auto bytes = fs::read_up_to(*file, cap);
  if (!bytes) return std::unexpected(RepoCommitError::io("read repo file", bytes.error()));
  file->close();
  // With a limit of 10, a file of 10 bytes passes; if it has grown, up to 11 bytes come back and
  // the read is refused instead of returning a truncated file.
  if (bytes->size() > max_bytes) return std::unexpected(RepoCommitError::too_large(max_bytes));
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::optional<std::string>, RepoCommitError> read_repo_file(const module::RepoTarget& target,
                                                                          std::string_view path,
                                                                          std::uint64_t max_bytes) {
  // The path is checked before the target is opened, so a bad path is an error even when the
  // module directory does not exist.
  auto checked = checked_file_path_segments(path);
  if (!checked) return std::unexpected(checked.error());
  auto root = open_repo_path(target);
  if (!root) {
    const auto& source = root.error().source();
    // open_repo_path reports a missing module directory as an I/O error; here that one case
    // becomes "no file", while a refused binding or a link on the way is still passed on.
    if (root.error().kind() == RepoCommitError::Kind::kIo && source && source->os_error == ENOENT) {
      return std::optional<std::string>();
    }
    return std::unexpected(root.error());
  }
  auto dir = open_repo_dir_nofollow(*root, checked->segments);
  if (!dir) return std::unexpected(dir.error());
  if (!dir->has_value()) return std::optional<std::string>();
  // The three stars unwrap the expected, the optional and the shared pointer; the tests above
  // cover the first two.
  return read_regular_file_at(***dir, checked->file_name, max_bytes);
}

// Takes the size from the directory entry's status without opening the file. An empty file and a
// failure both give 0, so the result cannot show whether the file exists.
std::uint64_t existing_file_size(const module::RepoTarget& target, std::string_view path) {
  auto checked = checked_file_path_segments(path);
  if (!checked) return 0;
  auto root = open_repo_path(target);
  if (!root) return 0;
  auto dir = open_repo_dir_nofollow(*root, checked->segments);
  if (!dir || !dir->has_value()) return 0;
  auto st = fs::status_at(***dir, checked->file_name);
  if (!st || !st->has_value() || !S_ISREG((*st)->st_mode)) return 0;
  // st_size is signed; a negative value cast directly would become an enormous count.
  return (*st)->st_size < 0 ? 0 : static_cast<std::uint64_t>((*st)->st_size);
}

}  // namespace kavro::repo
