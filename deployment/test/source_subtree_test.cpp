// Copying a subtree of a bound source: a real git repository and an exported
// copy of the same tree.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/detail/git_source.hpp"
#include "deployment/source_subtree.hpp"
#include "fixtures.hpp"
#include "git_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::deployment {
namespace {

namespace stdfs = std::filesystem;
using testing::commit_all;
using testing::read_file;
using testing::write;

// lstat looks at the entry itself and not at a link's target. The mask keeps the nine permission
// bits and drops the file type.
mode_t permissions_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// One tree on disk serves both forms: the git binding reads it from the commit, the exported
// binding takes the same folder as plain files. Differences between the results thus come from the
// form and not from the content.
class SourceSubtree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto src = repo();
    testing::init_repo(src, "https://example.org/engine.git");
    write(src / "web/app/index.html", "<p>app</p>");
    write(src / "web/app/src/main.js", std::string(100000, 'x'));  // more than one pipe buffer
    write(src / "web/app/run.sh", "#!/bin/sh\n");
    ::chmod((src / "web/app/run.sh").c_str(), 0755);
    write(src / "web/other.txt", "outside");
    // Git does not record empty folders, so this one exists on disk but not in the commit.
    // Refusals relies on that difference.
    stdfs::create_directories(src / "web/empty");
    stdfs::create_symlink("index.html", src / "web/app/link.html");
    commit = commit_all(src);
    ::umask(022);
  }
  stdfs::path repo() const { return tmp.path() / "engine"; }
  // Assembled by hand instead of through exact_source_binding, with the folder git reports for the
  // repository. It takes the value commit has at the time of the call.
  SourceBinding git_binding() const {
    auto dir = detail::git_absolute_dir(repo());
    EXPECT_TRUE(dir.has_value());
    return SourceBinding{ModuleSource{"https://example.org/engine.git", commit, ""}, SourceBinding::Place::kGit,
                         dir.value_or(stdfs::path())};
  }
  // Points at the working folder itself. No stamp is needed there, because the binding is made
  // directly.
  SourceBinding exported_binding() const {
    return SourceBinding{ModuleSource{"https://example.org/engine.git", commit, ""}, SourceBinding::Place::kExported,
                         repo()};
  }
  kavro::test::TempDir tmp;
  std::string commit;
};

TEST_F(SourceSubtree, BothFormsListTheRegularFilesAndNothingForAMissingSubtree) {
  for (const bool from_git : {true, false}) {
    SCOPED_TRACE(from_git ? "git" : "exported");
    const SourceBinding binding = from_git ? git_binding() : exported_binding();
    auto listed = list_source_subtree(binding, "web/app");
    ASSERT_TRUE(listed.has_value()) << source_payload_error_text(listed.error());
    // Paths are relative to the subtree and sorted, and link.html is left out without an error.
    EXPECT_EQ(*listed, (std::vector<std::string>{"index.html", "run.sh", "src/main.js"}));
    // Listing a missing subtree succeeds with nothing, whereas copying one is refused, as the
    // Refusals test shows.
    auto missing = list_source_subtree(binding, "web/absent");
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());
    // Would come down to web/app if resolved, but a parent step is refused without resolving it.
    auto unsafe = list_source_subtree(binding, "web/../web/app");
    ASSERT_FALSE(unsafe.has_value());
    EXPECT_EQ(unsafe.error(), SourcePayloadError::kUnsafePath);
  }
}

TEST_F(SourceSubtree, BothFormsCopyTheRegularFilesAndSkipLinks) {
  for (const bool from_git : {true, false}) {
    SCOPED_TRACE(from_git ? "git" : "exported");
    const auto out = tmp.path() / (from_git ? "out-git" : "out-exported");
    write(out / "index.html", "old");  // replaced
    write(out / "stale.txt", "kept");  // not in the subtree: left alone
    auto r = copy_source_subtree(from_git ? git_binding() : exported_binding(), "web/app", out);
    ASSERT_TRUE(r.has_value()) << source_payload_error_text(r.error());
    EXPECT_EQ(read_file(out / "index.html"), "<p>app</p>");
    EXPECT_EQ(read_file(out / "src/main.js"), std::string(100000, 'x'));
    EXPECT_EQ(read_file(out / "stale.txt"), "kept");
    // symlink_status asks about the link itself, so a copied link would be noticed whether or not
    // its target exists.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(out / "link.html")));
    EXPECT_FALSE(stdfs::exists(out / "other.txt"));
    // Git's file mode is not carried over; an exported file keeps its bits.
    EXPECT_EQ(permissions_of(out / "run.sh"), from_git ? 0644u : 0755u);
  }
}

TEST_F(SourceSubtree, Refusals) {
  const auto out = tmp.path() / "out";
  struct Case {
    const char* name;
    SourceBinding binding;
    std::string subtree;
    SourcePayloadError expected;
  };
  // The third case is the empty folder that git knows nothing of. The same subtree is copied
  // successfully from the exported form further down.
  const Case cases[] = {
      {"absolute subtree", git_binding(), "/web", SourcePayloadError::kUnsafePath},
      {"parent step", exported_binding(), "web/../..", SourcePayloadError::kUnsafePath},
      {"nothing below in the commit", git_binding(), "web/empty", SourcePayloadError::kNotRegularFile},
      {"missing exported subtree", exported_binding(), "nowhere", SourcePayloadError::kNotRegularFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = copy_source_subtree(c.binding, c.subtree, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
  // A refused copy must not leave a destination folder behind. This has to be checked before the
  // successful copy below, which uses the same path.
  EXPECT_FALSE(stdfs::exists(out));
  // An empty exported directory copies nothing and succeeds.
  EXPECT_TRUE(copy_source_subtree(exported_binding(), "web/empty", out).has_value());

  // A submodule entry in the commit is not a regular file.
  testing::git(repo(), {"update-index", "--add", "--cacheinfo", "160000," + commit + ",web/app/sub"});
  // Commits the index as it stands, since web/app/sub has no folder on disk.
  testing::git(repo(), {"commit", "-q", "-m", "sub"});
  auto with_sub = git_binding();
  // git_binding() still carries the fixture's earlier commit, which has no submodule entry, so the
  // new HEAD is put in.
  with_sub.source.commit = testing::git(repo(), {"rev-parse", "HEAD"});
  auto r = copy_source_subtree(with_sub, "web/app", out);
  ASSERT_FALSE(r.has_value());
  // Links are skipped when copying, but a submodule entry refuses the copy as a whole.
  EXPECT_EQ(r.error(), SourcePayloadError::kNotRegularFile);
}

TEST_F(SourceSubtree, ListingIsBytewiseAndRefusesOtherKinds) {
  const auto dir = tmp.path() / "list";
  // Names whose byte order differs from a walk folder by folder. Minus (0x2d) sorts before the
  // slash (0x2f), so a-b comes ahead of a/b, and ab follows both; Z (0x5a) precedes the lower-case
  // letters.
  for (const char* f : {"a/b", "a-b", "ab", "a/c/d", "Z"}) write(dir / f, "x");
  stdfs::create_symlink("a-b", dir / "l");
  // The flag decides about links: true leaves them out of the list, false refuses the tree.
  auto files = list_tree_files(dir, true);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{"Z", "a-b", "a/b", "a/c/d", "ab"}));
  auto links = list_tree_files(dir, false);
  ASSERT_FALSE(links.has_value());
  EXPECT_EQ(links.error(), SourcePayloadError::kNotRegularFile);

  // Takes the link away, so that the FIFO is the one irregular entry left.
  stdfs::remove(dir / "l");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Leaving out links does not extend to other kinds: a FIFO is refused even with the flag set.
  auto fifo = list_tree_files(dir, true);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error(), SourcePayloadError::kNotRegularFile);
}

}  // namespace
}  // namespace kavro::deployment
