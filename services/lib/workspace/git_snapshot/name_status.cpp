/*
 * Turns the NUL-separated list of changes git writes between two trees into change records. The
 * parser splits the output into views over the caller's buffer, then walks them with one cursor: a
 * status, a path, and a second path for a rename. A path is tested for exclusion before its form
 * is checked, and copied once it passes, so the records own their text. The first field refused
 * ends the parse with an error, and no partial list is returned.
 */
#include "git_snapshot/name_status.hpp"

#include <optional>
#include <string>

#include "git_snapshot/projectable_path.hpp"
#include "repo/projection_class.hpp"
#include "text/utf8.hpp"

namespace kavro::git_snapshot {
namespace {

using repo::repo_message_error;
using repo::RepoCommitError;
using Field = std::vector<std::string_view>::const_iterator;

constexpr std::string_view kUnsupported = "unsupported Git status; projection not acknowledged";

bool excluded(std::string_view path) { return repo::projection_exclusion(path) != repo::ProjectionClass::kCanonical; }

// "R" and three digits worth at most 100.
bool rename_status(std::string_view status) {
  // "R087" scores 87 and passes, "R101" scores 101 and fails. The fixed length keeps the score at
  // 999 or less, so the sum cannot overflow.
  if (status.size() != 4 || status[0] != 'R') return false;
  int score = 0;
  for (char c : status.substr(1)) {
    if (c < '0' || c > '9') return false;
    score = score * 10 + (c - '0');
  }
  return score <= 100;
}

// The pack a path belongs to: the segment after "packs/", with a leading
// "system/" ignored.
std::optional<std::string_view> pack_key(std::string_view path) {
  if (path.starts_with("system/")) path.remove_prefix(7);
  if (!path.starts_with("packs/")) return std::nullopt;
  path.remove_prefix(6);
  // With no further slash, find gives npos and the whole rest is the key: "system/packs/core/a.md"
  // and "packs/core" both give "core".
  return path.substr(0, path.find('/'));
}

std::expected<std::string, RepoCommitError> projectable(std::string_view path) {
  if (auto checked = check_projectable_path(path); !checked) return std::unexpected(std::move(checked.error()));
  return std::string(path);
}

}  // namespace

std::vector<std::string> diff_tree_args(std::string from, std::string to) {
  // -r lists the files inside folders instead of the folder entries, -z leaves paths unquoted, and
  // the closing "--" keeps git from reading a tree name as a path.
  return {"diff-tree", "--no-commit-id", "--name-status", "-z", "-r", "-M", "--no-ext-diff", "--no-textconv",
          "-l0",       std::move(from),  std::move(to),   "--"};
}

std::expected<std::string_view, RepoCommitError> take_git_path(Field& field, Field end) {
  if (field == end) return std::unexpected(repo_message_error("truncated Git status"));
  const std::string_view path = *field++;
  if (!text::is_valid_utf8(path)) return std::unexpected(repo_message_error("non-UTF8 Git path"));
  return path;
}

std::expected<std::vector<GitChange>, RepoCommitError> parse_name_status(std::string_view output) {
  std::vector<GitChange> changes;
  if (output.empty()) return changes;
  if (output.back() != '\0') return std::unexpected(repo_message_error("unterminated Git status"));
  // Without this the split would end in an empty field, read as one more status. An "M" and an
  // "a", each ended by a NUL, give exactly two fields.
  output.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto nul = output.find('\0', start);
    fields.push_back(output.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  Field field = fields.begin();
  const Field end = fields.end();
  while (field != end) {
    const std::string_view status = *field++;
    auto first = take_git_path(field, end);
    if (!first) return std::unexpected(std::move(first.error()));
    const bool renamed = status.size() == 4 && status[0] == 'R';

    // A change that only takes a path out of the projection's sight: what
    // was projected there goes, nothing comes from outside.
    if ((status == "D" || renamed) && excluded(*first)) {
      auto gone = projectable(*first);
      if (!gone) return std::unexpected(std::move(gone.error()));
      changes.emplace_back(GitDeleted{std::move(*gone)});
      if (renamed) {
        // The second path is taken even when it is then dropped: left in place, it would be read
        // as the next status.
        auto second = take_git_path(field, end);
        if (!second) return std::unexpected(std::move(second.error()));
        if (!excluded(*second)) {
          auto added = projectable(*second);
          if (!added) return std::unexpected(std::move(added.error()));
          changes.emplace_back(GitAdded{std::move(*added)});
        }
      }
      continue;
    }

    // Additions, modifications and unknown statuses on an excluded path end here, so the exclusion
    // is reported before the status is judged.
    if (excluded(*first)) return std::unexpected(RepoCommitError::excluded_path(std::string(*first)));
    auto path = projectable(*first);
    if (!path) return std::unexpected(std::move(path.error()));
    if (status == "A") {
      changes.emplace_back(GitAdded{std::move(*path)});
    } else if (status == "D") {
      changes.emplace_back(GitDeleted{std::move(*path)});
    } else if (status == "M") {
      changes.emplace_back(GitModified{std::move(*path)});
    } else if (rename_status(status)) {
      auto second = take_git_path(field, end);
      if (!second) return std::unexpected(std::move(second.error()));
      // Moving a projected file to an excluded path fails the whole list; it is not turned into a
      // deletion.
      if (excluded(*second)) return std::unexpected(RepoCommitError::excluded_path(std::string(*second)));
      auto to = projectable(*second);
      if (!to) return std::unexpected(std::move(to.error()));
      const auto from_pack = pack_key(*path);
      const auto to_pack = pack_key(*to);
      // packs/a/x to packs/b/x is split in two. packs/a/x to system/packs/a/x stays a rename, both
      // keys being "a", as does a move with either side in no pack.
      if (from_pack && to_pack && *from_pack != *to_pack) {
        changes.emplace_back(GitDeleted{std::move(*path)});
        changes.emplace_back(GitAdded{std::move(*to)});
      } else {
        changes.emplace_back(GitRenamed{std::move(*path), std::move(*to)});
      }
    } else {
      return std::unexpected(repo_message_error(kUnsupported));
    }
  }
  return changes;
}

}  // namespace kavro::git_snapshot
