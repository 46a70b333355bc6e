/*
 * Refreshes a module root and then its children, with the checks placed so that a refused child
 * stops the run before the root is touched. Discovery runs twice: once for its verdict alone, and
 * again after the root refresh for the list to work on. Each child passes through
 * refresh_module_tree with its record path and prior tree; kept edits and earlier conflicts that
 * are still open are then written to that same record. The outcomes are joined in one result,
 * keyed by child label.
 */
#include "module_refresh/children/child_trees.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "deployment/local_target.hpp"
#include "deployment/release_descriptor.hpp"
#include "fs/fs_error.hpp"
#include "module_git/official_repository.hpp"
#include "module_git/placed_module.hpp"
#include "module_refresh/children/child_discovery.hpp"
#include "module_refresh/tree_path.hpp"
#include "module_refresh/working_tree.hpp"

namespace kavro::module_refresh::children {
namespace {

namespace stdfs = std::filesystem;
using module_refresh::ModuleTreeRecord;
using module_refresh::PriorTree;
using module_refresh::RefreshError;
using module_refresh::TreeRefreshOutcome;

// A release descriptor lists payload digests only; a larger file is not one.
constexpr std::uint64_t kDescriptorLimit = 16ULL << 20;

// The engine tree of the root's active generation, when one is placed.
std::expected<std::optional<PriorTree>, RefreshError> root_prior_tree(const stdfs::path& state_dir) {
  auto active = deployment::read_local_boundary(state_dir / "root-placement");
  if (!active) {
    return std::unexpected(RefreshError::plain(fmt::format("read active root generation: {}", active.error().text())));
  }
  // Nothing placed yet is a valid state and leaves the root without a base.
  if (!*active) return std::nullopt;
  const auto path = **active / "descriptor.json";
  auto bytes = module_refresh::read_optional_file(path, kDescriptorLimit);
  if (!bytes) return std::unexpected(bytes.error());
  // Unlike a missing placement, an active generation without its descriptor is an error.
  // read_optional_file reports a missing file as an empty value, so ENOENT is supplied by hand.
  if (!*bytes) return std::unexpected(RefreshError::at("read", path, fs::Error::from_errno(ENOENT)));
  auto release = deployment::read_release_descriptor(**bytes);
  if (!release) {
    return std::unexpected(
        RefreshError::plain(fmt::format("parse placed root descriptor: {}", release.error().text())));
  }
  return prior_tree_of_release(*release);
}

// A child's conflicts stay listed while its file still differs from the
// engine's (or exists where the engine has none, or is gone where it has).
std::expected<ModuleTreeRecord, RefreshError> carry_conflicts(const ChildTree& child, const ModuleTreeRecord& earlier,
                                                              const TreeRefreshOutcome& outcome) {
  ModuleTreeRecord next;
  if (outcome.kind == TreeRefreshOutcome::Kind::kRefreshed) {
    next = outcome.record;
  } else {
    // The refresh brought no new record, so the earlier file list stays the measure. The earlier
    // conflicts are not copied along: each is tested again below, and only open ones return.
    next.schema = earlier.schema;
    next.commit = earlier.commit;
    next.previous = earlier.previous;
    next.files = earlier.files;
  }
  auto tree = module_refresh::WorkingTree::open(child.directory);
  if (!tree) return std::unexpected(tree.error());
  for (const auto& path : earlier.conflicts) {
    // These paths come from a record file on disk, so each is checked before it is used to read
    // inside the child.
    if (!module_refresh::is_plain_relative_path(path)) {
      return std::unexpected(RefreshError::plain("invalid child conflict path"));
    }
    auto working = tree->read_tree_file(path);
    if (!working) return std::unexpected(working.error());
    auto engine = next.files.find(path);
    // A file that is present is open unless the engine lists it with a matching digest; an absent
    // one is open only if the engine lists it. A conflict therefore closes when the file takes on
    // the engine's content, or when it is deleted and the engine has dropped it too.
    const bool open = *working
                          ? engine == next.files.end() || !module_refresh::digest_matches(**working, engine->second)
                          : engine != next.files.end();
    // refresh_child may have put the same path into the new record as a kept edit, so the search
    // prevents a second entry.
    if (open && std::ranges::find(next.conflicts, path) == next.conflicts.end()) next.conflicts.push_back(path);
  }
  std::sort(next.conflicts.begin(), next.conflicts.end());
  return next;
}

// Takes the child by value because its prior tree is moved into the refresh. The directory, label
// and record path stay usable afterwards.
std::expected<TreeRefreshOutcome, RefreshError> refresh_child(const stdfs::path& engine_dir, ChildTree child) {
  const auto metadata = child.directory / ".kavro";
  struct stat st {};
  // mkdir runs only when stat fails, so the errno reported below is the one from mkdir. Mode 0700
  // gives access to the owner alone.
  if (::stat(metadata.c_str(), &st) != 0 && ::mkdir(metadata.c_str(), 0700) != 0) {
    return std::unexpected(RefreshError::at("create", metadata, fs::Error::from_errno(errno)));
  }
  // Read before the refresh, which gets the same record path: the earlier conflicts are still
  // needed after it.
  auto earlier = module_refresh::read_tree_record(child.record);
  if (!earlier) return std::unexpected(earlier.error());

  auto outcome =
      module_refresh::refresh_module_tree(engine_dir, child.directory, child.record, std::move(child.prior), false);
  if (!outcome) {
    return std::unexpected(RefreshError{fmt::format("child {} refresh", child.label), outcome.error().text()});
  }
  // Written before the earlier conflicts are merged, so the kept edits are already on record as
  // conflicts if carry_conflicts fails.
  if (outcome->kind == TreeRefreshOutcome::Kind::kRefreshed && !outcome->record.kept.empty()) {
    auto& record = outcome->record;
    record.conflicts.insert(record.conflicts.end(), record.kept.begin(), record.kept.end());
    record.kept.clear();
    if (auto written = module_refresh::write_tree_record(child.record, record); !written) {
      return std::unexpected(written.error());
    }
  }
  // Runs whatever kind of outcome the refresh gave, since files may have been settled by hand
  // since the last run. This is the step that drops such conflicts from the record.
  if (*earlier && !(*earlier)->conflicts.empty()) {
    auto next = carry_conflicts(child, **earlier, *outcome);
    if (!next) return std::unexpected(next.error());
    if (auto written = module_refresh::write_tree_record(child.record, *next); !written) {
      return std::unexpected(written.error());
    }
    // Returns the merged record just written, even when the refresh itself reported another kind,
    // so the caller sees the conflicts that remain.
    return TreeRefreshOutcome::refreshed(std::move(*next));
  }
  return std::move(*outcome);
}

}  // namespace

std::expected<module_refresh::TreeRefreshOutcome, module_refresh::RefreshError> refresh_module_trees(
    const std::filesystem::path& engine_dir, const std::filesystem::path& module_root,
    const std::filesystem::path& state_dir, RootTreeBase root_base) {
  // Every child is judged before the root tree is touched.
  if (auto checked = discover_child_trees(module_root, state_dir); !checked) {
    return std::unexpected(checked.error());
  }
  // Starts as a success holding no tree, which is what kUnknown passes on. An error can come only
  // from root_prior_tree.
  std::expected<std::optional<PriorTree>, RefreshError> prior = std::optional<PriorTree>{};
  if (root_base == RootTreeBase::kInstalledRelease) prior = root_prior_tree(state_dir);
  if (!prior) return std::unexpected(prior.error());

  const auto official = module_git::official_repository_url(module_git::official_root_repository_base());
  // Done ahead of the root refresh, so a failure here leaves the root's and the children's files
  // unrefreshed.
  auto home = module_git::configure_placed_module_git(module_root,
                                                      official.value_or(module_git::official_root_repository_base()));
  if (!home) {
    return std::unexpected(
        RefreshError::plain(fmt::format("root tree refresh cannot create module Git home: {}", home.error().message)));
  }

  auto root = module_refresh::refresh_module_tree(engine_dir, module_root, state_dir / "root-tree.json",
                                                  std::move(*prior), true);
  if (!root) return std::unexpected(root.error());

  // The root refresh may have moved legacy child modules into place.
  auto children = discover_child_trees(module_root, state_dir);
  // A child refused only at this second look ends the run with the root already refreshed.
  if (!children) return std::unexpected(children.error());
  if (children->empty()) return std::move(*root);

  TreeRefreshOutcome combined;
  combined.kind = TreeRefreshOutcome::Kind::kRootAndChildren;
  // An outcome cannot contain another of its own type by value, so the root's is held through a
  // shared pointer.
  combined.root = std::make_shared<const TreeRefreshOutcome>(std::move(*root));
  for (auto& child : *children) {
    // Copied first, because the child is moved away on the next line and the label is needed after
    // that.
    std::string label = child.label;
    auto outcome = refresh_child(engine_dir, std::move(child));
    if (!outcome) return std::unexpected(outcome.error());
    combined.children.insert_or_assign(std::move(label), std::move(*outcome));
  }
  return combined;
}

}  // namespace kavro::module_refresh::children
