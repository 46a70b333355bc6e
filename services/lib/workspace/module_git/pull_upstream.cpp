/*
 * Brings a remote branch into the module in three stages: check for local work, fetch and merge in
 * a separate checkout, then adopt the result into the module's files. The checkout absorbs merges
 * and conflicts, so a failure before adoption leaves the module's files as they were. With a
 * commit at HEAD, local changes are refused before the fetch and looked for again just before
 * adoption. Without one, the module's files are staged and committed first, or the remote branch
 * is checked out when there is nothing to commit. Whether MERGE_HEAD exists decides if staging
 * mirrors the module or respects an open merge.
 */
#include "module_git/pull_upstream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "fs/directory_chain.hpp"
#include "fs/file_fd.hpp"
#include "git_run/detail/path_kind.hpp"
#include "module_git/adoption.hpp"
#include "module_git/credential_bindings.hpp"
#include "module_git/detail/locked_settings.hpp"
#include "module_git/local_changes.hpp"
#include "module_git/official_repository.hpp"
#include "module_git/settings_gate.hpp"
#include "module_git/source_paths.hpp"
#include "module_git/worktree_files.hpp"
#include "text/join.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

constexpr std::string_view kPullRefused =
    "module_git: pull refused: commit local changes first so they are not overwritten";

git_run::ModuleGitError conflict_error(std::string message) {
  return git_run::ModuleGitError{std::move(message), true};
}

git_run::ModuleGitError stage_error(std::string_view path, const fs::Error& error) {
  return git_run::ModuleGitError::of(
      fmt::format("module_git: cannot stage {}: {}", text::to_utf8_lossy(std::string(path)), error.text()));
}

// Regular files below `dir` (raw relative paths); links and unreadable
// entries are passed over, never followed.
void collect_tree_paths(const fs::DirFd& dir, const std::string& prefix, std::vector<std::string>& out) {
  auto names = fs::list_names(dir);
  if (!names) return;
  for (const auto& name : *names) {
    auto st = fs::status_at(dir, name);
    if (!st || !st->has_value()) continue;
    // Paths are built relative to the starting directory with '/' between segments, the same form
    // as the module listing they are compared with.
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR((*st)->st_mode)) {
      auto sub = fs::open_directory_at(dir, name);
      if (sub) collect_tree_paths(*sub, path, out);
    } else if (S_ISREG((*st)->st_mode)) {
      out.push_back(path);
    }
  }
}

// The directory that holds `path` below `top`, optionally created; nothing
// through a link.
std::expected<fs::DirFd, fs::Error> parent_dir(const fs::DirFd& top, std::string_view path, bool create) {
  // Holds the directory opened last. For "a/b/c.txt" the loop opens a, then b below it, and stops
  // at c.txt, which base_name supplies to the caller.
  std::optional<fs::DirFd> dir;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    const std::string segment(path.substr(start, slash - start));
    const fs::DirFd& from = dir ? *dir : top;
    // The result is dropped because the directory often exists already; if creation really failed,
    // the open on the next step reports it.
    if (create) (void)fs::create_directory_at(from, segment, 0777);
    auto next = fs::open_directory_at(from, segment);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
    start = slash + 1;
  }
  if (dir) return std::move(*dir);
  // A path without a slash opened nothing on the way. The caller gets a descriptor of its own for
  // the top directory, so closing the result does not close `top`.
  const int fd = ::openat(top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fs::Error::from_errno(errno));
  return fs::DirFd(fd);
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::expected<void, fs::Error> copy_into_checkout(const std::filesystem::path& root, const fs::DirFd& checkout,
                                                  const std::string& path) {
  // With O_NOFOLLOW the open fails if the file itself is a link, so a link's target is not copied
  // in its place.
  const int src = ::open((root / path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0) return std::unexpected(fs::Error::from_errno(errno));
  fs::FileFd source(src);
  auto st = fs::status(source);
  if (!st) return std::unexpected(st.error());
  auto dir = parent_dir(checkout, path, true);
  if (!dir) return std::unexpected(dir.error());
  const std::string name = base_name(path);
  // The old entry goes first, so a link planted in the checkout is replaced
  // rather than written through.
  if (auto removed = fs::remove_file_at(*dir, name); !removed && removed.error().os_error != ENOENT) {
    return std::unexpected(removed.error());
  }
  // Exclusive creation fails if something appears under the name after the removal. The file stays
  // private to its owner until its content is written and the source's mode is set.
  auto target = fs::create_exclusive_at(*dir, name, 0600);
  if (!target) return std::unexpected(target.error());
  auto bytes = fs::read_up_to(source, static_cast<std::uint64_t>(st->st_size) + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = fs::write_all(*target, *bytes); !written) return written;
  // Setting the mode on the open file gives the exact bits of the source, the executable bit
  // included, where a mode passed at creation would be cut by the umask.
  return fs::change_mode(*target, st->st_mode & 07777);
}

std::string add_target(const GitSettings& settings) { return settings.directory ? *settings.directory : "."; }

// What the pull saw of the module's files before it went to the network.
struct PendingBeforeFetch {
  std::string base;  // the commit at HEAD then
  std::vector<std::string> pending;
};

// A fetch may take long, and adoption deletes and replaces module files: work
// written in the meantime would go with them. The files are scanned again
// against the commit the first scan used; when anything differs, the working
// copy goes back to that commit and the pull is refused, module files as
// they are.
std::expected<void, git_run::ModuleGitError> refuse_changes_since_scan(const std::filesystem::path& root,
                                                                       const git_run::ModuleGitPaths& paths,
                                                                       const GitSettings& settings,
                                                                       const PendingBeforeFetch& before) {
  // By now HEAD may be the merge result, so the old base is passed in explicitly; the two lists
  // are comparable only because both scans use the same commit.
  auto again = scan_local_changes(root, paths, settings, before.base);
  if (!again) return std::unexpected(again.error());
  if (*again == before.pending) return {};
  // HEAD is still at the base when the fetched tree was identical and no merge ran, and then there
  // is nothing to undo. A failed lookup counts as moved.
  auto head = git_run::run_git(paths, git_run::default_identity(), {"rev-parse", "--verify", "HEAD"});
  if (!head || text::trim_unicode(*head) != before.base) {
    // The hard reset throws away the merge in the checkout only. The fetched commits remain in the
    // repository, so a later pull can merge them again.
    auto reset = git_run::run_git(paths, git_run::default_identity(), {"reset", "-q", "--hard", before.base});
    if (!reset) return std::unexpected(reset.error());
  }
  return std::unexpected(git_run::ModuleGitError::of(std::string(kPullRefused)));
}

}  // namespace

// Compares two listings, the files in the module and the files present in the checkout, and makes
// the checkout follow the module. Outside a merge this is a plain mirror: extra files go and every
// module file is copied. During a merge nothing is removed, and a copy is made only where the
// module's version has to prevail. The index is not touched; add_and_check_staged does that next.
std::expected<void, git_run::ModuleGitError> stage_module_files(const std::filesystem::path& root,
                                                                const git_run::ModuleGitPaths& paths,
                                                                const GitSettings& settings) {
  const auto top = settings.directory ? paths.work_tree / *settings.directory : paths.work_tree;
  auto checkout = fs::open_or_create_path_nofollow(top, 0777);
  if (!checkout)
    return std::unexpected(
        git_run::fs_failure("module_git: cannot create directory checkout: ", checkout.error().error));
  auto known = tracked_module_paths(paths, settings);
  if (!known) return std::unexpected(known.error());
  auto listed = list_worktree_entries(root, paths.git_dir, *known);
  if (!listed) return std::unexpected(listed.error());
  // Raw names are used to open and delete files, while their lossy UTF-8 form is used for lookups
  // in path lists such as `known`; mixing the two would miss names that are not valid UTF-8.
  std::set<std::string> module_files;
  for (const auto& e : *listed) module_files.insert(e.raw);
  std::vector<std::string> present;
  collect_tree_paths(*checkout, "", present);
  // Git keeps MERGE_HEAD for as long as a merge is unfinished, so the file tells whether the
  // checkout holds a half-done merge.
  const bool merging = git_run::detail::names_regular_file(paths.git_dir / "MERGE_HEAD");
  // During a merge, a file missing from the module may be one that upstream has just added;
  // removing it here would turn the addition into a deletion in the merge commit.
  if (!merging) {
    for (const auto& path : present) {
      if (module_files.contains(path)) continue;
      const std::string shown = text::to_utf8_lossy(path);
      // A tracked file that the module listing leaves out by rule is kept, because its absence
      // from the listing does not mean it was deleted. Private source paths get no such exception
      // and are removed.
      if (is_unlisted_worktree_path(path) && !is_private_source_path(path) && known->contains(shown)) continue;
      auto dir = parent_dir(*checkout, path, false);
      if (dir) (void)fs::remove_file_at(*dir, base_name(path));
    }
  }
  // Taken before the removals above, yet exact where it is used: it is consulted only during a
  // merge, when nothing has been removed.
  const std::set<std::string> present_set(present.begin(), present.end());
  // While a merge is open, the module's version wins only where it must: on
  // conflicted paths and on files the module changed since HEAD. Everything
  // else keeps what the merge made of it, so no cleanly merged upstream
  // change is reverted by the module's older copy.
  std::set<std::string, std::less<>> module_wins;
  if (merging) {
    auto edited = scan_local_changes(root, paths, settings);
    if (!edited) return std::unexpected(edited.error());
    module_wins.insert(edited->begin(), edited->end());
    for (auto& path : conflicted_paths(paths, settings)) module_wins.insert(std::move(path));
  }
  for (const auto& path : module_files) {
    if (merging && present_set.contains(path) && !module_wins.contains(text::to_utf8_lossy(path))) continue;
    // A module file that HEAD has and the checkout lacks is taken as deleted by the merge and
    // stays deleted. If HEAD lacks it too, it is new in the module and is copied.
    if (merging && !present_set.contains(path)) {
      // Git resolves "HEAD:<path>" from the repository root, while `path` is relative to the
      // published directory, so the lookup needs the converted path.
      const std::string repository_path = add_published_directory(settings, path);
      if (git_run::run_git(paths, git_run::default_identity(), {"cat-file", "-e", "HEAD:" + repository_path})) continue;
    }
    if (auto copied = copy_into_checkout(root, *checkout, path); !copied) {
      return std::unexpected(stage_error(path, copied.error()));
    }
  }
  return {};
}

std::expected<bool, git_run::ModuleGitError> add_and_check_staged(const git_run::ModuleGitPaths& paths,
                                                                  const GitSettings& settings) {
  // With -A deletions are staged as well, so files removed by stage_module_files count as changes.
  // The pathspec keeps the rest of the repository out when a directory is set.
  auto added = git_run::run_git(paths, git_run::default_identity(), {"add", "-A", "--", add_target(settings)});
  if (!added) return std::unexpected(added.error());
  auto staged = git_run::run_git(paths, git_run::default_identity(), {"diff", "--cached", "--name-only"});
  if (!staged) return std::unexpected(staged.error());
  // The diff compares the index with HEAD and prints one name per changed file, so empty output
  // means there is nothing to commit.
  return !text::trim_unicode(*staged).empty();
}

// Finds differences by actually staging: the module is copied into the checkout and Git compares
// the result with HEAD. The checkout is therefore rewritten even when the answer is that nothing
// changed.
std::expected<void, git_run::ModuleGitError> refuse_staged_local_changes(const std::filesystem::path& root,
                                                                         const git_run::ModuleGitPaths& paths,
                                                                         const GitSettings& settings) {
  if (auto staged = stage_module_files(root, paths, settings); !staged) return staged;
  auto any = add_and_check_staged(paths, settings);
  if (!any) return std::unexpected(any.error());
  if (!*any) return {};
  // A mixed reset clears the index but leaves the checkout's files alone; without it the refused
  // changes would stay staged for the next operation.
  auto reset = git_run::run_git(paths, git_run::default_identity(), {"reset", "--mixed", "HEAD"});
  if (!reset) return std::unexpected(reset.error());
  return std::unexpected(git_run::ModuleGitError::of(std::string(kPullRefused)));
}

std::expected<void, git_run::ModuleGitError> merge_fetched_branch(const git_run::ModuleGitPaths& paths,
                                                                  const git_run::GitIdentity& identity,
                                                                  const GitSettings& settings,
                                                                  const std::string& remote_ref) {
  // Unrelated histories have to be allowed because on a first pull the local commit was made from
  // the module's files and shares no ancestor with the remote branch.
  auto merged = git_run::run_git(paths, identity, {"merge", "--no-edit", "--allow-unrelated-histories", remote_ref});
  if (merged) return {};
  // Git fails alike for conflicts and for other reasons. Conflicted paths tell them apart: with
  // none, Git's own error is passed on. A conflicted merge is not aborted, so MERGE_HEAD remains
  // for the later steps that finish it.
  const auto conflicts = conflicted_paths(paths, settings);
  if (conflicts.empty()) return std::unexpected(merged.error());
  return std::unexpected(conflict_error("module_git: conflict: resolve " + text::join(conflicts, ", ") +
                                        " then commit. Live module files were not overwritten with merge markers."));
}

std::expected<ModuleGitStatus, git_run::ModuleGitError> finish_merge(const std::filesystem::path& root,
                                                                     const git_run::ModuleGitPaths& paths,
                                                                     const GitSettings& settings) {
  // Adoption comes before the status so that the status describes the module as it is after the
  // change. Conflicts found afterwards turn the result into an error, although the adoption has
  // already run.
  if (auto adopted = adopt_checkout(root, paths, settings); !adopted) return std::unexpected(adopted.error());
  auto status = status_after_change(root, paths, settings);
  if (!status) return status;
  if (!status->conflicts.empty()) {
    return std::unexpected(conflict_error("module_git: conflict: resolve " + text::join(status->conflicts, ", ") +
                                          " then commit. Files were not silently discarded."));
  }
  return status;
}

std::expected<ModuleGitStatus, git_run::ModuleGitError> pull_upstream(const std::filesystem::path& root,
                                                                      const git_run::GitIdentity& identity,
                                                                      const GitCredential& credential,
                                                                      PullSource source) {
  auto opened = detail::lock_and_read_settings(root);
  if (!opened) return std::unexpected(opened.error());
  // A reference into `opened`, which therefore has to stay alive until the function returns.
  const git_run::ModuleGitPaths& paths = opened->paths;
  if (!opened->saved)
    return std::unexpected(git_run::ModuleGitError::of("module_git: configure a repository before pull"));
  auto checked = normalize_git_settings(std::move(*opened->saved));
  if (!checked) return std::unexpected(checked.error());
  const GitSettings& settings = *checked;
  const bool from_upstream = source == PullSource::kUpstream;
  if (from_upstream && !settings.upstream) {
    return std::unexpected(git_run::ModuleGitError::of("module_git: pull_upstream requires an upstream repository"));
  }
  if (auto prepared = git_run::prepare_git_dir(paths); !prepared) return std::unexpected(prepared.error());
  // The fetch below names its remote only as "origin" or "upstream", so the remotes have to match
  // the saved settings before it runs.
  if (auto remotes = sync_remotes(paths, settings); !remotes) return std::unexpected(remotes.error());
  // Scanned before the network is used, as the result is both the reason to refuse now and the
  // reference for the second scan after the fetch.
  auto pending = scan_local_changes(root, paths, settings);
  if (!pending) return std::unexpected(pending.error());
  const bool has_head = git_run::has_head_commit(paths);
  // Without a commit the module's files are committed after the fetch, so
  // what was written meanwhile is part of the merge.
  std::optional<PendingBeforeFetch> before;
  if (has_head) {
    auto base = git_run::run_git(paths, git_run::default_identity(), {"rev-parse", "--verify", "HEAD"});
    if (!base) return std::unexpected(base.error());
    before = PendingBeforeFetch{std::string(text::trim_unicode(*base)), *pending};
  }
  // With a merge open, pending changes are expected and both refusals are skipped. Git itself will
  // not start a second merge while MERGE_HEAD exists.
  if (has_head && !git_run::detail::names_regular_file(paths.git_dir / "MERGE_HEAD")) {
    if (!pending->empty()) return std::unexpected(git_run::ModuleGitError::of(std::string(kPullRefused)));
    // An empty scan is not enough to go on: the files are also staged, and Git's own comparison
    // with HEAD must come out empty.
    if (auto refused = refuse_staged_local_changes(root, paths, settings); !refused) {
      return std::unexpected(refused.error());
    }
  }

  const RemoteSide side = from_upstream ? RemoteSide::kUpstream : RemoteSide::kRepository;
  auto resolved = settings_for_network_credential(root, settings, side, credential);
  if (!resolved) return std::unexpected(resolved.error());
  const GitCredential official = official_github_token_from_env();
  const GitCredential& chosen = choose_network_credential(*resolved, side, credential, official);
  // The built-in connection counts only when the URL is an official one too. Without a token the
  // pull stops here, before any network access.
  const bool official_used =
      side_connection_name(*resolved, side) == "tolvarn" && official_repository_url(side_url(*resolved, side));
  if (official_used && !official.token) {
    return std::unexpected(
        git_run::ModuleGitError::of(git_run::ModuleGitErrc::kCredentialRequired, std::string(kOfficialUnavailable)));
  }
  const std::string remote = from_upstream ? "upstream" : "origin";
  // An upstream without a branch of its own uses the repository's branch: with branch "main" and
  // no upstream_branch, the ref merged below is upstream/main.
  const std::string branch = from_upstream && settings.upstream_branch ? *settings.upstream_branch : settings.branch;
  if (auto fetched = run_network_git(paths, identity, chosen, {"fetch", remote}); !fetched) {
    return std::unexpected(official_credential_error(official_used, std::move(fetched.error())));
  }
  const std::string remote_ref = remote + "/" + branch;
  // A fetch of the whole remote succeeds even if the wanted branch does not exist, so the ref is
  // checked here to give a clear error instead of a failed merge.
  if (!git_run::run_git(paths, identity, {"rev-parse", "--verify", remote_ref})) {
    return std::unexpected(
        git_run::ModuleGitError::of(fmt::format("module_git: {} has no branch `{}`", remote, branch)));
  }
  if (has_head) {
    // With identical trees no merge is made and HEAD stays where it is, but the checkout is still
    // adopted so that the module matches it.
    if (same_tree_as_head(paths, identity, remote_ref)) {
      if (auto kept = refuse_changes_since_scan(root, paths, settings, *before); !kept)
        return std::unexpected(kept.error());
      if (auto adopted = adopt_checkout(root, paths, settings); !adopted) return std::unexpected(adopted.error());
      return status_after_change(root, paths, settings);
    }
    if (auto merged = merge_fetched_branch(paths, identity, settings, remote_ref); !merged) {
      return std::unexpected(merged.error());
    }
    // Has to stand between the merge and the adoption: earlier it would miss files written during
    // the merge, later they would already be replaced. `before` is set whenever has_head is true.
    if (auto kept = refuse_changes_since_scan(root, paths, settings, *before); !kept)
      return std::unexpected(kept.error());
    return finish_merge(root, paths, settings);
  }
  // From here on HEAD had no commit. The module's files are committed first so that the merge can
  // weigh them against the remote branch instead of overwriting them.
  if (auto staged = stage_module_files(root, paths, settings); !staged) return std::unexpected(staged.error());
  auto any = add_and_check_staged(paths, settings);
  if (!any) return std::unexpected(any.error());
  if (*any) {
    auto committed = git_run::run_git(paths, identity, {"commit", "-m", "Local module files before first pull"});
    if (!committed) return std::unexpected(committed.error());
  }
  // Asked again because the commit above may have created HEAD; `has_head` still holds the answer
  // from before. If nothing was staged there is still no commit, and the branch is checked out
  // below.
  if (git_run::has_head_commit(paths)) {
    if (auto merged = merge_fetched_branch(paths, identity, settings, remote_ref); !merged) {
      return std::unexpected(merged.error());
    }
    return finish_merge(root, paths, settings);
  }
  // With -B the local branch is created, or moved if it exists, to point at the fetched commit.
  auto checked_out = git_run::run_git(paths, identity, {"checkout", "-B", branch, remote_ref});
  if (!checked_out) return std::unexpected(checked_out.error());
  return finish_merge(root, paths, settings);
}

}  // namespace kavro::module_git
