/*
 * Commits a pack folder into a separate git directory and pushes it to origin, making sure
 * beforehand that the installed commit is an ancestor of what is sent. Control runs straight down:
 * input checks, origin, commit, ancestry test, join if needed, push, then a last look for a `.git`
 * in the folder. The first error ends the call, so a failure between commit and push leaves the
 * local commit in place.
 */
#include "pack/pack_tracked_source.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "pack/detail/pack_git_files.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/repository_address.hpp"

namespace kavro::pack {
namespace {

// Brings the installed commit into the history of HEAD with its tree left
// out: the pushed tree stays the folder as it is.
std::expected<void, std::string> join_installed_commit(const std::filesystem::path& git_dir,
                                                       const std::filesystem::path& folder,
                                                       const std::string& installed) {
  // The fetch may bring in a commit not yet here, `cat-file -e` fails if it is still absent or no
  // commit, and `read-tree` loads its tree into the index without touching files.
  const std::vector<std::vector<std::string>> steps = {
      {"fetch", "origin"}, {"cat-file", "-e", installed + "^{commit}"}, {"read-tree", installed}};
  for (const auto& args : steps) {
    if (auto ran = run_pack_git_checked(git_dir, std::nullopt, args); !ran) return std::unexpected(ran.error());
  }
  // `read-tree` left the index on the installed tree, and git refuses a merge whose index differs
  // from HEAD, so the folder is committed again first.
  if (auto committed = commit_pack_tree(git_dir, folder, kRetainMessage, false); !committed) return committed;
  // `-s ours` keeps the tree of HEAD and adds the installed commit as a second parent. The two
  // histories may share no root, which git would otherwise refuse.
  auto merged = run_pack_git_checked(git_dir, folder,
                                     {"merge", "--no-edit", "--allow-unrelated-histories", "-s", "ours", installed});
  if (!merged) return std::unexpected(merged.error());
  return {};
}

}  // namespace

std::expected<std::string, std::string> retain_tracked_installed_source(const std::filesystem::path& git_dir,
                                                                        const std::filesystem::path& pack_folder,
                                                                        std::string_view repository,
                                                                        std::string_view message,
                                                                        std::string_view installed_commit) {
  if (auto valid = validate_pack_repository_url(repository); !valid) return std::unexpected(valid.error());
  if (detail::exists_following(pack_folder / ".git")) return std::unexpected(std::string(kFolderHoldsGit));
  if (auto origin = ensure_pack_origin(git_dir, repository); !origin) return std::unexpected(origin.error());
  if (auto committed = commit_pack_tree(git_dir, pack_folder, message, false); !committed) {
    return std::unexpected(committed.error());
  }
  if (auto valid = validate_pack_commit(installed_commit); !valid) return std::unexpected(valid.error());
  const std::string installed(installed_commit);
  // The answer is the exit status: 0 for an ancestor, 1 for none, another value such as 128 for an
  // unknown commit. Each nonzero status leads to the join, whose fetch may supply the commit.
  auto ancestor = run_pack_git(git_dir, std::nullopt, {"merge-base", "--is-ancestor", installed, "HEAD"});
  if (!ancestor) return std::unexpected(ancestor.error());
  if (ancestor->status != 0) {
    if (auto joined = join_installed_commit(git_dir, pack_folder, installed); !joined) {
      return std::unexpected(joined.error());
    }
  }
  if (auto pushed = run_pack_git_checked(git_dir, pack_folder, {"push", "origin", "HEAD:main"}); !pushed) {
    return std::unexpected(pushed.error());
  }
  if (detail::exists_following(pack_folder / ".git")) {
    if (auto removed = remove_dot_git(pack_folder); !removed) return std::unexpected(removed.error());
    return std::unexpected(std::string(kFolderHoldsGit));
  }
  // Read last, so after a join this is the merge commit.
  return pack_git_head_commit(git_dir);
}

}  // namespace kavro::pack
