// Path rules, ignore checks, the working-tree listing and the local change
// scan, against real git.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "module_git/ignore_check.hpp"
#include "module_git/local_changes.hpp"
#include "module_git/source_paths.hpp"
#include "module_git/worktree_files.hpp"
#include "module_git_fixture.hpp"

namespace kavro::module_git::testing {
namespace {

// The two predicates are checked side by side because they differ: every private path in the table
// is also unlisted, but runtime data such as database/snapshots is unlisted without being private.
// The scan relies on that difference when a committed file is missing from disk.
TEST(SourcePathRulesTest, PrivateAndUnlistedPaths) {
  struct Case {
    std::string_view path;
    bool is_private, unlisted;
  };
  // Matching goes by whole segments and by position. "modules" counts at the root and below
  // system, not below web-app; "database/snapshots" follows the same pattern, and
  // "database/snapshots-old" is no match. ".env" and ".env.production" are private at any depth
  // shown, while ".envrc" is not.
  const Case cases[] = {
      {".env", true, true},
      {"config/.env.production", true, true},
      {"a/.git/config", true, true},
      {".envrc", false, false},
      {".gitignore", false, false},
      {"modules/a.txt", true, true},
      {"modules", true, true},
      {"system/modules/x/y", true, true},
      {"web-app/modules/a.txt", false, false},
      {".kavro/module-git/settings.json", true, true},
      {".kavro/manifest.lock", false, true},
      {"deep/.kavro-placement/x", false, true},
      {"x/surrealdb-data-rocksdb/y", false, true},
      {"database/snapshots/s.json", false, true},
      {"system/database/snapshots", false, true},
      {"web/database/snapshots/s.json", false, false},
      {"database/snapshots-old/x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_private_source_path(c.path), c.is_private);
    EXPECT_EQ(is_unlisted_worktree_path(c.path), c.unlisted);
  }
}

TEST(SourcePathRulesTest, KnownPathsLiteralMatchesAndPublishedDirectory) {
  // "a/b" lies under "a", but "ab" merely starts with the same letter. The next line shows that
  // the slash is required.
  EXPECT_TRUE(has_known_path_under({"a/b", "ab"}, "a"));
  EXPECT_FALSE(has_known_path_under({"ab"}, "a"));
  EXPECT_FALSE(has_known_path_under({}, "a"));
  // A match is literal when the pattern names the path itself, as "build/" does. A wildcard such
  // as "*.log" or a negation such as "!a/" is not, even though git reports a pattern for both.
  const IgnoreMatches matches = {{"a/", "!a/"}, {"b.log", "*.log"}, {"build/", "build/"}, {"c", ""}};
  EXPECT_FALSE(is_literal_ignore_match(matches, "a/"));
  EXPECT_FALSE(is_literal_ignore_match(matches, "b.log"));
  EXPECT_TRUE(is_literal_ignore_match(matches, "build/"));
  EXPECT_TRUE(is_literal_ignore_match(matches, "c"));
  EXPECT_FALSE(is_literal_ignore_match(matches, "none"));

  GitSettings s;
  s.directory = "mod";
  // Paths in the commit carry the published directory and paths in the working tree don't.
  // Stripping turns "mod/a.txt" into "a.txt", and adding reverses it. Anything outside the
  // directory, and the bare "mod" with no file name left, gives no result.
  EXPECT_EQ(strip_published_directory(s, "mod/a.txt"), "a.txt");
  EXPECT_FALSE(strip_published_directory(s, "other/a.txt"));
  EXPECT_FALSE(strip_published_directory(s, "mod"));
  EXPECT_FALSE(strip_published_directory(s, ""));
  EXPECT_EQ(add_published_directory(s, "a.txt"), "mod/a.txt");
  EXPECT_EQ(strip_published_directory(GitSettings{}, "x"), "x");
}

TEST_F(ModuleGitTest, ModuleConfigurationFileIsRecognisedByItsContent) {
  EXPECT_FALSE(is_present_module_config(root(), "module.config.json"));
  // Text that doesn't parse is simply no configuration file; the check answers false, the same as
  // for a missing file.
  write_file(root() / "module.config.json", "not json");
  EXPECT_FALSE(is_present_module_config(root(), "module.config.json"));
  write_file(root() / "system/module.config.json", R"({"configure":{}})");
  EXPECT_TRUE(is_present_module_config(root(), "system/module.config.json"));
  // The content equals that of the accepted file under system, so here the location alone decides.
  write_file(root() / "web/module.config.json", R"({"configure":{}})");
  EXPECT_FALSE(is_present_module_config(root(), "web/module.config.json"));
  // Valid JSON in an accepted place still doesn't qualify without a suitable key.
  write_file(root() / "module.config.json", R"({"something":"else"})");
  EXPECT_FALSE(is_present_module_config(root(), "module.config.json"));
}

TEST_F(ModuleGitTest, IgnoreChecksReportPatternsAndNegations) {
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  write_module({{".gitignore", "*.log\n!keep.log\nbuild/\n"}});
  auto empty = check_ignore_paths(paths().git_dir, root(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // "a.log" is asked twice and reported once, and "src/x.c" has no entry because nothing matches
  // it. "keep.log" does have an entry, with its negated pattern, so a caller must look for the
  // leading "!" before treating an entry as ignored.
  auto matches = check_ignore_paths(paths().git_dir, root(), {"a.log", "keep.log", "build/", "src/x.c", "a.log"});
  ASSERT_TRUE(matches) << matches.error().message;
  EXPECT_EQ(*matches, (IgnoreMatches{{"a.log", "*.log"}, {"build/", "build/"}, {"keep.log", "!keep.log"}}));
  // git check-ignore exits with status 1 when no path is ignored. That has to come back as an
  // empty result, not as an error.
  auto none = check_ignore_paths(paths().git_dir, root(), {"src/x.c"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The byte E9 on its own is not valid UTF-8. The pattern can't be reported as text, so the whole
  // check fails instead of returning a damaged pattern.
  write_module({{".gitignore", "caf\xE9\n"}});
  auto bad = check_ignore_paths(paths().git_dir, root(), {"caf\xE9"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "module_git: git ignore pattern is not UTF-8");

  auto no_repo = check_ignore_paths(scratch() / "missing", root(), {"a"});
  ASSERT_FALSE(no_repo);
  EXPECT_TRUE(no_repo.error().message.starts_with("module_git: git check-ignore failed: ")) << no_repo.error().message;
}

TEST_F(ModuleGitTest, ListingLeavesOutPrivateRuntimeIgnoredAndLinkedEntries) {
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  write_module({{"README.md", "r"},
                {"a.txt", "a"},
                {"a/b", "b"},
                {".env", "SECRET=1"},
                {"config/.env.production", "x"},
                {".envrc", "ok"},
                {".gitignore", "build/\n*.tmp\n!keep.tmp\n"},
                {"build/out.o", "o"},
                {"build/known.txt", "k"},
                {"gen/x.tmp", "t"},
                {"gen/keep.tmp", "t"},
                {"modules/m/a.txt", "m"},
                {"web-app/modules/a.txt", "w"},
                {"database/snapshots/s.json", "{}"},
                {"system/module.config.json", "{}"},
                {"x/.kavro-placement/p", "p"}});
  // Both links point to entries inside the module, and they are left out all the same.
  stdfs::create_symlink("a.txt", root() / "link-to-file");
  stdfs::create_symlink("a", root() / "link-to-dir");
  stdfs::create_directories(root() / ".git");
  write_file(root() / ".git/config", "");
  // The third argument holds paths already known. It keeps "build/known.txt" in the list although
  // "build/" is ignored, while its neighbour "build/out.o" is dropped.
  auto listed = list_worktree_files(root(), paths().git_dir, {"build/known.txt"});
  ASSERT_TRUE(listed) << listed.error().message;
  // The order is by bytes: "README.md" precedes "a.txt" because capitals sort first, and "a.txt"
  // precedes "a/b" because a dot sorts before a slash. "gen/keep.tmp" is back through its negated
  // pattern.
  EXPECT_EQ(*listed, (std::vector<std::string>{".envrc", ".gitignore", "README.md", "a.txt", "a/b", "build/known.txt",
                                               "gen/keep.tmp", "web-app/modules/a.txt"}));

  // A root that can't be read must be an error naming the path; an empty list would look like a
  // module without files.
  auto none = list_worktree_files(scratch() / "absent", paths().git_dir, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("module_git: cannot read " + (scratch() / "absent").string() + ": "));
}

TEST_F(ModuleGitTest, ALiterallyIgnoredDirectoryIsNotRead) {
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  write_module({{".gitignore", "cache/\n"}, {"cache/a", "a"}});
  // Unreadable for nobody would not matter to root; an unlistable directory
  // that is pruned is simply never opened.
  stdfs::create_directories(root() / "cache/deep");
  ASSERT_EQ(::chmod((root() / "cache").c_str(), 0), 0);
  // The mode is put back right after this call, ahead of the assertions, because a failing ASSERT
  // returns at once and would leave an unreadable directory behind.
  auto listed = list_worktree_files(root(), paths().git_dir, {});
  ::chmod((root() / "cache").c_str(), 0755);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, (std::vector<std::string>{".gitignore"}));
}

TEST_F(ModuleGitTest, ScanOfAFreshRepositoryListsEveryFile) {
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  write_module({{"a.txt", "a"}, {"b/c.txt", "c"}});
  // Nothing has been committed, so there is no tree to compare with and every listed file is
  // pending.
  auto pending = scan_local_changes(root(), paths(), GitSettings{});
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(*pending, (std::vector<std::string>{"a.txt", "b/c.txt"}));
}

TEST_F(ModuleGitTest, ScanFindsEditedNewAndDeletedFiles) {
  commit_tree({{"same.txt", "same"},
               {"edited.txt", "before"},
               {"gone.txt", "g"},
               {"Upper.txt", "u"},
               {".env", "committed secret"},
               {"database/snapshots/s.json", "{}"}});
  // "before" and "after!" are both six bytes long, so a comparison of sizes would miss the edit.
  // "gone.txt" is not written at all and must be reported as removed.
  write_module({{"same.txt", "same"}, {"edited.txt", "after!"}, {"Upper.txt", "U"}, {"new.txt", "n"}});
  stdfs::create_symlink("same.txt", root() / "a-link");
  write_module({{".gitignore", "ignored/\n"}, {"ignored/x", "x"}});
  auto pending = scan_local_changes(root(), paths(), GitSettings{});
  ASSERT_TRUE(pending) << pending.error().message;
  // The committed .env is private, so it always counts; the snapshot is only
  // hidden runtime data and never counts as removed.
  EXPECT_EQ(*pending,
            (std::vector<std::string>{".env", ".gitignore", "Upper.txt", "edited.txt", "gone.txt", "new.txt"}));

  // Content, not time: same size and time stamp, other bytes.
  commit_tree({{"f.txt", "aaaa"}});
  // Files of the first half would otherwise show up as new ones. The .kavro directory is kept.
  for (const auto& entry : stdfs::directory_iterator(root())) {
    if (entry.path().filename() != ".kavro") stdfs::remove_all(entry.path());
  }
  write_module({{"f.txt", "aaaa"}});
  const auto stamp = stdfs::last_write_time(root() / "f.txt");
  // This clean scan comes before the edit on purpose: had it left anything behind keyed on size
  // and time, the next scan would wrongly reuse it.
  EXPECT_EQ(scan_local_changes(root(), paths(), GitSettings{}), std::vector<std::string>{});
  write_module({{"f.txt", "bbbb"}});
  stdfs::last_write_time(root() / "f.txt", stamp);
  EXPECT_EQ(scan_local_changes(root(), paths(), GitSettings{}), std::vector<std::string>{"f.txt"});
}

TEST_F(ModuleGitTest, ScanWithAPublishedDirectory) {
  commit_tree({{"mod/a.txt", "a"}, {"mod/b.txt", "b"}, {"other/x.txt", "x"}});
  write_module({{"a.txt", "a"}, {"b.txt", "changed"}});
  GitSettings s;
  s.directory = "mod";
  auto pending = scan_local_changes(root(), paths(), s);
  ASSERT_TRUE(pending) << pending.error().message;
  // The result uses working-tree names, "b.txt" and not "mod/b.txt". "other/x.txt" is committed
  // but lies outside the published directory, so its absence on disk is no deletion.
  EXPECT_EQ(*pending, std::vector<std::string>{"b.txt"});
}

TEST_F(ModuleGitTest, ScanSurvivesNamesThatAreNotUtf8) {
  const std::string raw = "caf\xE9.txt";
  commit_tree({{raw, "x"}, {"plain.txt", "p"}});
  write_module({{raw, "x"},
                {"plain.txt", "p"},
                {"n\xFF"
                 "w.txt",
                 "new"}});
  auto pending = scan_local_changes(root(), paths(), GitSettings{});
  ASSERT_TRUE(pending) << pending.error().message;
  // The unchanged name compares by its bytes; the new one is shown with U+FFFD.
  EXPECT_EQ(*pending, std::vector<std::string>{"n\xEF\xBF\xBDw.txt"});
  // Only the content changes, yet the name now appears with U+FFFD in place of its odd byte. A
  // reported name is for display: the original byte can't be recovered from it.
  write_module({{raw, "changed"}});
  EXPECT_EQ(scan_local_changes(root(), paths(), GitSettings{}),
            (std::vector<std::string>{"caf\xEF\xBF\xBD.txt", "n\xEF\xBF\xBDw.txt"}));
}

TEST_F(ModuleGitTest, ATrackedNameWithALineFeedStopsTheScan) {
  commit_tree({{"a\nb", "x"}});
  write_module({{"a\nb", "x"}});
  // The file is unchanged, so it is the tracked name alone that makes the scan fail.
  auto pending = scan_local_changes(root(), paths(), GitSettings{});
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message, "module_git: a module path contains a newline");
  commit_tree({});
  // With an empty commit the same file is merely untracked, and its name is listed as it stands.
  EXPECT_EQ(scan_local_changes(root(), paths(), GitSettings{}), std::vector<std::string>{"a\nb"});
}

TEST_F(ModuleGitTest, ManyUnchangedFilesTakeOneHashingRun) {
  std::map<std::string, std::string> files;
  // The files spread over 50 directories, 200 in each; number 123 becomes "d23/f123" with the
  // content "123". Since every content is different, a hash paired with the wrong path would make
  // a file look changed.
  for (int i = 0; i < 10000; ++i)
    files.emplace("d" + std::to_string(i % 50) + "/f" + std::to_string(i), std::to_string(i));
  commit_tree(files);
  write_module(files);
  auto pending = scan_local_changes(root(), paths(), GitSettings{});
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_TRUE(pending->empty());
}

// Root reads every file, so the unreadable case runs as nobody in a child.
TEST_F(ModuleGitTest, AnUnreadableTrackedFileIsPendingAndTheScanSucceeds) {
  commit_tree({{"open.txt", "o"}, {"closed.txt", "c"}});
  write_module({{"open.txt", "o"}, {"closed.txt", "c"}});
  constexpr uid_t kNobody = 65534;
  // The iterator below yields only what is inside the scratch directory, so the directory itself
  // has to be opened to the other user here.
  ASSERT_EQ(::chmod(scratch().c_str(), 0755), 0);
  for (auto it = stdfs::recursive_directory_iterator(scratch()); it != stdfs::recursive_directory_iterator(); ++it) {
    // lchown changes a link itself instead of its target.
    ASSERT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0);
  }
  // This must follow the loop, which would otherwise hand the file to nobody again. Owned by root
  // with mode 0600, it can't be read by the child.
  ASSERT_EQ(::chown((root() / "closed.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((root() / "closed.txt").c_str(), 0600), 0);
  const int status = in_child([&] {
    // The user id goes last, because after giving it up the process may no longer change its
    // groups. The drop can't be undone, which is why it happens in a child.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
    auto pending = scan_local_changes(root(), paths(), GitSettings{});
    if (!pending) return 11;
    // "closed.txt" equals its committed version, but without reading it the scan can't tell, so it
    // is reported as pending. The codes 10, 11 and 12 separate a failed drop of rights, a failed
    // scan and a wrong list.
    return *pending == std::vector<std::string>{"closed.txt"} ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kavro::module_git::testing
