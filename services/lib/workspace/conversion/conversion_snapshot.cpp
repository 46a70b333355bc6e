#include "conversion/conversion_snapshot.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "repo/repo_path.hpp"

namespace kavro::conversion {
namespace {

using repo::RepoCommitError;

std::expected<struct stat, fs::Error> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(fs::Error::from_errno(errno));
  return st;
}

// What step 9 recorded and the recheck must find again: a write, truncation
// or growth moves the size or mtime, a status change moves the ctime.
bool same_content_status(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

}  // namespace

std::expected<ConversionSnapshot, RepoCommitError> capture_conversion_snapshot(const fs::SharedDirFd& root,
                                                                               std::string_view path,
                                                                               std::uint64_t max_bytes) {
  if (auto file_path = repo::checked_repo_file_path(path); !file_path) return std::unexpected(file_path.error());
  auto checked = repo::checked_repo_path(std::string(path));
  if (!checked) return std::unexpected(checked.error());

  ConversionSnapshot snapshot;
  snapshot.directories.push_back(root);
  for (const auto& segment : checked->segments) {
    auto next = fs::open_directory_at(*snapshot.directories.back(), segment);
    if (!next) return std::unexpected(RepoCommitError::io("open conversion ancestor", next.error()));
    snapshot.directories.push_back(std::make_shared<const fs::DirFd>(std::move(*next)));
  }

  for (const auto& dir : snapshot.directories) {
    auto st = status_of(dir->get());
    if (!st) return std::unexpected(RepoCommitError::io("stat conversion ancestors", st.error()));
    snapshot.source.ancestors.push_back(generation_of(*st));
  }

  auto file = fs::open_for_read_at(*snapshot.directories.back(), checked->file_name);
  if (!file) return std::unexpected(RepoCommitError::io("open conversion source", file.error()));
  snapshot.file = std::move(*file);
  auto before = fs::status(snapshot.file);
  if (!before) return std::unexpected(RepoCommitError::io("stat conversion source", before.error()));
  // Opened without blocking, so a pipe or device is refused here, not waited
  // on.
  if (!S_ISREG(before->st_mode)) {
    return std::unexpected(RepoCommitError::invalid_name("conversion requires a regular file"));
  }
  const auto size = static_cast<std::uint64_t>(before->st_size);
  if (size > max_bytes) return std::unexpected(RepoCommitError::too_large(max_bytes));

  // One byte past the limit tells a file that grew since the status apart.
  const std::uint64_t cap = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  auto bytes = fs::read_up_to(snapshot.file, cap);
  if (!bytes) return std::unexpected(RepoCommitError::io("read conversion source", bytes.error()));
  auto after = fs::status(snapshot.file);
  if (!after) return std::unexpected(RepoCommitError::io("recheck conversion source", after.error()));
  if (bytes->size() != size || !same_content_status(*before, *after)) {
    return std::unexpected(RepoCommitError::invalid_directory("source changed during conversion capture"));
  }

  // A directory renamed away or replaced shows through its parent's change,
  // so comparing every handle we hold covers the whole path.
  for (std::size_t i = 0; i < snapshot.directories.size(); ++i) {
    auto st = status_of(snapshot.directories[i]->get());
    if (!st) return std::unexpected(RepoCommitError::io("recheck conversion ancestor", st.error()));
    if (generation_of(*st) != snapshot.source.ancestors[i]) {
      return std::unexpected(RepoCommitError::invalid_directory("ancestor changed during conversion capture"));
    }
  }

  snapshot.source.path = std::string(path);
  snapshot.source.sha256 = source_sha256_text(*bytes);
  snapshot.source.size = size;
  snapshot.source.generation = generation_of(*before);
  snapshot.bytes = std::move(*bytes);
  return snapshot;
}

}  // namespace kavro::conversion
