/*
 * Decides whether a path can be projected, in two layers: the repository's path rules run first
 * and the tail test last, so a path that fails both reports the repository's error.
 */
#include "git_snapshot/projectable_path.hpp"

#include <string>

#include "repo/repo_path.hpp"
#include "text/utf8.hpp"

namespace kavro::git_snapshot {
namespace {

bool untrimmed(std::string_view segment) { return text::trim_unicode(segment) != segment; }

}  // namespace

bool path_tail_accepted(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\\') != std::string_view::npos || untrimmed(last)) {
    return false;
  }
  if (slash == std::string_view::npos) return true;
  std::string_view rest = path.substr(0, slash);
  while (true) {
    const auto next = rest.find('/');
    // Directory segments get the white-space test only. With no slash left, npos makes substr take
    // the last one whole.
    if (untrimmed(rest.substr(0, next))) return false;
    if (next == std::string_view::npos) return true;
    rest.remove_prefix(next + 1);
  }
}

std::expected<void, repo::RepoCommitError> check_projectable_path(std::string_view path) {
  auto split = repo::split_repo_path(path);
  if (!split) return std::unexpected(std::move(split.error()));
  auto segments = repo::repo_dir_segments(split->directory);
  if (!segments) return std::unexpected(std::move(segments.error()));
  // A value here means refusal, the reverse of the two results above.
  if (auto refused = repo::check_path_segment(split->file_name)) {
    return std::unexpected(repo::RepoCommitError::invalid_name(std::string(*refused)));
  }
  // The joining slash counts only below a directory: "a/b" and "c.md" give 3 + 1 + 4 = 8, while
  // "c.md" at the root gives 4.
  const std::size_t length = split->directory.size() + (split->directory.empty() ? 0 : 1) + split->file_name.size();
  if (length > repo::kMaxRepoPathBytes) return std::unexpected(repo::RepoCommitError::path_too_long());
  if (!path_tail_accepted(path)) return std::unexpected(repo::repo_message_error("unprojectable Git path"));
  return {};
}

}  // namespace kavro::git_snapshot
