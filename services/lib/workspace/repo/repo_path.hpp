#pragma once
// Relative repository paths: the segment rules, the length limits, the file
// and directory forms and the normalised form of a file path (lower-case
// extension). Every file operation of the repository layer names its file
// this way. Pure text checks; errors are the first rule broken.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/repo_commit_error.hpp"

namespace kavro::repo {

// Longest directory part and longest whole file path, in bytes.
inline constexpr std::size_t kMaxRepoPathBytes = 4096;
// Longest segment, in bytes.
inline constexpr std::size_t kMaxSegmentBytes = 200;

// The message of the first segment rule broken, or nothing for a valid
// segment: "empty path segment", "dot path segments are not allowed", "path
// segment is too long", "path segment contains a forbidden character" ('/',
// '\', NUL), "path segment has leading or trailing whitespace" (Unicode).
[[nodiscard]] std::optional<std::string_view> check_path_segment(std::string_view segment);

// A file path cut at its last '/'; both parts are slices of the input.
struct SplitRepoPath {
  std::string_view directory;  // empty when there is no '/'
  std::string_view file_name;
};

// kInvalidName "file name is required" for the empty path, kInvalidDirectory
// "repo path must be relative" for a leading '/'; nothing else is checked.
[[nodiscard]] std::expected<SplitRepoPath, RepoCommitError> split_repo_path(std::string_view path);

// The checked segments of a directory path (empty for ""): kPathTooLong over
// 4096 bytes, else kInvalidDirectory with the first segment's message.
[[nodiscard]] std::expected<std::vector<std::string_view>, RepoCommitError> repo_dir_segments(
    std::string_view directory);

// The full check of a file path: split, directory segments, file name
// (kInvalidName), total length (kPathTooLong), projection (kExcludedPath).
[[nodiscard]] std::expected<SplitRepoPath, RepoCommitError> checked_repo_file_path(std::string_view path);

struct CheckedRepoPath {
  std::string path;                   // as given
  std::vector<std::string> segments;  // the directory segments, in order
  std::string file_name;
};

// Splits and checks the directory only (no file name, length or projection
// check): callers run checked_repo_file_path first.
[[nodiscard]] std::expected<CheckedRepoPath, RepoCommitError> checked_repo_path(std::string path);

// checked_repo_file_path, then checked_repo_path.
[[nodiscard]] std::expected<CheckedRepoPath, RepoCommitError> checked_file_path_segments(std::string_view path);

// The path with the ASCII letters of its last extension lower-cased
// (Docs/Plan.MD -> Docs/Plan.md; ".Profile" and "README" unchanged), then
// fully checked as a file path; the path of a file to write, so a C0
// control character anywhere in it is refused too (kInvalidName).
[[nodiscard]] std::expected<std::string, RepoCommitError> normalized_file_path(std::string_view path);

// normalized_file_path, then checked_repo_path on the result.
[[nodiscard]] std::expected<CheckedRepoPath, RepoCommitError> checked_path_with_extension(std::string_view path);

// A directory path without its trailing '/' ("" names the root): relative,
// valid segments, canonical.
[[nodiscard]] std::expected<std::string, RepoCommitError> checked_repo_dir_path(std::string_view path);

}  // namespace kavro::repo
