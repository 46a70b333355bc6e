/*
 * Checks relative repository paths and cuts them into directory segments and a file name.
 * Splitting comes first, then each segment is tested, then the total length and the exclusion
 * rule; the first failure is returned. Some functions return views into the caller's text, while
 * those yielding CheckedRepoPath or a string return copies. checked_repo_path leaves the file name
 * unchecked, so the wrappers run the full check before it.
 */
#include "repo/repo_path.hpp"

#include <algorithm>

#include "repo/projection_class.hpp"
#include "text/utf8.hpp"

namespace kavro::repo {
namespace {

bool starts_with_whitespace(std::string_view s) {
  std::size_t pos = 0;
  auto cp = text::next_code_point(s, pos);
  return cp && text::is_unicode_whitespace(*cp);
}

bool ends_with_whitespace(std::string_view s) {
  // Without this, s.size() - 1 would wrap around to a huge index.
  if (s.empty()) return false;
  // Unicode whitespace can take several bytes: U+3000 is E3 80 80, and its last byte alone would
  // not be recognised. So this steps back to where the last character starts.
  std::size_t pos = text::char_start_at_or_before(s, s.size() - 1);
  auto cp = text::next_code_point(s, pos);
  return cp && pos == s.size() && text::is_unicode_whitespace(*cp);
}

std::unexpected<RepoCommitError> relative_required() {
  return std::unexpected(RepoCommitError::invalid_directory("repo path must be relative"));
}

}  // namespace

// The returned messages are literals, so they outlive `segment`. UTF-8 validity is settled before
// the whitespace tests decode characters.
std::optional<std::string_view> check_path_segment(std::string_view segment) {
  if (segment.empty()) return "empty path segment";
  if (segment == "." || segment == "..") return "dot path segments are not allowed";
  if (segment.size() > kMaxSegmentBytes) return "path segment is too long";
  // Paths travel to the database as text: bytes that are not UTF-8 could
  // never be stored, so they are refused here, before anything is sent.
  if (!text::is_valid_utf8(segment)) return "path segment is not valid UTF-8";
  // The explicit length 3 keeps the NUL in the set; a plain C string would end before it.
  if (segment.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return "path segment contains a forbidden character";
  }
  if (starts_with_whitespace(segment) || ends_with_whitespace(segment)) {
    return "path segment has leading or trailing whitespace";
  }
  return std::nullopt;
}

std::expected<SplitRepoPath, RepoCommitError> split_repo_path(std::string_view path) {
  if (path.empty()) return std::unexpected(RepoCommitError::invalid_name("file name is required"));
  // Must precede the split: "/a" would otherwise give an empty directory and the name "a", the
  // same as the relative path "a".
  if (path.front() == '/') return relative_required();
  std::size_t slash = path.rfind('/');
  // "docs/" goes the other way, to directory "docs" and an empty name, which passes here and is
  // refused by check_path_segment.
  if (slash == std::string_view::npos) return SplitRepoPath{{}, path};
  return SplitRepoPath{path.substr(0, slash), path.substr(slash + 1)};
}

std::expected<std::vector<std::string_view>, RepoCommitError> repo_dir_segments(std::string_view directory) {
  if (directory.size() > kMaxRepoPathBytes) return std::unexpected(RepoCommitError::path_too_long());
  std::vector<std::string_view> out;
  // The loop would see "" as one empty segment and refuse it, yet it stands for the root.
  if (directory.empty()) return out;
  std::size_t start = 0;
  // "a/b" yields "a" and "b"; "a//b" and "a/" each produce an empty segment and fail.
  while (true) {
    std::size_t slash = directory.find('/', start);
    std::string_view segment =
        directory.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto bad = check_path_segment(segment)) {
      return std::unexpected(RepoCommitError::invalid_directory(std::string(*bad)));
    }
    out.push_back(segment);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::expected<SplitRepoPath, RepoCommitError> checked_repo_file_path(std::string_view path) {
  auto split = split_repo_path(path);
  if (!split) return split;
  auto segments = repo_dir_segments(split->directory);
  if (!segments) return std::unexpected(segments.error());
  if (auto bad = check_path_segment(split->file_name)) {
    return std::unexpected(RepoCommitError::invalid_name(std::string(*bad)));
  }
  // Adds 1 for the slash only when there is a directory: "docs/a.md" is 4 + 1 + 4 = 9. The
  // directory's own limit doesn't cover the name.
  std::size_t total = split->directory.size() + (split->directory.empty() ? 0 : 1) + split->file_name.size();
  if (total > kMaxRepoPathBytes) return std::unexpected(RepoCommitError::path_too_long());
  auto included = ensure_not_excluded(path);
  if (!included) return std::unexpected(included.error());
  return split;
}

std::expected<CheckedRepoPath, RepoCommitError> checked_repo_path(std::string path) {
  auto split = split_repo_path(path);
  if (!split) return std::unexpected(split.error());
  auto segments = repo_dir_segments(split->directory);
  if (!segments) return std::unexpected(segments.error());
  CheckedRepoPath out;
  out.segments.assign(segments->begin(), segments->end());
  out.file_name = std::string(split->file_name);
  // Moved last, because `split` and `segments` are views into `path` and had to be copied first.
  out.path = std::move(path);
  return out;
}

std::expected<CheckedRepoPath, RepoCommitError> checked_file_path_segments(std::string_view path) {
  auto checked = checked_repo_file_path(path);
  if (!checked) return std::unexpected(checked.error());
  return checked_repo_path(std::string(path));
}

std::expected<std::string, RepoCommitError> normalized_file_path(std::string_view path) {
  std::string out(path);
  // Keeps a dot in a directory from counting: in "v1.D/README" the dot is at 2 and the name starts
  // at 5, so nothing changes.
  std::size_t name_start = out.rfind('/');
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  std::size_t dot = out.rfind('.');
  // No extension, or a name that only starts with a dot (".env").
  if (dot != std::string::npos && dot > name_start) {
    for (std::size_t i = dot + 1; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
  }
  auto checked = checked_repo_file_path(out);
  if (!checked) return std::unexpected(checked.error());
  // A name the tools create or move to: a control character in it would
  // reach listings, logs and terminals as a command to them.
  if (std::any_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return std::unexpected(RepoCommitError::invalid_name("path contains a control character"));
  }
  return out;
}

std::expected<CheckedRepoPath, RepoCommitError> checked_path_with_extension(std::string_view path) {
  auto normalized = normalized_file_path(path);
  if (!normalized) return std::unexpected(normalized.error());
  return checked_repo_path(std::move(*normalized));
}

std::expected<std::string, RepoCommitError> checked_repo_dir_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Slashes are stripped before the leading-slash test, so "/" ends up here as the root while
  // "/docs" is refused below.
  if (path.empty()) return std::string();
  if (path.front() == '/') return relative_required();
  auto segments = repo_dir_segments(path);
  if (!segments) return std::unexpected(segments.error());
  auto included = ensure_not_excluded(path);
  if (!included) return std::unexpected(included.error());
  return std::string(path);
}

}  // namespace kavro::repo
