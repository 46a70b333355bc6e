/*
 * Turns captured blobs into a tree object by feeding index lines to git and then writing the index
 * out. The caller's prefix lines come before the blob entries, so removals take effect before
 * additions at the same paths. Ids that git prints pass through one strict parser.
 */
#include "git_snapshot/captured_tree.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace kavro::git_snapshot {

using repo::repo_message_error;
using repo::RepoCommitError;

std::expected<std::string, RepoCommitError> parse_git_object_id(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::unexpected(repo_message_error("non-UTF8 Git object ID"));
  const std::string_view id = text::trim_unicode(bytes);
  // The newline git prints is trimmed first; upper-case digits and ids of 64 characters are
  // refused.
  const bool hex = id.size() == 40 &&
                   std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return std::unexpected(repo_message_error("invalid Git object ID"));
  return std::string(id);
}

void append_index_removal(std::string& lines, std::string_view path) {
  lines.append("0 0000000000000000000000000000000000000000\t");
  lines.append(path);
  lines.push_back('\0');
}

std::expected<std::string, RepoCommitError> write_captured_tree(const GitCommandRoot& root, const BlobMap& blobs,
                                                                std::string_view index_prefix) {
  for (const auto& [path, id] : blobs) {
    // Tests each ancestor: "a/b/c" looks up "a" and then "a/b".
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (blobs.contains(std::string_view(path).substr(0, slash))) {
        return std::unexpected(repo_message_error("captured path is both a file and a directory"));
      }
    }
  }
  // With nothing to apply the index is written as it stands, which after a read-tree gives that
  // same tree.
  if (!index_prefix.empty() || !blobs.empty()) {
    std::string input(index_prefix);
    for (const auto& [path, id] : blobs) {
      input.append("100644 ").append(id).push_back('\t');
      input.append(path);
      input.push_back('\0');
    }
    // With -z a NUL ends each line, so paths holding newlines or quotes need no escaping.
    auto updated = run_private_git(root, {"update-index", "-z", "--index-info"}, std::move(input));
    if (!updated) return std::unexpected(std::move(updated.error()));
  }
  auto written = run_private_git(root, {"write-tree"});
  if (!written) return std::unexpected(std::move(written.error()));
  return parse_git_object_id(*written);
}

}  // namespace kavro::git_snapshot
