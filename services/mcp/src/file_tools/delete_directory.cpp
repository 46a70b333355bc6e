/*
 * Answers one delete request with either a preview or a confirmed removal, depending on whether
 * the caller brings a revision. Both ways start with the same pass: folder grant, walk of the
 * tree, then grants over the entries the walk found. The preview hands out the digest of that
 * inventory as the revision. The confirmation repeats the walk and accepts the folder only while
 * the digest still equals that revision and the inventory is still empty. Failures inside these
 * steps travel as error codes and become text in one place, where some turn into small JSON
 * objects and the others into a sentence.
 */
#include "file_tools/delete_directory.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "file_tools/tool_text.hpp"
#include "limit_settings/session_settings.hpp"
#include "repo/dir_confirmed_operation.hpp"
#include "repo/dir_grant_checks.hpp"
#include "repo/dir_inventory.hpp"
#include "repo/dir_operation.hpp"
#include "repo/dir_walk.hpp"
#include "repo/directory_listing.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"

namespace kavro::file_tools {
namespace {

using repo::RepoErrorCode;
using Kind = RepoErrorCode::Kind;

std::unexpected<RepoErrorCode> refuse(Kind kind) { return std::unexpected(RepoErrorCode(kind)); }

std::string refusal_object(std::string_view detail, std::string_view error) {
  return sorted_object_text({
      {"detail", text_value(std::string(detail)), {}},
      {"error", text_value(std::string(error)), {}},
  });
}

// Only the folder itself: no file and no subfolder.
bool is_empty_inventory(const repo::DirectoryInventory& inventory) {
  return inventory.files.empty() && inventory.directories.size() == 1;
}

// Counts slashes plus one, so "docs/a/b" gives 3. An empty path would also give 1, hence paths are
// validated before they are measured here.
std::uint64_t segment_count(std::string_view path) {
  return static_cast<std::uint64_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// The folder grant, the walk and the grants over everything it found.
boost::asio::awaitable<std::expected<repo::DirectoryInventory, RepoErrorCode>> granted_inventory(
    const request::RequestSession& session, const std::string& path) {
  // The folder's own grant is settled before the disk is read, so a caller without it is refused
  // before anything is learned about the tree.
  std::vector<repo::DirectoryGrantCheck> folder_check{repo::directory_grant_check(path)};
  auto folder = co_await repo::check_directory_grants(session, std::move(folder_check));
  if (!folder) co_return std::unexpected(folder.error());
  auto root = repo::open_repo_path(session.repo_target());
  if (!root) co_return std::unexpected(repo::repo_error_from_commit_error(root.error()));
  auto inventory = repo::walk_repo_directory(*root, path);
  if (!inventory) co_return std::unexpected(inventory.error());
  // The entries are known only after the walk, so their grants need this second query.
  auto entry_checks = repo::directory_grant_checks(*inventory, std::nullopt);
  auto granted = co_await repo::check_directory_grants(session, std::move(entry_checks));
  if (!granted) co_return std::unexpected(granted.error());
  co_return std::move(*inventory);
}

// Every entry a valid repository path within the capture depth.
std::expected<void, RepoErrorCode> check_inventory_paths(const repo::DirectoryInventory& inventory,
                                                         std::uint64_t depth_max) {
  auto within = [&](std::string_view path) -> std::expected<void, RepoErrorCode> {
    const auto depth = segment_count(path);
    // A path exactly at the limit passes. With a limit of 3, "a/b/c" is accepted and "a/b/c/d" is
    // refused with depth 4. For a file, its own name counts as a segment too.
    if (depth > depth_max) {
      return std::unexpected(RepoErrorCode::invalid_path_with_message(repo::depth_limit_message(depth, depth_max)));
    }
    return {};
  };
  for (const auto& [path, entry] : inventory.directories) {
    if (auto checked = repo::checked_repo_dir_path(path); !checked) {
      return std::unexpected(repo::repo_error_from_path_error(checked.error()));
    }
    if (auto deep = within(path); !deep) return deep;
  }
  for (const auto& file : inventory.files) {
    if (auto checked = repo::checked_repo_file_path(file.path); !checked) {
      return std::unexpected(repo::repo_error_from_path_error(checked.error()));
    }
    if (auto deep = within(file.path); !deep) return deep;
  }
  return {};
}

// Runs three walks before the removal. The first settles grants and emptiness, the second is held
// against the depth limit, the grants and the revision, and the third confirms the same digest
// right before the tree is changed. Emptiness is tested before the revision, so a folder that
// gained a file since the preview is answered with "not_empty", not "stale_revision".
boost::asio::awaitable<std::expected<repo::DirectoryOperationReport, RepoErrorCode>> confirmed_delete(
    const request::RequestSession& session, std::string path, std::string revision) {
  auto reviewed = co_await granted_inventory(session, path);
  if (!reviewed) co_return std::unexpected(reviewed.error());
  if (!is_empty_inventory(*reviewed)) co_return refuse(Kind::kNotEmpty);
  auto limits = co_await limit_settings::load_files_settings(session);
  // The settings error's own text is dropped here; the caller sees only the general "unavailable"
  // sentence.
  if (!limits) co_return refuse(Kind::kUnavailable);

  // The coroutine has been suspended since the first grant check, so the folder grant is asked
  // again instead of relying on the earlier answer.
  std::vector<repo::DirectoryGrantCheck> folder_check{repo::directory_grant_check(path)};
  auto folder = co_await repo::check_directory_grants(session, std::move(folder_check));
  if (!folder) co_return std::unexpected(folder.error());
  auto root = repo::open_repo_path(session.repo_target());
  if (!root) co_return std::unexpected(repo::repo_error_from_commit_error(root.error()));
  // Text that is not a revision at all gets the same answer as an outdated one, and spares the
  // second walk.
  if (!repo::is_revision_text(revision)) co_return refuse(Kind::kStaleRevision);

  auto second = repo::walk_repo_directory(*root, path);
  if (!second) co_return std::unexpected(second.error());
  if (auto paths = check_inventory_paths(*second, limits->snapshot_depth_max); !paths) {
    co_return std::unexpected(paths.error());
  }
  auto second_checks = repo::directory_grant_checks(*second, std::nullopt);
  auto granted = co_await repo::check_directory_grants(session, std::move(second_checks));
  if (!granted) co_return std::unexpected(granted.error());
  if (repo::directory_inventory_digest(*second) != revision) co_return refuse(Kind::kStaleRevision);

  // The grant query above suspends, and the tree can change meanwhile. From this walk up to the
  // call that applies the removal there is no further suspension, so keep new awaits out of this
  // stretch.
  auto last = repo::walk_repo_directory(*root, path);
  if (!last) co_return std::unexpected(last.error());
  if (repo::directory_inventory_digest(*last) != revision) co_return refuse(Kind::kStaleRevision);
  // The removal works from this inventory alone; it must hold nothing but
  // the folder, whatever revision the caller brought.
  if (!is_empty_inventory(*last)) co_return refuse(Kind::kNotEmpty);
  auto report = co_await repo::apply_directory_operation(*last, *root, session, std::nullopt);
  co_return report;
}

}  // namespace

std::string delete_error_text(const RepoErrorCode& code) {
  // The switch has no default, so a compiler that checks enum switches can point out a newly added
  // kind. The unavailable kind leaves the switch and shares the closing return.
  switch (code.kind()) {
    case Kind::kInvalidPath:
      return "delete_directory: invalid directory operation path";
    case Kind::kInvalidPathWithMessage:
      // This kind carries its own message, such as the depth refusal built while checking the
      // inventory paths.
      return "delete_directory: " + repo::repo_error_message(code);
    case Kind::kForbidden:
      return "delete_directory: folder operation not permitted";
    case Kind::kIncompleteInventory:
      return refusal_object(repo::with_refused_entry("folder inventory is unsafe (symlink or unsupported entry)", code),
                            "incomplete_inventory");
    case Kind::kNotEmpty:
      return refusal_object("delete_directory removes only an explicitly selected empty folder", "not_empty");
    case Kind::kNotFound:
      return "delete_directory: folder not found";
    case Kind::kStaleRevision:
      return refusal_object("folder changed since confirmation; call again without revision to preview",
                            "stale_revision");
    case Kind::kAlreadyExists:
      return "delete_directory: destination already exists";
    case Kind::kUnavailable:
      break;
  }
  return "delete_directory: folder operation is unavailable";
}

boost::asio::awaitable<ToolText> delete_directory_body(tool_kit::DeleteRepoDirectoryArgs args,
                                                       const request::RequestSession& session) {
  // An empty path would select the repository root, which must never be deleted. "docs/" is
  // refused as well, even though "docs" would be accepted.
  if (args.path.empty() || args.path.ends_with('/')) {
    co_return tool_error("delete_directory: select a non-root canonical folder without a trailing slash");
  }
  auto parsed = repo::checked_repo_dir_path(args.path);
  if (!parsed) co_return tool_error("delete_directory: " + parsed.error().text());
  auto path = repo::optional_dir_path(*parsed, false);
  if (!path) co_return tool_error(delete_error_text(path.error()));

  // An empty revision counts as none, so a client that sends "" gets a preview and removes
  // nothing.
  if (!args.revision || args.revision->empty()) {
    auto inventory = co_await granted_inventory(session, *path);
    if (!inventory) co_return tool_error(delete_error_text(inventory.error()));
    co_return sorted_object_text({
        {"canonical_status", text_value("preview"), {}},
        {"empty", json::Value::boolean(is_empty_inventory(*inventory)), {}},
        {"file_count", number_value(inventory->files.size()), {}},
        {"path", text_value(*path), {}},
        {"revision", text_value(repo::directory_inventory_digest(*inventory)), {}},
    });
  }

  auto report = co_await confirmed_delete(session, *path, std::move(*args.revision));
  if (!report) co_return tool_error(delete_error_text(report.error()));
  // A report is answered as an ordinary reply whatever its state. The caller has to read
  // canonical_status, code and uncertain_paths to learn whether the removal went through; code is
  // null when the report has none.
  std::vector<json::Member> members{
      {"affected_paths", string_array(report->affected_paths), {}},
      {"canonical_status", text_value(std::string(repo::directory_operation_state_name(report->state))), {}},
      {"code", report->code ? text_value(*report->code) : json::Value(), {}},
      {"completed_files", number_value(report->completed_files), {}},
      {"file_count", number_value(report->file_count), {}},
      {"path", text_value(report->path), {}},
      {"uncertain_paths", string_array(report->uncertain_paths), {}},
  };
  // Only a committed removal leaves something to sync. The member is appended behind
  // uncertain_paths although its key sorts earlier, so the final order is left to
  // sorted_object_text.
  if (report->state == repo::DirectoryOperationState::kCommitted) {
    members.push_back({"sync_status", text_value("pending"), {}});
  }
  co_return sorted_object_text(std::move(members));
}

}  // namespace kavro::file_tools
