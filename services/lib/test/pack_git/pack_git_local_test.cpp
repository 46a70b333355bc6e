// Pack git directories, commits and the three-way merge on local folders,
// with the real git, and the tree copy they are built on.

#include <gtest/gtest.h>
#include <unistd.h>

#include "pack/pack_git.hpp"
#include "pack/pack_git_merge.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/pack_tree_copy.hpp"
#include "pack/unit_path.hpp"
#include "pack_git_fixture.hpp"

namespace kavro::pack {
namespace {

using testing::read_file;
using testing::scratch_git;
using testing::write_file;

namespace stdfs = std::filesystem;

// These tests run the pack git functions on folders below one temporary directory, with
// repositories made by the real git, and read the outcome back from disk or through scratch_git.
// They go from the separate git directory of a pack and its commits, through origin and fetch
// directories, to the three-way merge, and then to the tree copy, clearing, archive limits and
// path checks beneath. Refusals are mostly compared by their exact text. Several tests also check
// what a refused or failed call leaves on disk. The archive limits live in a slot that outlasts a
// single test, so a test that sets it must put it back to zeros.
class PackGitLocal : public ::testing::Test {
 protected:
  [[nodiscard]] stdfs::path root() const { return temp_.path(); }
  test::TempDir temp_;
};

TEST_F(PackGitLocal, DevGitLivesApartFromTheFolder) {
  const auto folder = root() / "system/packs/shop";
  const auto git_dir = pack_git_dir(root(), "shop");
  write_file(folder / "pack.json", "{}\n");
  auto first = init_pack_dev_git(git_dir, folder, "Create pack.");
  ASSERT_TRUE(first) << first.error();
  // symlink_status does not follow links, so even a dangling .git link would be noticed.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder / ".git")));
  // A worktree key would tie the git directory to one folder. The commit functions are handed both
  // paths on each call instead.
  EXPECT_EQ(read_file(git_dir / "config").find("worktree"),
            std::string::npos);  // absence-marker: structural (a key of the git configuration)
  // The author is the fixed pack identity.
  EXPECT_EQ(scratch_git(root(), {"--git-dir", git_dir.string(), "log", "-1", "--format=%an <%ae> %s"}),
            "pack <pack@kavro.localhost> Create pack.");
  EXPECT_EQ(scratch_git(root(), {"--git-dir", git_dir.string(), "symbolic-ref", "HEAD"}), "refs/heads/main");

  // A second init is refused and does not reuse the directory, so existing history cannot be mixed
  // with a new start.
  auto again = init_pack_dev_git(git_dir, folder, "Create pack.");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the pack development git directory already exists");

  // Nothing changed: no commit, same HEAD; a change: a new HEAD.
  auto same = commit_pack_folder(git_dir, folder, "Save.");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, *first);
  // The folder is still unchanged here. commit_pack_folder answered that with the existing HEAD,
  // but this call with true reports an error.
  EXPECT_EQ(commit_pack_tree(git_dir, folder, "Save.", true).error(), "a pack needs files to commit");
  write_file(folder / "a.txt", "a\n");
  auto changed = commit_pack_folder(git_dir, folder, "Save.");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_NE(*changed, *first);

  // This comes last because the folder can no longer be committed afterwards. A .git that is a
  // plain file is refused just like a directory.
  write_file(folder / ".git", "gitdir: /elsewhere\n");
  EXPECT_EQ(commit_pack_folder(git_dir, folder, "Save.").error(), "a pack folder cannot contain .git");
}

TEST_F(PackGitLocal, EmptyFolderHasNothingToCommit) {
  const auto folder = root() / "empty";
  stdfs::create_directories(folder);
  auto made = init_pack_dev_git(root() / "empty.git", folder, "Create pack.");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "a pack needs files to commit");
  // The failed init must not leave a .git in the folder either.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder / ".git")));
}

TEST_F(PackGitLocal, OriginIsSetOrEnsured) {
  const auto folder = root() / "pack";
  write_file(folder / "a.txt", "a\n");
  const auto git_dir = root() / "pack.git";
  ASSERT_TRUE(init_pack_dev_git(git_dir, folder, "x"));
  const std::string first = "https://packs.example.test/one";
  const std::string second = "https://packs.example.test/two";
  // Reads the URL back through git, so the checks do not depend on the functions under test.
  const auto origin = [&] {
    return scratch_git(root(), {"--git-dir", git_dir.string(), "remote", "get-url", "origin"});
  };
  // With no origin yet, ensure sets it; with the same URL it succeeds again; with another URL it
  // refuses. Only set_pack_origin replaces an existing origin.
  ASSERT_TRUE(ensure_pack_origin(git_dir, first));
  EXPECT_EQ(origin(), first);
  ASSERT_TRUE(ensure_pack_origin(git_dir, first));
  EXPECT_EQ(ensure_pack_origin(git_dir, second).error(),
            "the pack development repository does not match the install record");
  ASSERT_TRUE(set_pack_origin(git_dir, second));
  EXPECT_EQ(origin(), second);
  EXPECT_EQ(set_pack_origin(git_dir, "http://packs.example.test/x").error(),
            "a pack repository is an https URL without credentials");
}

TEST_F(PackGitLocal, RemoveDotGitNeverTouchesALinkTarget) {
  const auto folder = root() / "pack";
  const auto target = root() / "target";
  write_file(target / "HEAD", "ref: refs/heads/main\n");
  stdfs::create_directories(folder);
  // Deleting through this link would destroy a repository outside the pack, so only the link
  // itself may go.
  stdfs::create_directory_symlink(target, folder / ".git");
  ASSERT_TRUE(remove_dot_git(folder));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder / ".git")));
  EXPECT_EQ(read_file(target / "HEAD"), "ref: refs/heads/main\n");
  // Nothing is left to remove, and that counts as success, so the call can be repeated.
  ASSERT_TRUE(remove_dot_git(folder));

  // A real .git directory is removed with all its contents.
  write_file(folder / ".git/objects/x", "x");
  ASSERT_TRUE(remove_dot_git(folder));
  EXPECT_FALSE(stdfs::exists(folder / ".git"));
}

TEST_F(PackGitLocal, FetchDirTakesOneCommitOfAClone) {
  const auto clone = root() / "clone";
  stdfs::create_directories(clone);
  scratch_git(clone, {"init", "-q", "-b", "main", "."});
  write_file(clone / "a.txt", "old\n");
  scratch_git(clone, {"add", "-A"});
  scratch_git(clone, {"commit", "-q", "-m", "old"});
  // Taken before the second commit, so the wanted commit is not the clone's HEAD and a plain copy
  // of its files would give "new".
  const auto old_commit = scratch_git(clone, {"rev-parse", "HEAD"});
  write_file(clone / "a.txt", "new\n");
  scratch_git(clone, {"commit", "-q", "-am", "new"});

  ASSERT_TRUE(create_pack_fetch_dir(clone, old_commit, root() / "base"));
  EXPECT_EQ(read_file(root() / "base/a.txt"), "old\n");
  // The clone's own files must stay at the newer commit while the older one is written elsewhere.
  EXPECT_EQ(read_file(clone / "a.txt"), "new\n");

  stdfs::create_directories(root() / "taken");
  EXPECT_EQ(create_pack_fetch_dir(clone, old_commit, root() / "taken").error(),
            "the pack fetch directory already exists");
  // The existing empty folder now serves as the source: it has no .git, so no commit can be taken
  // from it.
  EXPECT_EQ(create_pack_fetch_dir(root() / "taken", old_commit, root() / "other").error(),
            "the fetched pack has no git history");
  // Abbreviated hashes are refused, even though git itself could resolve them.
  EXPECT_EQ(create_pack_fetch_dir(clone, "abc", root() / "other").error(), "a pack commit must be a 40-character sha");
}

TEST_F(PackGitLocal, ThreeWayMergeTable) {
  struct Side {
    std::vector<std::pair<std::string, std::string>> files;
  };
  struct Case {
    const char* name;
    Side base, ours, theirs;
    std::vector<std::string> conflicts;
    std::vector<std::pair<std::string, std::string>> want;  // file → content; "" = absent
  };
  const std::string three = "one\ntwo\nthree\nfour\nfive\n";
  const Case cases[] = {
      {"theirs changed only",
       {{{"a.txt", three}}},
       {{{"a.txt", three}}},
       {{{"a.txt", "one\ntwo\nTHREE\nfour\nfive\n"}}},
       {},
       {{"a.txt", "one\ntwo\nTHREE\nfour\nfive\n"}}},
      {"different lines on both sides",
       {{{"a.txt", three}}},
       {{{"a.txt", "ONE\ntwo\nthree\nfour\nfive\n"}}},
       {{{"a.txt", "one\ntwo\nthree\nfour\nFIVE\n"}}},
       {},
       {{"a.txt", "ONE\ntwo\nthree\nfour\nFIVE\n"}}},
      {"same line both sides",
       {{{"a.txt", three}}},
       {{{"a.txt", "one\ntwo\nmine\nfour\nfive\n"}}},
       {{{"a.txt", "one\ntwo\ntheirs\nfour\nfive\n"}}},
       {"a.txt"},
       {}},
      {"deleted in theirs",
       {{{"a.txt", three}, {"gone.txt", "x\n"}}},
       {{{"a.txt", three}, {"gone.txt", "x\n"}}},
       {{{"a.txt", three}}},
       {},
       {{"gone.txt", ""}, {"a.txt", three}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own directory, because a merge into a filled one is refused.
    const auto dir = root() / std::to_string(n++);
    for (const auto& [side, files] :
         {std::pair{"base", &c.base}, std::pair{"ours", &c.ours}, std::pair{"theirs", &c.theirs}}) {
      // Created explicitly so that a side without files would still exist as a folder.
      stdfs::create_directories(dir / side);
      for (const auto& [path, text] : files->files) write_file(dir / side / path, text);
    }
    // A conflict is not an error: the call succeeds and returns the paths in conflict.
    auto merged = merge_pack_versions(dir / "base", dir / "ours", dir / "theirs", dir / "merge");
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(*merged, c.conflicts);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "merge/.git")));
    for (const auto& [path, text] : c.want) {
      // Empty text stands for an absent file, so the table cannot express a file that exists but
      // is empty.
      if (text.empty()) {
        EXPECT_FALSE(stdfs::exists(dir / "merge" / path)) << path;
      } else {
        EXPECT_EQ(read_file(dir / "merge" / path), text) << path;
      }
    }
    // The conflicting file stays in the merge folder with git's markers, for someone to resolve.
    if (!c.conflicts.empty()) {
      EXPECT_NE(read_file(dir / "merge/a.txt").find("<<<<<<<"), std::string::npos);
    }
  }
}

TEST_F(PackGitLocal, MergeRefusesAFilledDirectoryAndCleansUpAfterFailure) {
  write_file(root() / "base/a.txt", "a\n");
  write_file(root() / "merge/x", "x");
  // All three sides are the same valid folder, so only the filled target can cause the refusal.
  // The file already there must survive.
  auto refused = merge_pack_versions(root() / "base", root() / "base", root() / "base", root() / "merge");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the pack merge directory is not empty");
  EXPECT_EQ(read_file(root() / "merge/x"), "x");

  stdfs::create_directories(root() / "theirs");
  // The link sits in theirs while base and ours are fine. Whatever stage the merge reaches, the
  // temporary .git must be gone after the failure.
  stdfs::create_symlink(root() / "base/a.txt", root() / "theirs/link");
  auto linked = merge_pack_versions(root() / "base", root() / "base", root() / "theirs", root() / "merge2");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "a pack file cannot be a symlink");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root() / "merge2/.git")));

  stdfs::create_directories(root() / "nothing");
  // An empty base gives no first commit to merge from, so the error is the one from committing an
  // empty tree.
  auto empty_base = merge_pack_versions(root() / "nothing", root() / "base", root() / "base", root() / "merge3");
  ASSERT_FALSE(empty_base);
  EXPECT_EQ(empty_base.error(), "a pack needs files to commit");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root() / "merge3/.git")));
}

TEST_F(PackGitLocal, TreeCopyRefusals) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> build;
    std::string want;  // empty: copies
  };
  // Only a .git at the top is skipped; one deeper down refuses the whole copy, even as a plain
  // file. The link points to a file inside the same tree and is refused all the same.
  const Case cases[] = {
      {"top .git skipped", [](const stdfs::path& s) { write_file(s / ".git/HEAD", "x"); }, ""},
      {"nested .git", [](const stdfs::path& s) { write_file(s / "tools/.git", "gitdir: x"); },
       "a pack cannot contain .git"},
      {"link", [](const stdfs::path& s) { stdfs::create_symlink("a.txt", s / "l"); },
       "a pack file cannot be a symlink"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = root() / ("src" + std::to_string(n));
    write_file(source / "a.txt", "a");
    // Git does not track empty directories, but the copy must keep them.
    stdfs::create_directories(source / "empty");
    c.build(source);
    const auto dest = root() / ("dst" + std::to_string(n++));
    auto copied = copy_pack_tree(source, dest);
    if (c.want.empty()) {
      ASSERT_TRUE(copied) << copied.error();
      EXPECT_EQ(read_file(dest / "a.txt"), "a");
      EXPECT_TRUE(stdfs::is_directory(dest / "empty"));
      EXPECT_FALSE(stdfs::exists(dest / ".git"));
    } else {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error(), c.want);
    }
  }
  // A missing source is not an error: the result is an empty destination folder.
  ASSERT_TRUE(copy_pack_tree(root() / "missing", root() / "fresh"));
  EXPECT_TRUE(stdfs::is_directory(root() / "fresh"));
}

TEST_F(PackGitLocal, TreeCopyObeysTheThreadsArchiveLimits) {
  const auto source = root() / "many";
  // Eleven files of 100 bytes make 1100 bytes in total.
  for (int i = 0; i < 11; ++i) write_file(source / ("f" + std::to_string(i)), std::string(100, 'x'));
  auto& slot = archive_limits_slot();
  // The byte limit is far away, so 11 files against 10 is what refuses.
  slot = {10, 100000};
  auto too_many = copy_pack_tree(source, root() / "a");
  // Now 11 files fit into 20, but 1100 bytes do not fit into 1000.
  slot = {20, 1000};
  auto too_big = copy_pack_tree(source, root() / "b");
  // A zero in one field puts both back to the defaults. If the 1000 still counted, these 1100
  // bytes would be refused.
  slot = {0, 1000};
  auto defaults = copy_pack_tree(source, root() / "c");
  // Reset before the first ASSERT, because a failing ASSERT leaves the test at once and would hand
  // these limits to later tests on the same thread.
  slot = {0, 0};
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(),
            "this pack is over the archive limit of 10 files and 100000 bytes. An administrator changes that under "
            "Settings \u2192 Packs \u2192 Archive");
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("20 files and 1000 bytes"), std::string::npos);
  EXPECT_TRUE(defaults) << defaults.error();
}

TEST_F(PackGitLocal, ClearingAFolderNeverFollowsALink) {
  const auto folder = root() / "pack";
  const auto outside = root() / "outside";
  write_file(outside / "keep.txt", "keep");
  write_file(folder / ".git", "gitdir: x\n");
  write_file(folder / "a.txt", "a");
  write_file(folder / "dir/b.txt", "b");
  // Clearing has to delete the link as an entry; going through it would empty the outside folder.
  stdfs::create_directory_symlink(outside, folder / "linked");
  ASSERT_TRUE(clear_worktree_except_git(folder));
  std::vector<std::string> left;
  // The iterator also lists hidden names, so .git shows up and anything left over would too.
  for (const auto& e : stdfs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".git"});
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");

  // The folder itself a link: refused, the target untouched.
  stdfs::create_directory_symlink(outside, root() / "alias");
  EXPECT_EQ(clear_worktree_except_git(root() / "alias").error(), "a pack folder cannot be a symlink");
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");

  // replace keeps a .git file and takes everything else from the source.
  write_file(root() / "src/new.txt", "new");
  // This must not reach the folder: its own .git is a file, and the check below expects that file
  // unchanged.
  write_file(root() / "src/.git/HEAD", "x");
  ASSERT_TRUE(replace_pack_tree(root() / "src", folder));
  EXPECT_EQ(read_file(folder / ".git"), "gitdir: x\n");
  EXPECT_EQ(read_file(folder / "new.txt"), "new");
}

TEST(PackArchiveCount, DefaultsCapAndTheLimitItself) {
  auto& slot = archive_limits_slot();
  // Relies on the slot still being zeros, which yields the defaults.
  const auto limit = effective_archive_limits();
  EXPECT_EQ(limit.archive_files, 4096u);
  EXPECT_EQ(limit.archive_bytes, 33554432u);
  ArchiveCounter counter;
  // The limit itself is allowed: 4096 entries pass and the 4097th is refused. Their 4096 bytes
  // stay far below the byte limit.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(count_archive_entry(counter, limit, 1));
  auto over = count_archive_entry(counter, limit, 1);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("4096 files and 33554432 bytes"), std::string::npos);
  ArchiveCounter bytes;
  // One entry of exactly 33554432 bytes (32 MiB) passes, and a single byte more is refused. The
  // counter adds up across calls.
  ASSERT_TRUE(count_archive_entry(bytes, limit, 33554432));
  EXPECT_FALSE(count_archive_entry(bytes, limit, 1));
  // Both values lie above the defaults, which are also the upper bound, so a setting can lower the
  // limits but not raise them.
  slot = {100000, 1u << 30};
  EXPECT_EQ(effective_archive_limits().archive_files, 4096u);
  EXPECT_EQ(effective_archive_limits().archive_bytes, 33554432u);
  slot = {0, 0};
  std::vector<std::string> paths;
  // Backslashes become slashes, so paths compare alike whichever separator they came with.
  collect_walked_path(paths, "tools\\a.md");
  EXPECT_EQ(paths, std::vector<std::string>{"tools/a.md"});
}

TEST_F(PackGitLocal, UnitPathStopsAtLinksAndLeavingTheTree) {
  write_file(root() / "tree/a/b.txt", "b");
  // The link stays inside the tree and is still refused, so the check concerns links as such and
  // not just where they lead.
  stdfs::create_directory_symlink(root() / "tree/a", root() / "tree/link");
  EXPECT_TRUE(check_unit_path(root() / "tree", root() / "tree/a/b.txt", "no"));
  // Parts that do not exist yet are accepted, so a path can be checked before it is created.
  EXPECT_TRUE(check_unit_path(root() / "tree", root() / "tree/missing/deeper/x", "no"));
  EXPECT_TRUE(check_unit_path(root() / "tree", root() / "tree/./a", "no"));
  // The third argument is the caller's text for a link. Leaving the tree has a fixed message, as
  // the next checks show.
  EXPECT_EQ(check_unit_path(root() / "tree", root() / "tree/link/b.txt", "no link").error(), "no link");
  EXPECT_EQ(check_unit_path(root() / "tree", root() / "other", "no").error(), "a unit path escaped its tree");
  // The path begins with the tree's own path, so a plain prefix comparison would accept it; ".."
  // has to be resolved first.
  EXPECT_EQ(check_unit_path(root() / "tree", root() / "tree/../other", "no").error(), "a unit path escaped its tree");
}

TEST_F(PackGitLocal, PathArgumentRule) {
  EXPECT_EQ(pack_path_argument("").error(), "a pack path is not a usable filesystem path");
  // Git would read a leading dash as an option. Further along, as in "a/-b", a dash does no harm
  // and is accepted.
  EXPECT_EQ(pack_path_argument("-x").error(), "a pack path is not a usable filesystem path");
  // The byte 0xFF never occurs in valid UTF-8.
  EXPECT_EQ(pack_path_argument("a/\xFF").error(), "a pack path is not a usable filesystem path");
  EXPECT_EQ(*pack_path_argument("a/-b"), "a/-b");
}

}  // namespace
}  // namespace kavro::pack
