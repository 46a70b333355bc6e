/*
 * Brings a module tree to the engine's current commit, or finds that it is already there.
 * refresh_module_tree runs fixed steps: checks, choosing a base to compare with, retiring old
 * documentation folders, rewriting links, merging, and writing the tree record. One record and one
 * rename list are filled along the way and handed from step to step. The first error ends the run
 * and leaves earlier changes in place; the record is written only after the merge has succeeded.
 */
#include "module_refresh/root_refresh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "deployment/deployment_errors.hpp"
#include "deployment/engine_source.hpp"
#include "deployment/release_package.hpp"
#include "fs/dir_fd.hpp"
#include "limit_settings/git_limits.hpp"
#include "module_refresh/moved_links.hpp"
#include "module_refresh/tree_merge.hpp"
#include "module_refresh/tree_path.hpp"
#include "module_refresh/tree_renames.hpp"
#include "module_refresh/working_tree.hpp"
#include "module_root/layout_migration.hpp"
#include "module_root/module_configuration.hpp"
#include "repo/module_layout.hpp"
#include "text/join.hpp"
#include "text/utf8.hpp"

namespace kavro::module_refresh {
namespace {

namespace stdfs = std::filesystem;

// The engine package a tree is read with: 65,536 files, 32 MiB.
constexpr std::uint64_t kPackageFiles = 65536;
constexpr std::uint64_t kPackageBytes = 32ULL * 1024 * 1024;

// Documentation files are read whole whatever their size: a large one is
// kept, never refused.
constexpr std::uint64_t kUnbounded = UINT64_MAX;

// Old documentation folders, retired into system/ in this order.
constexpr std::array<std::string_view, 2> kLegacyDocFolders = {"database-docs", "system-docs"};

// The first 9 characters of a commit, all of it when shorter.
std::string_view short_commit(std::string_view commit) { return commit.substr(0, 9); }

// The error number is a parameter, so a caller has to pick up errno before another call can change
// it.
std::unexpected<RefreshError> fail_at(std::string_view step, const stdfs::path& path, int number) {
  return std::unexpected(RefreshError::at(step, path, fs::Error::from_errno(number)));
}

// An empty digest list counts as no answer, so the next source of a base gets its turn. Taken as a
// real base, it would claim that the previous commit held no files.
std::optional<TreeDigests> non_empty(const TreeDigests& files) {
  if (files.empty()) return std::nullopt;
  return files;
}

TreeDigests digests_of(const UpstreamTree& files) {
  TreeDigests out;
  for (const auto& [path, bytes] : files) out.emplace(path, content_digest(bytes));
  return out;
}

// A mixed layout fails in both uses. An incomplete one is accepted for the base, which may lack
// system/declaration.json, but not for the upstream package.
std::expected<void, RefreshError> refuse_mixed(const PackageLayout& layout, bool accept_incomplete) {
  if (layout.kind == PackageLayout::Kind::kMixed) {
    return std::unexpected(RefreshError::plain(fmt::format("module layout is mixed: {}", layout.message)));
  }
  if (layout.kind == PackageLayout::Kind::kIncomplete && !accept_incomplete) {
    return std::unexpected(RefreshError::plain(fmt::format("module layout is incomplete: {}", layout.message)));
  }
  return {};
}

// Looks at the module directory on disk, where refuse_mixed judges a list of package paths. Only
// kInvalidLayout is refused here.
std::expected<void, RefreshError> refuse_mixed_root(const stdfs::path& module_root) {
  auto check = repo::check_module_layout(module_root);
  if (check.kind == repo::LayoutCheck::Kind::kInvalidLayout) {
    return std::unexpected(RefreshError::plain(fmt::format("module layout is mixed: {}", check.message)));
  }
  return {};
}

// Opens the parent and removes the entry by its bare name below that descriptor, instead of
// walking the full path a second time. `directory` must match what the entry is, which
// prune_retired_docs learns from lstat beforehand.
std::expected<void, RefreshError> remove_entry(const stdfs::path& path, bool directory) {
  auto parent = fs::open_path_nofollow(path.parent_path());
  if (!parent) return std::unexpected(RefreshError::at("remove", path, parent.error().error));
  const auto name = path.filename().string();
  auto removed = directory ? fs::remove_directory_at(*parent, name) : fs::remove_file_at(*parent, name);
  if (!removed) return std::unexpected(RefreshError::at("remove", path, removed.error()));
  return {};
}

// The names are returned as a list of their own, so the caller can delete entries while going
// through them.
std::expected<std::vector<std::string>, RefreshError> listing(const stdfs::path& path) {
  auto dir = fs::open_path_nofollow(path);
  if (!dir) return std::unexpected(RefreshError::at("read", path, dir.error().error));
  auto names = fs::list_names(*dir);
  if (!names) return std::unexpected(RefreshError::at("read", path, names.error().error));
  return std::move(*names);
}

// The text of a doc key: the tree path with backslashes as slashes.
std::string doc_key(const stdfs::path& module_root, const stdfs::path& file) {
  // Worked out from the path text alone, without asking the disk: below /m, the file
  // /m/system-docs/a/b.md gives system-docs/a/b.md, the form in which the base is searched.
  auto relative = file.lexically_relative(module_root);
  std::string key;
  for (const auto& part : relative) {
    if (!key.empty()) key.push_back('/');
    key.append(text::to_utf8_lossy(part.string()));
  }
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

// Retires one old documentation folder into system/: unchanged engine files
// go, the rest moves and is listed as updated.
std::expected<void, RefreshError> retire_doc_folder(const stdfs::path& module_root, std::string_view folder,
                                                    const UpstreamTree& upstream,
                                                    const std::optional<TreeDigests>& base, ModuleTreeRecord& record,
                                                    TreeRenames& renames, const WorkingTree& tree) {
  // The slash limits the match to paths inside the folder: system-docs/a.md matches,
  // system-docs-old/a.md does not.
  const std::string prefix = fmt::format("{}/", folder);
  for (const auto& [path, bytes] : upstream) {
    if (path.starts_with(prefix)) return {};  // the engine still ships it at the top level
  }
  const auto path = module_root / folder;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_at("inspect", path, errno);
  }
  // Pruning comes before the listing, so files deleted here appear in `removed` and not also among
  // the moved ones.
  if (auto pruned = prune_retired_docs(module_root, path, base, record); !pruned) return pruned;
  std::vector<std::string> remaining;
  // Listed before the move, while the files still have the old paths that become the keys of
  // moved_files.
  if (auto listed = tree.collect_regular_files(folder, remaining); !listed) return listed;
  const std::string destination = fmt::format("system/{}", folder);
  module_root::LayoutNotes notes;
  auto moved = module_root::move_without_overwrite(path, module_root / "system" / folder, folder, destination, notes);
  if (!moved) return std::unexpected(RefreshError::plain(moved.error().text));
  // The move can return without an error and still leave notes. They end the refresh here, before
  // a path is recorded as moved.
  if (!notes.empty()) {
    return std::unexpected(RefreshError::plain(fmt::format("retired documentation: {}", text::join(notes, "; "))));
  }
  for (const auto& file : remaining) {
    auto relative = tree_path_of_relative(file);
    if (!relative) return std::unexpected(RefreshError::plain("retired doc outside module"));
    // For example, database-docs/a.md becomes system/database-docs/a.md, in line with
    // `destination`. The new path goes into `updated` and, as the target of the old one, into the
    // rename list.
    auto new_path = fmt::format("system/{}", *relative);
    record.updated.push_back(new_path);
    renames.moved_files.insert_or_assign(*relative, std::move(new_path));
  }
  renames.moved_dirs.insert_or_assign(std::string(folder), destination);
  return {};
}

}  // namespace

// Sets the commit and leaves the record at its default; refreshed() does the reverse, since its
// record has a commit of its own. summarize_refresh reads each kind accordingly.
TreeRefreshOutcome TreeRefreshOutcome::unchanged(std::string commit) {
  TreeRefreshOutcome out;
  out.kind = Kind::kUnchanged;
  out.commit = std::move(commit);
  return out;
}

TreeRefreshOutcome TreeRefreshOutcome::refreshed(ModuleTreeRecord record) {
  TreeRefreshOutcome out;
  out.kind = Kind::kRefreshed;
  out.record = std::move(record);
  return out;
}

// Keeps the byte order of the map, so the leftover that classify_package_layout names is the first
// one in that order.
std::vector<std::string> paths_of(const TreeDigests& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& [path, digest] : files) out.push_back(path);
  return out;
}

// Sorts a package by where its declaration lies, and the order of the checks matters. A
// declaration.json at the root means mixed whatever else is there. Without either declaration the
// package is incomplete, even if a leftover was seen. A leftover makes it mixed only next to
// system/declaration.json, and just the first one is named.
PackageLayout classify_package_layout(const std::vector<std::string>& paths) {
  bool root_declaration = false;
  bool system_declaration = false;
  std::optional<std::string> leftover;
  for (const auto& path : paths) {
    if (path == "declaration.json") {
      root_declaration = true;
    } else if (path == "system/declaration.json") {
      system_declaration = true;
    } else if (!leftover && deployment::is_placeable_relative_path(path)) {
      leftover = fmt::format("leftover {}", path);
    }
  }
  using Kind = PackageLayout::Kind;
  if (root_declaration && system_declaration)
    return {Kind::kMixed, "both declaration.json and system/declaration.json"};
  if (root_declaration) return {Kind::kMixed, "declaration.json at the module root"};
  if (!system_declaration) return {Kind::kIncomplete, "no declaration.json"};
  if (leftover) return {Kind::kMixed, std::move(*leftover)};
  return {};
}

// Serves the current commit and, through from_engine, the previous one, so both sides of the
// comparison are read from the same subfolder and under the same limits.
std::expected<UpstreamTree, std::string> read_engine_package(const std::filesystem::path& engine_dir,
                                                             const std::string& repository, const std::string& commit,
                                                             bool root) {
  limit_settings::GitLimits limits;
  limits.repository_files = kPackageFiles;
  limits.repository_bytes = kPackageBytes;
  const deployment::ModuleSource source{repository, commit, root ? "repo/modules/root" : "repo/modules/core"};
  return deployment::check_release_package(engine_dir, source, root, limits);
}

// An entry of another type under one of these names counts too, and a failed lstat counts as
// absent. A true answer keeps refresh_module_tree from stopping early although the commit has not
// changed.
bool has_legacy_doc_folders(const std::filesystem::path& module_root) {
  return std::ranges::any_of(kLegacyDocFolders, [&](std::string_view folder) {
    struct stat st {};
    return ::lstat((module_root / folder).c_str(), &st) == 0;
  });
}

// Works from the leaves up: the children of a directory are handled first, then the directory
// itself goes if nothing is left in it. A file is deleted only when its bytes match the base
// digest under its key; edited and unknown files stay for the move that follows. A symbolic link
// or special file ends the walk with an error, and files deleted before that stay deleted.
std::expected<void, RefreshError> prune_retired_docs(const std::filesystem::path& module_root,
                                                     const std::filesystem::path& path,
                                                     const std::optional<TreeDigests>& base, ModuleTreeRecord& record) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_at("inspect", path, errno);
  if (S_ISDIR(st.st_mode)) {
    auto names = listing(path);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (auto pruned = prune_retired_docs(module_root, path / name, base, record); !pruned) return pruned;
    }
    // Listed again because the first list dates from before the pruning.
    auto after = listing(path);
    if (!after) return std::unexpected(after.error());
    if (after->empty()) return remove_entry(path, true);
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(
        RefreshError::plain(fmt::format("retired documentation {} is a symlink; preserved", path.string())));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(RefreshError::plain(
        fmt::format("retired documentation {} is not an authored file or directory; preserved", path.string())));
  }
  const auto key = doc_key(module_root, path);
  auto bytes = read_optional_file(path, kUnbounded);
  if (!bytes) return std::unexpected(bytes.error());
  // The file was there for lstat but is gone now, which is reported as an error and not passed
  // over.
  if (!*bytes) return std::unexpected(RefreshError::at("read", path, fs::Error::from_errno(ENOENT)));
  // Without a base nothing shows that the file came from the engine, so it stays.
  if (!base) return {};
  auto known = base->find(key);
  if (known == base->end() || !digest_matches(**bytes, known->second)) return {};
  if (auto removed = remove_entry(path, false); !removed) return removed;
  // Noted only once the removal has succeeded, so the list names files that are really gone.
  record.removed.push_back(key);
  return {};
}

std::expected<TreeRefreshOutcome, RefreshError> refresh_module_tree(const std::filesystem::path& engine_dir,
                                                                    const std::filesystem::path& module_root,
                                                                    const std::filesystem::path& record_path,
                                                                    std::optional<PriorTree> prior, bool root) {
  const std::optional<PriorTree> prior_tree = std::move(prior);
  if (auto configured = module_root::check_module_configuration(module_root); !configured) {
    return std::unexpected(RefreshError::plain(fmt::format("module configuration: {}", configured.error())));
  }
  std::error_code ec;
  // This form of canonical reports through `ec` instead of throwing, and it fails if the directory
  // does not exist.
  const auto engine = stdfs::canonical(engine_dir, ec);
  if (ec) return std::unexpected(RefreshError{"resolve engine source repository", ec.message()});
  auto identity = deployment::engine_source_identity(engine);
  if (!identity) {
    return std::unexpected(RefreshError::plain(
        fmt::format("engine source identity: {}", deployment::source_payload_error_text(identity.error()))));
  }
  const std::string& commit = identity->commit;

  auto stored = read_tree_record(record_path);
  if (!stored) return std::unexpected(stored.error());
  std::optional<std::string> previous;
  // A stored record wins over `prior`, whose commit counts only when there is no record.
  if (*stored) {
    previous = (*stored)->commit;
  } else if (prior_tree) {
    previous = prior_tree->commit;
  }

  // The short way out: the engine package is not read, but a mixed layout on disk is still
  // refused.
  if (previous && *previous == commit && !has_legacy_doc_folders(module_root)) {
    if (auto layout = refuse_mixed_root(module_root); !layout) return std::unexpected(layout.error());
    return TreeRefreshOutcome::unchanged(commit);
  }

  auto upstream = read_engine_package(engine, identity->repository, commit, root);
  if (!upstream) {
    return std::unexpected(
        RefreshError{fmt::format("read engine files at {}", short_commit(commit)), upstream.error()});
  }

  // The record's digests or the installed release's stand in when the
  // engine no longer has the previous commit; for a root tree the engine
  // itself is asked first, since its record may predate its own edits.
  std::optional<TreeDigests> base;
  if (previous) {
    auto from_record = [&]() -> std::optional<TreeDigests> {
      if (*stored) {
        if (auto files = non_empty((*stored)->files)) return files;
      }
      if (prior_tree) return non_empty(prior_tree->files);
      return std::nullopt;
    };
    auto from_engine = [&]() -> std::optional<TreeDigests> {
      auto earlier = read_engine_package(engine, identity->repository, *previous, root);
      // An unreadable previous commit is not an error; it leaves the choice to the other source,
      // or the refresh without a base.
      if (!earlier) return std::nullopt;
      return digests_of(*earlier);
    };
    if (root) {
      base = from_engine();
      if (!base) base = from_record();
    } else {
      base = from_record();
      if (!base) base = from_engine();
    }
  }

  ModuleTreeRecord record;
  record.schema = kTreeRecordSchema;
  record.commit = commit;
  record.previous = previous;
  // Taken from upstream and not from the disk, so that in a later run with these digests as its
  // base an edited file differs from its entry.
  record.files = digests_of(*upstream);

  // The layouts of upstream, base and disk are all checked before the first folder is retired, so
  // a refusal here comes ahead of the moves and deletions below.
  if (auto layout = refuse_mixed(classify_package_layout(paths_of(*upstream)), false); !layout) {
    return std::unexpected(layout.error());
  }
  if (base) {
    if (auto layout = refuse_mixed(classify_package_layout(paths_of(*base)), true); !layout) {
      return std::unexpected(layout.error());
    }
  }
  if (auto layout = refuse_mixed_root(module_root); !layout) return std::unexpected(layout.error());

  auto tree = WorkingTree::open(module_root);
  if (!tree) return std::unexpected(tree.error());
  TreeRenames renames;
  for (auto folder : kLegacyDocFolders) {
    auto retired = retire_doc_folder(module_root, folder, *upstream, base, record, renames, *tree);
    if (!retired) return std::unexpected(retired.error());
  }
  // Runs after the loop, when the moves of both folders are known, so a link from one retired
  // folder into the other can be followed.
  if (auto rewritten = rewrite_moved_links(*tree, renames, *upstream); !rewritten) {
    return std::unexpected(rewritten.error());
  }

  // Reached with an unchanged commit when an old folder exists but had nothing to retire, for
  // example because the engine still ships it. The merge and the record are then skipped.
  if (previous && *previous == commit && record.updated.empty() && record.removed.empty()) {
    return TreeRefreshOutcome::unchanged(commit);
  }
  if (auto merged = merge_module_tree(*tree, *upstream, base, record); !merged) return std::unexpected(merged.error());
  // If the merge fails, this line is not reached and the earlier record stays, so the next run
  // starts from the same previous commit.
  if (auto written = write_tree_record(record_path, record); !written) return std::unexpected(written.error());
  return TreeRefreshOutcome::refreshed(std::move(record));
}

// Turns an outcome into text, calling itself for the root and for each child of a combined
// outcome, which gives one line per plain outcome. The counts are the sizes of the record's lists,
// and the details in brackets are added only when there are paths to name.
std::string summarize_refresh(const TreeRefreshOutcome& outcome) {
  switch (outcome.kind) {
    case TreeRefreshOutcome::Kind::kUnchanged:
      return fmt::format("root tree already at engine source {}", short_commit(outcome.commit));
    case TreeRefreshOutcome::Kind::kRefreshed: {
      const auto& r = outcome.record;
      std::string line =
          fmt::format("root tree refreshed {} → {}: {} updated, {} removed, {} administrator edits kept, {} conflicts",
                      r.previous ? std::string(short_commit(*r.previous)) : std::string("(unknown base)"),
                      short_commit(r.commit), r.updated.size(), r.removed.size(), r.kept.size(), r.conflicts.size());
      if (!r.conflicts.empty()) line += fmt::format(" (kept as edited: {})", text::join(r.conflicts, ", "));
      if (!r.updated.empty() || !r.removed.empty()) {
        line += fmt::format(" (adopted: {}; removed: {})", text::join(r.updated, ", "), text::join(r.removed, ", "));
      }
      return line;
    }
    case TreeRefreshOutcome::Kind::kRootAndChildren: {
      std::vector<std::string> lines;
      if (outcome.root) lines.push_back(summarize_refresh(*outcome.root));
      for (const auto& [label, child] : outcome.children) {
        std::string_view summary_view;
        // The view points into this string, so the string must live until the line has been
        // formatted.
        std::string summary = summarize_refresh(child);
        summary_view = summary;
        // Cuts the five characters of "root ", so that "root tree refreshed" reads "child a: tree
        // refreshed" for a child labelled a.
        if (summary_view.starts_with("root ")) summary_view.remove_prefix(5);
        lines.push_back(fmt::format("child {}: {}", label, summary_view));
      }
      return text::join(lines, "\n");
    }
  }
  return {};
}

}  // namespace kavro::module_refresh
