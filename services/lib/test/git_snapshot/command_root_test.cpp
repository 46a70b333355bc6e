// The private object store, the throwaway git directory and the one way git
// is started: created where expected with private modes, never through a
// link, and deaf to the watcher's own environment and configuration.

#include <sys/stat.h>
#include <unistd.h>

#include "capture_fixture.hpp"
#include "fs/fault_injection.hpp"
#include "git_snapshot/captured_tree.hpp"
#include "git_snapshot/git_capture.hpp"
#include "git_snapshot/git_command_root.hpp"

namespace kavro::git_snapshot::testing {
namespace {

// Tests how the private store and the temporary git directory are made and how git is run over
// them. Most tests go through a whole capture and check the error's kind and operation, or compare
// the tree with the one plain git writes in the fixture. Others create the command root themselves
// and pass it to a single git command or to the tree writer. Faults and environment changes are
// process-wide, so each is confined to the round or test that needs it.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Uses lstat, so a link reports its own type and a link to a directory does not pass as a
// directory. If the call fails, the zeroed struct gives mode 0 and the test carries on to its next
// check.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST_F(CaptureTest, TheStoreIsMadePrivateOnTheFirstCaptureAndReusedAfter) {
  write_both("a.md", "a\n");
  auto first = capture_git_snapshot(capture_root(), std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  for (auto level : {".kavro", ".kavro/dedidiv-git", ".kavro/dedidiv-git/objects"}) {
    const mode_t mode = mode_of(module() / level);
    EXPECT_TRUE(S_ISDIR(mode)) << level;
    // The mask also covers the set-id and sticky bits, so the mode must be exactly 0700 with
    // nothing extra set.
    EXPECT_EQ(mode & 07777, 0700u) << level;
  }
  // The objects of the first capture serve the second as its acknowledged tree.
  auto second = capture_git_snapshot(capture_root(), first->tree);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->tree, first->tree);
  EXPECT_TRUE(second->changes.empty());
  EXPECT_EQ(first->tree, reference_tree());
}

// Puts a link at each store level in turn, from the outermost inwards, so that a check made only
// on the first or the last level would be noticed.
TEST_F(CaptureTest, AStoreLevelThatIsALinkFailsTheCaptureAndNothingIsWrittenThroughIt) {
  const auto elsewhere = scratch() / "elsewhere";
  stdfs::create_directories(elsewhere);
  write_file(module() / "a.md", "a\n");
  for (auto level : {".kavro", ".kavro/dedidiv-git", ".kavro/dedidiv-git/objects"}) {
    SCOPED_TRACE(level);
    // remove_all deletes a link itself and not its target, so the directory outside survives from
    // round to round.
    stdfs::remove_all(module() / ".kavro");
    // The levels above the tested one are made as real directories, which leaves exactly one link
    // on the way.
    stdfs::create_directories((module() / level).parent_path());
    stdfs::create_directory_symlink(elsewhere, module() / level);
    auto capture = capture_git_snapshot(capture_root(), std::nullopt);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().kind(), repo::RepoCommitError::Kind::kIo);
    EXPECT_EQ(capture.error().operation(), "open private Git directory");
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
  }
}

// Each row breaks one step and expects the operation named for that step, so a caller can tell a
// store that cannot be made from one that cannot be opened or flushed.
TEST_F(CaptureTest, EachStepOfMakingTheRootFailsWithItsOwnOperation) {
  write_file(module() / "a.md", "a\n");
  struct Case {
    const char* label;
    fs::Op fault;           // the step made to fail (kRead: none)
    std::string_view name;  // of the directory it concerns
    bool kavro_is_a_file;
    bool missing_tmpdir;
    std::string_view operation;
  };
  const Case cases[] = {
      {"a store level cannot be made", fs::Op::kMakeDirectory, "dedidiv-git", false, false,
       "create private Git directory"},
      {"a store level is a file", fs::Op::kRead, "", true, false, "open private Git directory"},
      {"a store level cannot be flushed", fs::Op::kSyncDirectory, "", false, false, "persist private Git directory"},
      {"no temporary directory", fs::Op::kRead, "", false, true, "create temporary Git command root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The store has to be gone before each round; with the levels already in place, the steps that
    // make them would have nothing to do.
    stdfs::remove_all(module() / ".kavro");
    if (c.kavro_is_a_file) write_file(module() / ".kavro", "");
    if (c.fault != fs::Op::kRead) {
      // The hook returns the error number to fail with, or 0 to let the step go on. An empty name
      // in the row matches any directory, so the flush row fails at the first directory flushed.
      fs::set_fault_hook([&c](fs::Op op, std::string_view name) {
        return op == c.fault && (c.name.empty() || name == c.name) ? EIO : 0;
      });
    }
    // The optional limits the override to the one row that wants it, and it is destroyed at the
    // end of that round.
    std::optional<ScopedEnv> tmpdir;
    if (c.missing_tmpdir) tmpdir.emplace("TMPDIR", (scratch() / "no-such-dir").string());
    auto capture = capture_git_snapshot(capture_root(), std::nullopt);
    // The hook refers to the loop's row and must be cleared before the round ends. It is cleared
    // before the assertions because a failed ASSERT leaves the test at once and would keep the
    // hook installed for later tests.
    fs::set_fault_hook({});
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().kind(), repo::RepoCommitError::Kind::kIo);
    EXPECT_EQ(capture.error().operation(), c.operation);
  }
  // With the faults gone and the store removed, a capture must succeed, which shows that the
  // failures came from the rows and not from the setup.
  stdfs::remove_all(module() / ".kavro");
  auto capture = capture_git_snapshot(capture_root(), std::nullopt);
  EXPECT_TRUE(capture) << capture.error().text();
}

// Plants settings with unusual names and points git's variables at a stray directory, then looks
// for traces in three places: the new git directory, the configuration git reports, and the file
// system after a capture.
TEST_F(CaptureTest, GitSeesNothingOfTheWatchersEnvironmentOrConfiguration) {
  // A user configuration that would plant hooks and files through a
  // template, and every variable that could point git elsewhere.
  const auto home = scratch() / "home";
  const auto templates = scratch() / "templates";
  write_file(templates / "hooks/post-index-change", "#!/bin/sh\ntouch planted\n");
  write_file(templates / "info/marker", "planted\n");
  write_file(home / ".gitconfig", "[init]\n\ttemplateDir = " + templates.string() + "\n[core]\n\thooksPath = " +
                                      (templates / "hooks").string() + "\n[user]\n\tname = kvleak-name-qwzmtrpx\n");
  write_file(home / ".config/git/config", "[user]\n\temail = kvleak-email-qwzmtrpx@example.test\n");
  const auto stray = scratch() / "stray";
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv xdg_env("XDG_CONFIG_HOME", (home / ".config").string());
  ScopedEnv template_env("GIT_TEMPLATE_DIR", templates.string());
  ScopedEnv work_env("GIT_WORK_TREE", stray.string());
  ScopedEnv index_env("GIT_INDEX_FILE", (stray / "index").string());
  ScopedEnv dir_env("GIT_DIR", stray.string());
  ScopedEnv objects_env("GIT_OBJECT_DIRECTORY", (stray / "objects").string());
  // Git reads settings from the environment when the count is set together with numbered key and
  // value variables, so the three belong together.
  ScopedEnv count_env("GIT_CONFIG_COUNT", "1");
  ScopedEnv key_env("GIT_CONFIG_KEY_0", "user.name");
  ScopedEnv value_env("GIT_CONFIG_VALUE_0", "kvleak-parameter-qwzmtrpx");

  auto module_root = fs::open_directory(module());
  ASSERT_TRUE(module_root);
  auto root = create_git_command_root(*module_root);
  ASSERT_TRUE(root) << root.error().text();
  // Git copies its template into the directory at init, so a template that had been honoured would
  // show up as these two files.
  EXPECT_FALSE(stdfs::exists(root->directory() / "hooks/post-index-change"));
  EXPECT_FALSE(stdfs::exists(root->directory() / "info/marker"));

  auto config = run_private_git(*root, {"config", "--list", "--show-origin"});
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->find("kvleak-name-qwzmtrpx"), std::string::npos) << *config;
  EXPECT_EQ(config->find("kvleak-email-qwzmtrpx"), std::string::npos) << *config;
  EXPECT_EQ(config->find("templateDir"), std::string::npos)
      << *config;  // absence-marker: structural (a key of the git configuration)
  // This setting must be present, which also proves that the listing is not simply empty. With
  // gc.auto at 0, git does not start garbage collection by itself.
  EXPECT_NE(config->find("gc.auto=0"), std::string::npos) << *config;

  write_both("docs/a.md", "a\n");
  auto capture = capture_git_snapshot(capture_root(), std::nullopt);
  ASSERT_TRUE(capture) << capture.error().text();
  EXPECT_EQ(capture->tree, reference_tree());
  // The test never creates this directory, so its existence would mean that git had followed one
  // of the variables.
  EXPECT_FALSE(stdfs::exists(stray));
  EXPECT_FALSE(stdfs::exists(module() / "planted"));
}

TEST_F(CaptureTest, GitMissingFromThePathCannotStart) {
  const auto empty = scratch() / "no-programs";
  stdfs::create_directories(empty);
  // The directory exists but holds no programs, so the failure is that git cannot be started, not
  // that git ran and failed.
  ScopedEnv path_env("PATH", empty.string());
  auto capture = capture_git_snapshot(capture_root(), std::nullopt);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().kind(), repo::RepoCommitError::Kind::kIo);
  EXPECT_EQ(capture.error().operation(), "start private Git command");
}

TEST(ParseGitObjectId, AcceptsOnlyFortyLowerCaseHexDigits) {
  const std::string id(40, 'a');
  struct Case {
    std::string bytes;
    std::optional<std::string> expected;  // the id, or the refusal
    std::string refusal;
  };
  // Surrounding white space is dropped before the length is judged. The last row is still 40 bytes
  // long, 39 digits and one bad byte, so it is refused for its encoding and not for its length.
  const Case cases[] = {
      {id, id, ""},
      {id + "\n", id, ""},
      {"  " + id + "\r\n", id, ""},
      {std::string(40, 'A'), std::nullopt, "invalid relative directory: invalid Git object ID"},
      {std::string(39, 'a'), std::nullopt, "invalid relative directory: invalid Git object ID"},
      {std::string(41, 'a'), std::nullopt, "invalid relative directory: invalid Git object ID"},
      {std::string(39, 'a') + "g", std::nullopt, "invalid relative directory: invalid Git object ID"},
      {"", std::nullopt, "invalid relative directory: invalid Git object ID"},
      {id.substr(1) + "\xff", std::nullopt, "invalid relative directory: non-UTF8 Git object ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto parsed = parse_git_object_id(c.bytes);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.refusal);
    }
  }
}

// Reaches the empty tree by two routes, the tree writer given nothing and a whole capture of an
// empty module, and both must give the same id.
TEST_F(CaptureTest, NothingCapturedWritesTheEmptyTree) {
  auto module_root = fs::open_directory(module());
  ASSERT_TRUE(module_root);
  auto root = create_git_command_root(*module_root);
  ASSERT_TRUE(root);
  auto tree = write_captured_tree(*root, {}, {});
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(*tree, kEmptyTree);
  // And the capture of a module without files says the same.
  auto capture = capture_git_snapshot(capture_root(), std::nullopt);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->tree, kEmptyTree);
  EXPECT_TRUE(capture->files.empty());
}

TEST_F(CaptureTest, APathThatIsBothFileAndDirectoryIsRefused) {
  auto module_root = fs::open_directory(module());
  ASSERT_TRUE(module_root);
  auto root = create_git_command_root(*module_root);
  ASSERT_TRUE(root);
  // Writes a real blob first, so the ids passed to the tree writer name an object the store holds
  // and the path clash is the only thing wrong.
  auto written = run_private_git(*root, {"hash-object", "-w", "--stdin"}, "x");
  ASSERT_TRUE(written) << written.error().text();
  // The command prints the id followed by a newline; the first 40 characters are the id alone.
  const std::string blob = written->substr(0, 40);
  auto tree = write_captured_tree(*root, {{"docs", blob}, {"docs/a.md", blob}}, {});
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().text(), "invalid relative directory: captured path is both a file and a directory");
  // A shared prefix that is not a directory is no clash.
  auto fine = write_captured_tree(*root, {{"docs", blob}, {"docs-old/a.md", blob}}, {});
  EXPECT_TRUE(fine) << fine.error().text();
}

}  // namespace
}  // namespace kavro::git_snapshot::testing
