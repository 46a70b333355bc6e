/*
 * Builds a history of one root commit and two branches by filling the same work tree three times:
 * base, then ours on main, then theirs on a branch started from the base commit. Git then merges
 * theirs into main, and the files it leaves in the merge directory are the result. The work tree
 * is cleared before the second and third fill, so a file a side lacks is recorded as deleted. The
 * attributes rule has to be in place before the first commit, because adding files already
 * converts them.
 */
#include "pack/pack_git_merge.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "fs/atomic_file_write.hpp"
#include "fs/fs_error.hpp"
#include "pack/detail/pack_git_files.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/pack_tree_copy.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace {

// Every file of each side takes part in the merge: a file the pack's own
// .gitignore names is still the module's work, and the merged tree replaces
// the pack folder whole.
constexpr bool kEveryFile = true;

// The merge's repository goes with the operation however it ends, so the
// merge directory never keeps a repository the caller did not ask for.
class MergeRepository {
 public:
  explicit MergeRepository(std::filesystem::path merge_dir) : merge_dir_(std::move(merge_dir)) {}
  // The result is dropped because a destructor has no way to report it.
  ~MergeRepository() { (void)remove_pack_entry(merge_dir_, ".git"); }
  MergeRepository(const MergeRepository&) = delete;
  MergeRepository& operator=(const MergeRepository&) = delete;

 private:
  std::filesystem::path merge_dir_;
};

std::expected<void, std::string> copy_side(const std::filesystem::path& side, const std::filesystem::path& work_tree) {
  // A new counter for each call, so the three sides are counted separately and not as one sum.
  ArchiveCounter counter;
  return copy_pack_tree_walk(side, work_tree, side, counter);
}

std::expected<void, std::string> refuse_non_empty(const std::filesystem::path& merge_dir) {
  struct stat st {};
  // A path that cannot be read with stat passes here; creating the directory comes next in
  // merge_pack_versions and reports its own error.
  if (::stat(merge_dir.c_str(), &st) != 0) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(merge_dir, ec);
  if (ec) return std::unexpected(fs::Error::from_errno(ec.value()).text());
  // The iterator leaves out "." and "..", so a begin that equals the end means an empty directory.
  if (it != std::filesystem::directory_iterator()) return std::unexpected(std::string(kMergeDirNotEmpty));
  return {};
}

// The merge moves files between the sides and the result as bytes. A pack's
// own .gitattributes (text=auto, eol, ident, filters, encodings) would
// otherwise rewrite files the update never touched; the repository's
// info/attributes outranks every file in the tree.
std::expected<void, std::string> keep_bytes_as_they_are(const std::filesystem::path& git_dir) {
  const auto info = git_dir / "info";
  std::error_code ec;
  std::filesystem::create_directories(info, ec);
  if (ec) return std::unexpected(fs::Error::from_errno(ec.value()).text());
  // The pattern "*" matches every path, and the leading "-" unsets an attribute instead of leaving
  // it unspecified, which would let a .gitattributes file decide.
  auto written = fs::write_file_atomic(info, ".attributes-", info / "attributes",
                                       "* -text -eol -ident -filter -working-tree-encoding\n");
  if (!written) return std::unexpected(written.error().error.text());
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> merge_pack_versions(const std::filesystem::path& base,
                                                                         const std::filesystem::path& ours,
                                                                         const std::filesystem::path& theirs,
                                                                         const std::filesystem::path& merge_dir) {
  if (auto empty = refuse_non_empty(merge_dir); !empty) return std::unexpected(empty.error());
  std::error_code ec;
  std::filesystem::create_directories(merge_dir, ec);
  if (ec) return std::unexpected(fs::Error::from_errno(ec.value()).text());
  auto dir_arg = pack_path_argument(detail::absolute_path(merge_dir));
  if (!dir_arg) return std::unexpected(dir_arg.error());
  // Naming the branch here makes the later checkout of main work whatever default branch name git
  // would pick.
  if (auto init = run_pack_git_checked(std::nullopt, std::nullopt, {"init", "-b", "main", *dir_arg}); !init) {
    return std::unexpected(init.error());
  }
  // Declared only after init succeeded; from here on each return, early or not, runs the
  // destructor.
  const MergeRepository repository(merge_dir);
  const auto git_dir = merge_dir / ".git";
  const auto& work_tree = merge_dir;
  if (auto kept = keep_bytes_as_they_are(git_dir); !kept) return std::unexpected(kept.error());

  if (auto copied = copy_side(base, work_tree); !copied) return std::unexpected(copied.error());
  if (auto committed = commit_pack_tree(git_dir, work_tree, "base", true, kEveryFile); !committed) {
    return std::unexpected(committed.error());
  }
  auto base_commit = pack_git_head_commit(git_dir);
  if (!base_commit) return std::unexpected(base_commit.error());

  if (auto cleared = clear_worktree_except_git(work_tree); !cleared) return std::unexpected(cleared.error());
  if (auto copied = copy_side(ours, work_tree); !copied) return std::unexpected(copied.error());
  // Not required, unlike the base: when ours equals the base there is no new commit, main stays on
  // the base commit and the merge just moves it forward to theirs.
  if (auto committed = commit_pack_tree(git_dir, work_tree, "ours", false, kEveryFile); !committed) {
    return std::unexpected(committed.error());
  }
  if (auto ran = run_pack_git_checked(git_dir, work_tree, {"checkout", "-B", "theirs", *base_commit}); !ran) {
    return std::unexpected(ran.error());
  }
  if (auto cleared = clear_worktree_except_git(work_tree); !cleared) return std::unexpected(cleared.error());
  if (auto copied = copy_side(theirs, work_tree); !copied) return std::unexpected(copied.error());
  if (auto committed = commit_pack_tree(git_dir, work_tree, "theirs", false, kEveryFile); !committed) {
    return std::unexpected(committed.error());
  }
  // Back on main before the merge, so the pack folder's version is the current side and theirs is
  // the one merged in.
  if (auto ran = run_pack_git_checked(git_dir, work_tree, {"checkout", "main"}); !ran) {
    return std::unexpected(ran.error());
  }

  // Run without the status check, because git also exits non-zero for conflicts, which are a
  // result here and not an error.
  auto merged = run_pack_git(git_dir, work_tree, {"merge", "--no-edit", "theirs"});
  if (!merged) return std::unexpected(merged.error());
  if (merged->status == 0) return std::vector<std::string>{};
  auto conflicted = run_pack_git_checked(git_dir, work_tree, {"diff", "--name-only", "--diff-filter=U"});
  if (!conflicted) return std::unexpected(conflicted.error());
  const std::string listing = text::to_utf8_lossy(std::move(conflicted->out));
  std::vector<std::string> paths;
  std::size_t at = 0;
  // Splits on newlines and skips empty lines. For "a.txt\nb/c.txt\n" the newlines are at 5 and 13,
  // giving "a.txt" and "b/c.txt", and at ends as 14, the size. A last line without a newline runs
  // to the end of the text.
  while (at < listing.size()) {
    auto end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    if (end > at) paths.push_back(listing.substr(at, end - at));
    at = end + 1;
  }
  // A failed merge without unmerged paths did not stop on conflicts, so git's own message is
  // returned instead of an empty list, which callers read as a clean merge.
  if (paths.empty()) {
    return std::unexpected(fmt::format("git merge failed: {}", summarize_pack_git_failure(merged->err)));
  }
  return paths;
}

}  // namespace kavro::pack
