#include "repo/text_edit.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "async/keyed_lock.hpp"
#include "crypto/sha256.hpp"
#include "module/repo_target.hpp"
#include "repo/bound_write.hpp"
#include "repo/granted_read.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"
#include "repo/unique_replacement.hpp"
#include "repo/write_checks.hpp"
#include "text/utf8.hpp"

namespace kavro::repo {
namespace {

using EditKind = TextEditError::Kind;

TextEditError text_edit_failure(RepoCommitError error) { return TextEditError{EditKind::kRepo, std::move(error), {}}; }
TextEditError text_edit_failure(EditKind kind, std::string detail = {}) {
  return TextEditError{kind, std::nullopt, std::move(detail)};
}

// Edits of one file wait for each other across every road into this
// process; the key names the module's directory and the file in it.
async::KeyedLock& edited_files() {
  static async::KeyedLock lock;
  return lock;
}

// What was read: the file's identity and the digest of its bytes.
struct ReadState {
  dev_t device = 0;
  ino_t inode = 0;
  std::string sha256;
};

// The target in `dir` is still the file read: kChanged when it went, grew
// past the limit, or is another file or other bytes.
std::expected<void, TextEditError> still_the_file_read(const fs::DirFd& dir, std::string_view name, std::uint64_t limit,
                                                       const ReadState& read) {
  struct stat now {};
  auto bytes = read_regular_file_at(dir, name, limit, &now);
  if (!bytes) {
    const auto kind = bytes.error().kind();
    if (kind == RepoCommitError::Kind::kTooLarge || kind == RepoCommitError::Kind::kInvalidName) {
      return std::unexpected(text_edit_failure(EditKind::kChanged));
    }
    return std::unexpected(text_edit_failure(std::move(bytes.error())));
  }
  if (!bytes->has_value() || now.st_dev != read.device || now.st_ino != read.inode ||
      crypto::sha256_hex(**bytes) != read.sha256) {
    return std::unexpected(text_edit_failure(EditKind::kChanged));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<CommittedFile, TextEditError>> edit_repo_text(
    const request::RequestSession& session, TextEditRequest request) {
  const std::uint64_t limit = request.limit;
  if (request.old_text.size() > limit || request.new_text.size() > limit) {
    co_return std::unexpected(text_edit_failure(RepoCommitError::too_large(limit)));
  }
  // Read and written under the one normalised name: the bound write always
  // publishes there, so reading another spelling would put one file's text
  // over another.
  auto path = normalized_file_path(request.path);
  if (!path) co_return std::unexpected(text_edit_failure(std::move(path.error())));
  auto writable = co_await check_write_grant(session, *path);
  if (!writable) co_return std::unexpected(text_edit_failure(std::move(writable.error())));
  auto readable = co_await check_read_grant(session, *path);
  if (!readable) co_return std::unexpected(text_edit_failure(std::move(readable.error())));

  const auto target = session.repo_target();
  auto held = co_await edited_files().lock(module::repo_target_disk_path(target).string() + '\0' + *path);

  auto checked = checked_repo_path(*path);
  if (!checked) co_return std::unexpected(text_edit_failure(std::move(checked.error())));
  auto root = open_repo_path(target);
  if (!root) {
    const auto& source = root.error().source();
    if (root.error().kind() == RepoCommitError::Kind::kIo && source && source->os_error == ENOENT) {
      co_return std::unexpected(text_edit_failure(EditKind::kNotFound));
    }
    co_return std::unexpected(text_edit_failure(std::move(root.error())));
  }
  auto dir = open_repo_dir_nofollow(*root, checked->segments);
  if (!dir) co_return std::unexpected(text_edit_failure(std::move(dir.error())));
  if (!dir->has_value()) co_return std::unexpected(text_edit_failure(EditKind::kNotFound));
  struct stat status {};
  auto current = read_regular_file_at(***dir, checked->file_name, limit, &status);
  if (!current) co_return std::unexpected(text_edit_failure(std::move(current.error())));
  if (!current->has_value()) co_return std::unexpected(text_edit_failure(EditKind::kNotFound));
  if (!text::is_valid_utf8(**current)) co_return std::unexpected(text_edit_failure(EditKind::kNotUtf8));
  const ReadState read{status.st_dev, status.st_ino, crypto::sha256_hex(**current)};
  if (request.after_read) request.after_read();

  auto replaced = replace_unique_text(**current, request.old_text, request.new_text, limit);
  if (!replaced) {
    if (auto* layer = std::get_if<RepoCommitError>(&replaced.error())) {
      co_return std::unexpected(text_edit_failure(std::move(*layer)));
    }
    co_return std::unexpected(text_edit_failure(EditKind::kNoUniqueMatch));
  }

  auto write = co_await begin_bound_write(session, *path, limit);
  if (!write) co_return std::unexpected(text_edit_failure(std::move(write.error())));
  auto& staged = write->file();
  auto mode = fs::status_at(*staged.parent(), staged.final_name());
  if (!mode) co_return std::unexpected(text_edit_failure(EditKind::kInspectMode, mode.error().text()));
  if (!mode->has_value()) co_return std::unexpected(text_edit_failure(EditKind::kChanged));
  if (!S_ISREG((*mode)->st_mode)) co_return std::unexpected(text_edit_failure(EditKind::kNotRegular));
  // fchmod on an open descriptor does not wait on the disk, so it runs here.
  if (auto kept = set_adjacent_temp_mode(staged, (*mode)->st_mode); !kept) {
    co_return std::unexpected(text_edit_failure(EditKind::kPreserveMode, kept.error().text()));
  }
  if (auto written = write_bound_chunk(*write, *replaced); !written) {
    co_return std::unexpected(text_edit_failure(std::move(written.error())));
  }

  // The commit of a bound write, with the check that the file is still the
  // one read as the last step before the rename.
  auto capped = co_await check_storage_cap(session, staged, true);
  if (!capped) co_return std::unexpected(text_edit_failure(std::move(capped.error())));
  if (auto durable = prepare_for_commit(staged); !durable) {
    co_return std::unexpected(text_edit_failure(std::move(durable.error())));
  }
  auto granted = co_await check_write_grant(session, staged.committed_path());
  if (!granted) co_return std::unexpected(text_edit_failure(std::move(granted.error())));
  if (auto same = still_the_file_read(*staged.parent(), staged.final_name(), limit, read); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  auto published = publish_repo_file(std::move(staged), fs::RenameMode::kReplace);
  if (!published) co_return std::unexpected(text_edit_failure(std::move(published.error())));
  co_return std::move(*published);
}

}  // namespace kavro::repo
