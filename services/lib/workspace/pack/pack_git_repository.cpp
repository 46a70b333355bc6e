/*
 * Runs git to clone pack sources, check and check out commits, and keep a development repository
 * whose git directory lies apart from the pack folder. Refs, commits and URLs from callers are
 * checked before most operations put them in an argument list. A clone is made without a checkout,
 * its tree is then checked from git's objects, and only after that are files written. Development
 * repositories are made through a separate git directory, and the pack folder must hold no .git
 * before or after. Failures come back as message text, and what an operation had already made on
 * disk is mostly left for the caller.
 */
#include "pack/pack_git_repository.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "fs/fs_error.hpp"
#include "fs/temp_tree.hpp"
#include "pack/archive_limits.hpp"
#include "pack/detail/pack_git_files.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_tree_copy.hpp"
#include "pack/repository_address.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace {

constexpr std::size_t kMaxRefBytes = 128;

// Follows links, so a .git that links to a directory counts, while a .git file that merely points
// to a git directory does not.
bool is_directory_following(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The ref becomes a git argument, so a leading "-" (an option) and ".." (a range) are refused
// along with characters outside the list. "release/1.2" passes; "a..b", "-x", "v1@{0}" and an
// empty ref do not. 128 bytes pass, 129 do not.
std::expected<void, std::string> validate_source_ref(std::string_view ref) {
  const bool allowed = !ref.empty() && ref.size() <= kMaxRefBytes && !ref.starts_with('-') &&
                       ref.find("..") == std::string_view::npos && std::ranges::all_of(ref, [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '/' || c == '_';
                       });
  if (!allowed) return std::unexpected(std::string(kSourceRefInvalid));
  return {};
}

// Git ends its output with a newline, which would break both the 40-digit check and the comparison
// with a URL.
std::string trimmed_output(std::string_view bytes) {
  return std::string(text::trim_unicode(text::to_utf8_lossy(std::string(bytes))));
}

std::expected<void, std::string> refuse_dot_git(const std::filesystem::path& folder) {
  if (detail::exists_following(folder / ".git")) return std::unexpected(std::string(kFolderHoldsGit));
  return {};
}

// `.git` reappeared in the folder: it goes, and the operation fails.
std::expected<void, std::string> remove_reappeared_dot_git(const std::filesystem::path& folder) {
  if (!detail::exists_following(folder / ".git")) return {};
  if (auto removed = remove_dot_git(folder); !removed) return removed;
  return std::unexpected(std::string(kFolderHoldsGit));
}

// `init -b main --separate-git-dir <git_dir> <folder>`, then the `.git` file
// init leaves in the folder removed before the init's own failure counts.
std::expected<void, std::string> init_separate_git_dir(const std::filesystem::path& git_dir,
                                                       const std::filesystem::path& folder) {
  // Only the parent is made here; init creates the git directory itself.
  if (auto made = detail::make_directories(git_dir.parent_path()); !made) return made;
  auto git_arg = pack_path_argument(detail::absolute_path(git_dir));
  if (!git_arg) return std::unexpected(git_arg.error());
  auto folder_arg = pack_path_argument(detail::absolute_path(folder));
  if (!folder_arg) return std::unexpected(folder_arg.error());
  auto init = run_pack_git_checked(std::nullopt, std::nullopt,
                                   {"init", "-b", "main", "--separate-git-dir", *git_arg, *folder_arg});
  // A failed removal is returned ahead of init's own error, since a .git left in the pack folder
  // would block the next attempt.
  if (auto removed = remove_dot_git(folder); !removed) return removed;
  if (!init) return std::unexpected(init.error());
  // Other calls name the work tree themselves or work without one, so the repository should not
  // carry a folder of its own.
  unset_pack_core_worktree(git_dir);
  return {};
}

}  // namespace

// Takes a full id of 40 hex digits in either case. Short ids, branch names and "HEAD" fail, so a
// commit that passes cannot be read by git as an option or as a name that moves.
std::expected<void, std::string> validate_pack_commit(std::string_view commit) {
  const bool hex = commit.size() == 40 && std::ranges::all_of(commit, [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) return std::unexpected(std::string(kPackCommitInvalid));
  return {};
}

std::expected<std::string, std::string> parse_commit_output(std::string_view bytes) {
  std::string commit = trimmed_output(bytes);
  if (auto valid = validate_pack_commit(commit); !valid) return std::unexpected(valid.error());
  return commit;
}

// Names the git directory and no work tree, for repositories kept apart from their folder;
// git_head_commit_at does the opposite for a clone that holds its own .git.
std::expected<std::string, std::string> pack_git_head_commit(const std::filesystem::path& git_dir) {
  auto ran = run_pack_git_checked(git_dir, std::nullopt, {"rev-parse", "HEAD"});
  if (!ran) return std::unexpected(ran.error());
  return parse_commit_output(ran->out);
}

std::expected<std::string, std::string> git_head_commit_at(const std::filesystem::path& work_tree) {
  auto ran = run_pack_git_checked(std::nullopt, work_tree, {"rev-parse", "HEAD"});
  if (!ran) return std::unexpected(ran.error());
  return parse_commit_output(ran->out);
}

// Detaches HEAD so that no branch moves, and --force overwrites local changes. A failed checkout
// is reported as a missing commit, whatever git's reason was.
std::expected<void, std::string> checkout_pack_commit(const std::filesystem::path& work_tree, std::string_view commit) {
  auto ran = run_pack_git_checked(std::nullopt, work_tree, {"checkout", "--force", "--detach", std::string(commit)});
  if (!ran) return std::unexpected(std::string(kLockedCommitMissing));
  auto head = git_head_commit_at(work_tree);
  if (!head) return std::unexpected(head.error());
  // This compares text, and rev-parse prints all 40 digits in lower case.
  if (*head != commit) return std::unexpected(std::string(kLockedCommitMissing));
  return {};
}

// Reads the tree from git's objects, so links and files over the limits are refused before
// anything is written. With -z the records end in NUL and paths are not quoted; -l adds the size
// of each file.
std::expected<void, std::string> check_pack_tree_at(const std::filesystem::path& work_tree, std::string_view commit) {
  auto listed =
      run_pack_git_checked(std::nullopt, work_tree, {"ls-tree", "-r", "-l", "-z", "--full-tree", std::string(commit)});
  if (!listed) return std::unexpected(listed.error());
  ArchiveCounter counter;
  // A view into the captured output, which listed keeps alive for the whole loop.
  const std::string_view out = listed->out;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\0', at);
    if (end == std::string_view::npos) end = out.size();
    // "<mode> <type> <object> <size>\t<path>"
    const std::string_view entry = out.substr(at, end - at);
    at = end + 1;
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos) return std::unexpected(std::string("git failed: unreadable tree listing"));
    const std::string_view head = entry.substr(0, tab);
    // Git stores a symbolic link as an entry of mode 120000, and one such entry refuses the whole
    // tree.
    if (head.starts_with("120000 ")) return std::unexpected(std::string(kPackFileSymlink));
    // This has to come before the size is read: a submodule entry has "-" in place of a size and
    // would fail the digit check.
    if (!head.starts_with("100644 ") && !head.starts_with("100755 ")) continue;  // a submodule is no content
    // Git pads sizes on the left with spaces, so the text after the last space is the bare number:
    // a head ending in "     12" gives "12". The mode test above already found a space, so the
    // search cannot come back empty.
    const auto space = head.find_last_of(' ');
    std::string_view size_text = head.substr(space + 1);
    std::uint64_t size = 0;
    for (char c : size_text) {
      if (c < '0' || c > '9') return std::unexpected(std::string("git failed: unreadable tree listing"));
      size = size * 10 + static_cast<std::uint64_t>(c - '0');
      if (size > (std::uint64_t{1} << 62)) break;
    }
    // The counter carries over from file to file, so the first file that goes past a limit ends
    // the check.
    if (auto counted = count_archive_entry(counter, effective_archive_limits(), size); !counted) return counted;
  }
  return {};
}

std::expected<std::string, std::string> clone_pack_source(std::string_view url, const std::optional<std::string>& ref,
                                                          const std::filesystem::path& destination,
                                                          PackCloneDepth depth) {
  // URL, destination and ref are all checked before the first directory is made, so a refused
  // request leaves nothing on disk.
  if (auto valid = validate_pack_repository_url(url, pack_git_network().resolve); !valid) {
    return std::unexpected(valid.error());
  }
  if (detail::exists_following(destination)) return std::unexpected(std::string(kFetchDirExists));
  if (ref) {
    if (auto valid = validate_source_ref(*ref); !valid) return std::unexpected(valid.error());
  }
  if (auto made = detail::make_directories(destination.parent_path()); !made) return std::unexpected(made.error());
  auto dest_arg = pack_path_argument(detail::absolute_path(destination));
  if (!dest_arg) return std::unexpected(dest_arg.error());
  // A ref of 40 hex digits is taken as a commit id. It cannot go to --branch, which takes branch
  // and tag names, and it may lie behind the tip, so the history is then cloned in full even for
  // kLatestOnly.
  const bool ref_is_commit = ref && validate_pack_commit(*ref).has_value();
  // With --no-checkout no file appears before check_pack_tree_at has run. The --config values are
  // stored in the new repository, so they also hold for the later checkout: no hooks run, and
  // links would be written as plain files.
  std::vector<std::string> args = {
      "clone",    "--no-local",         "--no-checkout", "--config", "core.hooksPath=/dev/null",
      "--config", "core.symlinks=false"};
  if (depth == PackCloneDepth::kLatestOnly && !ref_is_commit) args.insert(args.end(), {"--depth", "1"});
  if (ref && !ref_is_commit) args.insert(args.end(), {"--branch", *ref});
  args.emplace_back(url);
  args.push_back(std::move(*dest_arg));
  if (auto cloned = run_pack_git_checked(std::nullopt, std::nullopt, args); !cloned) {
    return std::unexpected(cloned.error());
  }
  std::string commit;
  if (ref_is_commit) {
    // For a full id, --verify alone checks only the form; the "^{commit}" suffix makes git look
    // the object up and require a commit.
    auto found = run_pack_git(std::nullopt, destination, {"rev-parse", "--verify", "--quiet", *ref + "^{commit}"});
    if (!found || found->status != 0) return std::unexpected(std::string(kLockedCommitMissing));
    commit = *ref;
  } else {
    auto head = git_head_commit_at(destination);
    if (!head) return std::unexpected(head.error());
    commit = std::move(*head);
  }
  if (auto checked = check_pack_tree_at(destination, commit); !checked) return std::unexpected(checked.error());
  if (auto checked_out = checkout_pack_commit(destination, commit); !checked_out) {
    return std::unexpected(checked_out.error());
  }
  // HEAD is read once more, so the returned id is what the folder really has checked out.
  return git_head_commit_at(destination);
}

// Writes the commit's files into a new folder using the git directory of source. HEAD and the
// index of that repository follow the checkout, while the files in the source folder stay as they
// are.
std::expected<void, std::string> create_pack_fetch_dir(const std::filesystem::path& source, std::string_view commit,
                                                       const std::filesystem::path& destination) {
  if (auto valid = validate_pack_commit(commit); !valid) return valid;
  if (detail::exists_following(destination)) return std::unexpected(std::string(kFetchDirExists));
  if (!is_directory_following(source / ".git")) return std::unexpected(std::string(kNoGitHistory));
  if (auto made = detail::make_directories(destination.parent_path()); !made) return made;
  // Plain mkdir fails when the path already exists, so a folder that appeared after the check
  // above is not taken over.
  if (::mkdir(destination.c_str(), 0777) != 0) return std::unexpected(detail::errno_text(errno));
  auto ran =
      run_pack_git_checked(source / ".git", destination, {"checkout", "--force", "--detach", std::string(commit)});
  if (!ran) return std::unexpected(ran.error());
  return {};
}

// Changes an origin that differs, where ensure_pack_origin refuses it with kOriginMismatch. An
// equal URL leaves the configuration unwritten.
std::expected<void, std::string> set_pack_origin(const std::filesystem::path& git_dir, std::string_view url) {
  if (auto valid = validate_pack_repository_url(url); !valid) return valid;
  auto current = run_pack_git(git_dir, std::nullopt, {"remote", "get-url", "origin"});
  // A failed read is taken to mean there is no origin; ensure_pack_origin reads again and adds it.
  if (!current || current->status != 0) return ensure_pack_origin(git_dir, url);
  if (trimmed_output(current->out) == url) return {};
  auto set = run_pack_git_checked(git_dir, std::nullopt, {"remote", "set-url", "origin", std::string(url)});
  if (!set) return std::unexpected(set.error());
  return {};
}

std::expected<void, std::string> ensure_pack_origin(const std::filesystem::path& git_dir, std::string_view url) {
  auto current = run_pack_git(git_dir, std::nullopt, {"remote", "get-url", "origin"});
  if (!current || current->status != 0) {
    auto added = run_pack_git_checked(git_dir, std::nullopt, {"remote", "add", "origin", std::string(url)});
    if (!added) return std::unexpected(added.error());
    return {};
  }
  if (trimmed_output(current->out) != url) return std::unexpected(std::string(kOriginMismatch));
  return {};
}

// Stages the whole work tree and commits only when the index differs from HEAD. With nothing to
// commit, required decides between kNothingToCommit and success without a new commit.
std::expected<void, std::string> commit_pack_tree(const std::filesystem::path& git_dir,
                                                  const std::filesystem::path& work_tree, std::string_view message,
                                                  bool required, bool include_ignored) {
  // -A also stages deletions; --force adds files that an ignore rule would leave out.
  std::vector<std::string> add = {"add", "-A"};
  if (include_ignored) add.emplace_back("--force");
  if (auto added = run_pack_git_checked(git_dir, work_tree, add); !added) {
    return std::unexpected(added.error());
  }
  // Adds tracked files afresh, so a changed .gitattributes also takes effect on files whose
  // content did not change.
  if (auto renormalized = run_pack_git_checked(git_dir, work_tree, {"add", "--renormalize", "."}); !renormalized) {
    return std::unexpected(renormalized.error());
  }
  // The exit status is the answer: 0 for no staged change, 1 for changes, anything else a failure.
  // Before the first commit the index is compared with an empty tree, so an empty folder gives 0.
  auto diff = run_pack_git(git_dir, work_tree, {"diff", "--cached", "--quiet"});
  if (!diff) return std::unexpected(diff.error());
  if (diff->status == 0) {
    if (required) return std::unexpected(std::string(kNothingToCommit));
    return {};
  }
  if (!diff->exited_with(1)) {
    return std::unexpected(fmt::format("git diff failed: {}", summarize_pack_git_failure(diff->err)));
  }
  auto committed = run_pack_git_checked(git_dir, work_tree, {"commit", "-m", std::string(message)});
  if (!committed) return std::unexpected(committed.error());
  return {};
}

// An unchanged folder is no error: no commit is made and the current HEAD is returned. In a
// repository without commits that last step fails, as there is no HEAD to read.
std::expected<std::string, std::string> commit_pack_folder(const std::filesystem::path& git_dir,
                                                           const std::filesystem::path& folder,
                                                           std::string_view message) {
  if (auto refused = refuse_dot_git(folder); !refused) return std::unexpected(refused.error());
  if (auto committed = commit_pack_tree(git_dir, folder, message, false); !committed) {
    return std::unexpected(committed.error());
  }
  return pack_git_head_commit(git_dir);
}

std::expected<std::string, std::string> init_pack_dev_git(const std::filesystem::path& git_dir,
                                                          const std::filesystem::path& folder,
                                                          std::string_view message) {
  if (auto refused = refuse_dot_git(folder); !refused) return std::unexpected(refused.error());
  // Checked before init, because git accepts an existing repository and would go on with its
  // history.
  if (detail::exists_following(git_dir)) return std::unexpected(std::string(kDevGitExists));
  if (auto made = init_separate_git_dir(git_dir, folder); !made) return std::unexpected(made.error());
  if (auto committed = commit_pack_tree(git_dir, folder, message, true); !committed) {
    return std::unexpected(committed.error());
  }
  if (auto again = remove_reappeared_dot_git(folder); !again) return std::unexpected(again.error());
  return pack_git_head_commit(git_dir);
}

// Sets up history for a folder that already has its files: init runs against an empty scratch
// folder, origin is fetched, and main is pointed at the commit without writing to the folder's
// files.
std::expected<void, std::string> create_pack_dev_repository(const std::filesystem::path& git_dir,
                                                            const std::filesystem::path& folder,
                                                            std::string_view commit, std::string_view url) {
  if (auto valid = validate_pack_commit(commit); !valid) return valid;
  if (auto valid = validate_pack_repository_url(url); !valid) return valid;
  if (auto refused = refuse_dot_git(folder); !refused) return refused;
  auto scratch = fs::TempTree::create(fs::temp_base_dir() + "/kavro-pack-dev-XXXXXX");
  if (!scratch) return std::unexpected(detail::errno_text(scratch.error()));
  const auto empty = scratch->path() / "empty";
  if (::mkdir(empty.c_str(), 0700) != 0) return std::unexpected(detail::errno_text(errno));
  if (detail::exists_following(git_dir)) return std::unexpected(std::string(kDevGitExists));
  if (auto made = init_separate_git_dir(git_dir, empty); !made) return made;
  // Doubled braces are literal ones in the format string, so the result is the id followed by
  // "^{commit}".
  const std::string object = fmt::format("{}^{{commit}}", commit);
  // The order is fixed: fetch needs the origin, and cat-file -e then fails unless the fetch
  // brought the commit in, before main is pointed at it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"remote", "add", "origin", std::string(url)},
        std::vector<std::string>{"fetch", "origin"}, std::vector<std::string>{"cat-file", "-e", object}}) {
    if (auto ran = run_pack_git_checked(git_dir, std::nullopt, args); !ran) return std::unexpected(ran.error());
  }
  if (auto pointed = point_pack_main_at(git_dir, folder, commit); !pointed) return pointed;
  return remove_reappeared_dot_git(folder);
}

// Git reports an error when the key is not set, which is fine here, so the result is ignored.
void unset_pack_core_worktree(const std::filesystem::path& git_dir) {
  (void)run_pack_git(git_dir, std::nullopt, {"config", "--unset", "core.worktree"});
}

// Moves main first, then HEAD onto main, then resets the index to that commit. A mixed reset
// leaves the files alone, so where the folder differs from the commit, git shows uncommitted
// changes.
std::expected<void, std::string> point_pack_main_at(const std::filesystem::path& git_dir,
                                                    const std::filesystem::path& folder, std::string_view commit) {
  if (auto ran = run_pack_git_checked(git_dir, std::nullopt, {"update-ref", "refs/heads/main", std::string(commit)});
      !ran) {
    return std::unexpected(ran.error());
  }
  if (auto ran = run_pack_git_checked(git_dir, std::nullopt, {"symbolic-ref", "HEAD", "refs/heads/main"}); !ran) {
    return std::unexpected(ran.error());
  }
  if (auto ran = run_pack_git_checked(git_dir, folder, {"reset", "--mixed"}); !ran) return std::unexpected(ran.error());
  return {};
}

std::expected<void, std::string> remove_dot_git(const std::filesystem::path& folder) {
  struct stat st {};
  const auto path = folder / ".git";
  // lstat also sees a link whose target is gone, which stat would miss. Nothing there counts as
  // success, so calling this twice does no harm.
  if (::lstat(path.c_str(), &st) != 0 && ::stat(path.c_str(), &st) != 0) return {};
  return remove_pack_entry(folder, ".git");
}

}  // namespace kavro::pack
