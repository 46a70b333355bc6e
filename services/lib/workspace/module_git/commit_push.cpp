/*
 * Records module files as commits in the working copy's git directory and sends HEAD to the
 * configured branch. Commit and push both begin by taking the operation lock and reading the saved
 * settings under it, then prepare the git directory and point the remotes before looking at any
 * changes. A commit ends in a plain status or, when a merge was open, in finish_merge. A push goes
 * ahead only with no open merge and no local changes. The lock lives in a local value, so it is
 * still held while the returned status is built.
 */
#include "module_git/commit_push.hpp"

#include "git_run/detail/path_kind.hpp"
#include "module_git/credential_bindings.hpp"
#include "module_git/detail/locked_settings.hpp"
#include "module_git/local_changes.hpp"
#include "module_git/pull_upstream.hpp"
#include "module_git/settings_gate.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

// Keeps the lock together with what was read under it: the paths and settings stay current only as
// long as this value lives.
struct Prepared {
  git_run::GitLockGuard lock;
  git_run::ModuleGitPaths paths;
  GitSettings settings;
};

// `missing` is the error text when nothing has been saved, so each caller can name its own action.
// On an early return the lock goes away with `opened`.
std::expected<Prepared, git_run::ModuleGitError> locked_settings(const std::filesystem::path& root,
                                                                 std::string_view missing) {
  auto opened = detail::lock_and_read_settings(root);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->saved) return std::unexpected(git_run::ModuleGitError::of(std::string(missing)));
  auto settings = normalize_git_settings(std::move(*opened->saved));
  if (!settings) return std::unexpected(settings.error());
  // Moving the lock out hands it to the caller; left in `opened`, it would be released on return.
  return Prepared{std::move(opened->lock), std::move(opened->paths), std::move(*settings)};
}

}  // namespace

std::expected<ModuleGitStatus, git_run::ModuleGitError> commit_module_changes(const std::filesystem::path& root,
                                                                              std::string_view message,
                                                                              const git_run::GitIdentity& identity) {
  // `trimmed` below is a view into this string, so it must stay alive until git has been given the
  // message.
  const std::string lossy = text::to_utf8_lossy(std::string(message));
  const std::string_view trimmed = text::trim_unicode(lossy);
  if (trimmed.empty() || trimmed.size() > 4096) {
    return std::unexpected(
        git_run::ModuleGitError::of("module_git: commit requires a nonempty message of at most 4096 characters"));
  }
  // A command-line argument ends at its first NUL, so the rest of the message would be lost
  // without notice.
  if (trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(git_run::ModuleGitError::of("module_git: commit message cannot contain NUL"));
  }
  auto prepared = locked_settings(root, "module_git: configure a repository before commit");
  if (!prepared) return std::unexpected(prepared.error());
  const auto& [lock, paths, settings] = *prepared;
  if (auto ok = git_run::prepare_git_dir(paths); !ok) return std::unexpected(ok.error());
  if (auto ok = sync_remotes(paths, settings); !ok) return std::unexpected(ok.error());
  if (auto ok = stage_module_files(root, paths, settings); !ok) return std::unexpected(ok.error());
  auto staged = add_and_check_staged(paths, settings);
  if (!staged) return std::unexpected(staged.error());
  // Read before the commit, because a commit that concludes a merge removes MERGE_HEAD and the
  // answer would be gone afterwards.
  const bool merging = git_run::detail::names_regular_file(paths.git_dir / "MERGE_HEAD");
  // A merge resolved entirely to the current side stages no difference, yet it still needs a
  // commit to record its second parent. That is why an open merge passes with nothing staged.
  if (!*staged && !merging) return std::unexpected(git_run::ModuleGitError::of("module_git: nothing to commit"));
  auto committed = git_run::run_git(paths, identity, {"commit", "-m", std::string(trimmed)});
  if (!committed) return std::unexpected(committed.error());
  // MERGE_HEAD still being there means the merge was not concluded, so finish_merge must not run.
  if (git_run::detail::names_regular_file(paths.git_dir / "MERGE_HEAD")) {
    return std::unexpected(git_run::ModuleGitError::of(
        "module_git: commit: unresolved conflicts remain; edit the listed files then commit again"));
  }
  if (!merging) return status_after_change(root, paths, settings);
  return finish_merge(root, paths, settings);
}

std::expected<ModuleGitStatus, git_run::ModuleGitError> push_repository(const std::filesystem::path& root,
                                                                        const GitCredential& credential) {
  auto prepared = locked_settings(root, "module_git: configure a repository before push");
  if (!prepared) return std::unexpected(prepared.error());
  const auto& [lock, paths, settings] = *prepared;
  // Settled before the git directory is touched, so a refused credential leaves the remotes as
  // they were. The result serves to choose the credential; the remotes, the scan and the branch
  // use the saved settings.
  auto resolved = settings_for_network_credential(root, settings, RemoteSide::kRepositoryWrite, credential);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto ok = git_run::prepare_git_dir(paths); !ok) return std::unexpected(ok.error());
  if (auto ok = sync_remotes(paths, settings); !ok) return std::unexpected(ok.error());
  if (git_run::detail::names_regular_file(paths.git_dir / "MERGE_HEAD")) {
    return std::unexpected(git_run::ModuleGitError::of("module_git: push refused while conflicts are unresolved"));
  }
  // A push sends commits only, so uncommitted edits would be left out of what arrives at the
  // repository.
  auto pending = scan_local_changes(root, paths, settings);
  if (!pending) return std::unexpected(pending.error());
  if (!pending->empty())
    return std::unexpected(git_run::ModuleGitError::of("module_git: push refused: commit local changes first"));
  // Held in a named local because `chosen` is a reference that may refer to it and is used after
  // this statement.
  const GitCredential official = official_github_token_from_env();
  const GitCredential& chosen =
      choose_network_credential(*resolved, RemoteSide::kRepositoryWrite, credential, official);
  // With branch "main" the refspec is "HEAD:main": the checked-out commit goes to that remote
  // branch whatever the local branch is called.
  auto pushed =
      run_network_git(paths, git_run::default_identity(), chosen, {"push", "-u", "origin", "HEAD:" + settings.branch});
  if (!pushed) return std::unexpected(pushed.error());
  return assemble_status(root, paths, settings, {});
}

}  // namespace kavro::module_git
