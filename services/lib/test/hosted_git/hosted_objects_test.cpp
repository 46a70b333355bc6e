/*
 * Runs the import, commit and lookup calls against a real bare repository and checks most outcomes
 * with plain git commands rather than with the library's own readers. Each test starts from a
 * freshly created "core" repository in its own temporary folder. Data runs one way: source files
 * become a tree id, a tree id becomes a commit id, and commit ids are what the existence checks
 * and the main reader deal in. Refusals are compared by error text, where a git command named in
 * the prefix tells that git, not a check before it, turned the input down.
 */
#include "hosted_git/hosted_objects.hpp"

#include <gtest/gtest.h>

#include "hosted_fixture.hpp"
#include "hosted_git/hosted_store.hpp"
#include "temp_dir.hpp"

namespace kavro::hosted_git {
namespace {

using testing::bare_git;
using testing::names_in;
using testing::write_file;

class HostedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ensure_hosted_repo(store, "core");
    // A fatal failure in SetUp keeps the test body from running, so the bodies use repo without
    // checking it again.
    ASSERT_TRUE(made.has_value()) << made.error().text();
    repo = *made;
  }
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    write_file(tmp.path() / "files" / name, bytes);
    return tmp.path() / "files" / name;
  }
  // Files of the repository folder whose name starts with "index-".
  int index_files() {
    // Counts by prefix, so a plain "index" or "index.lock" is not included. The tests expect zero
    // after successful and failed imports alike.
    int n = 0;
    for (const auto& name : names_in(repo)) n += name.starts_with("index-") ? 1 : 0;
    return n;
  }

  // Members are built in declaration order: tmp has to come before store, whose root is derived
  // from its path.
  kavro::test::TempDir tmp;
  HostedGitStore store{hosted_git_root(tmp.path())};
  std::filesystem::path repo;
};

TEST_F(HostedObjectsTest, ImportWritesBlobsAndATree) {
  const auto a = file("a.txt", "alpha\n");
  auto tree = import_hosted_tree(repo, {{"100644", "a.txt", a}});
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  // Without -w, hash-object only computes the id, so the expected value does not depend on what
  // the import stored.
  const std::string blob = bare_git(repo, {"hash-object", a.string()});
  EXPECT_EQ(bare_git(repo, {"ls-tree", *tree}), "100644 blob " + blob + "\ta.txt");
  EXPECT_EQ(index_files(), 0);

  // One file under two paths is one blob referenced twice; nested paths make
  // subtrees; modes are written as given.
  const auto run = file("run.sh", "#!/bin/sh\n");
  // The entries are passed out of order on purpose of the check below: ls-tree lists by path, so
  // bin/run.sh comes before docs/copy.txt although it was given last.
  auto twice =
      import_hosted_tree(repo, {{"100644", "a.txt", a}, {"100644", "docs/copy.txt", a}, {"100755", "bin/run.sh", run}});
  ASSERT_TRUE(twice.has_value()) << twice.error().text();
  EXPECT_EQ(bare_git(repo, {"ls-tree", "-r", *twice}), "100644 blob " + blob + "\ta.txt\n100755 blob " +
                                                           bare_git(repo, {"hash-object", run.string()}) +
                                                           "\tbin/run.sh\n100644 blob " + blob + "\tdocs/copy.txt");
  EXPECT_EQ(index_files(), 0);
}

TEST_F(HostedObjectsTest, ImportRefusals) {
  auto empty = import_hosted_tree(repo, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "database: hosted repository cannot be born empty");

  const auto a = file("a.txt", "alpha\n");
  auto tab = import_hosted_tree(repo, {{"100644", "a\tb.txt", a}});
  ASSERT_FALSE(tab.has_value());
  EXPECT_EQ(tab.error().text(), "database: hosted path contains a newline or tab");
  // The blob was written before the path was looked at; no ref moved.
  EXPECT_EQ(bare_git(repo, {"cat-file", "-t", bare_git(repo, {"hash-object", a.string()})}), "blob");
  EXPECT_EQ(bare_git(repo, {"for-each-ref"}), "");
  EXPECT_EQ(index_files(), 0);

  // No file with this name is created. The error speaks of the newline and not of a missing file,
  // so the name is judged first.
  auto newline_source = import_hosted_tree(repo, {{"100644", "x", tmp.path() / "new\nline"}});
  ASSERT_FALSE(newline_source.has_value());
  EXPECT_EQ(newline_source.error().text(), "database: hosted file path contains a newline");

  // The byte 0xff cannot occur in valid UTF-8, so this path has no text form to hand on.
  auto not_utf8 = import_hosted_tree(repo, {{"100644", "x", tmp.path() / "bad\xff"}});
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().text(), "io: path is not utf-8");

  // One good entry does not save the import: the second source is missing, so the whole call fails
  // and the message names that file.
  auto missing = import_hosted_tree(repo, {{"100644", "a.txt", a}, {"100644", "m.txt", tmp.path() / "missing.txt"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("database: git hash-object: ")) << missing.error().text();
  EXPECT_NE(missing.error().text().find("missing.txt"), std::string::npos) << missing.error().text();

  // The mode is not checked up front; it travels as far as git update-index, which refuses it. The
  // count below shows that a failure at the index step still leaves no index file.
  auto bad_mode = import_hosted_tree(repo, {{"bogus", "a.txt", a}});
  ASSERT_FALSE(bad_mode.has_value());
  EXPECT_TRUE(bad_mode.error().text().starts_with("database: git update-index: ")) << bad_mode.error().text();
  EXPECT_EQ(index_files(), 0);
}

TEST_F(HostedObjectsTest, CommitsCarryTheIdentityAndParent) {
  auto tree = import_hosted_tree(repo, {{"100644", "a.txt", file("a.txt", "a\n")}});
  ASSERT_TRUE(tree.has_value());
  const CommitIdentity identity{"Kavro Release", "release@kavro.localhost", "2026-03-01T10:00:00+00:00",
                                "Release 1\n\nbody line\n"};
  auto root = commit_hosted_tree(repo, *tree, std::nullopt, identity);
  ASSERT_TRUE(root.has_value()) << root.error().text();
  // %P comes first and is empty for a commit without a parent, hence the leading bar. The one date
  // of the identity serves as both author and committer date.
  EXPECT_EQ(bare_git(repo, {"show", "-s", "--format=%P|%an|%ae|%aI|%cn|%ce|%cI|%B", *root}),
            "|Kavro Release|release@kavro.localhost|2026-03-01T10:00:00+00:00|Kavro Release|release@kavro.localhost|"
            "2026-03-01T10:00:00+00:00|Release 1\n\nbody line");
  auto child = commit_hosted_tree(repo, *tree, *root, identity);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(bare_git(repo, {"show", "-s", "--format=%P", *child}), *root);

  // A well-formed id with no object behind it gets as far as git commit-tree and fails there.
  auto bad = commit_hosted_tree(repo, std::string(40, '1'), std::nullopt, identity);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("database: git commit-tree: ")) << bad.error().text();

  EXPECT_TRUE(hosted_commit_exists(repo, *root).value());
  // The tree exists in the repository but is not a commit, so the answer is false. An unknown id
  // is false too, not an error, as value() would throw on one.
  EXPECT_FALSE(hosted_commit_exists(repo, *tree).value());
  EXPECT_FALSE(hosted_commit_exists(repo, std::string(40, '2')).value());
  EXPECT_EQ(existing_hosted_commit(repo, *root).value(), *root);
  // Unlike the boolean check, this call hands the id back if it names a commit, and nothing if it
  // names another kind of object or no id was given.
  EXPECT_EQ(existing_hosted_commit(repo, *tree).value(), std::nullopt);
  EXPECT_EQ(existing_hosted_commit(repo, std::nullopt).value(), std::nullopt);

  // Writing commits moves no ref, so main is still absent after two of them. The branch is then
  // set with git itself, which tests the reader apart from publishing.
  EXPECT_EQ(read_hosted_main(repo).value(), std::nullopt);
  bare_git(repo, {"update-ref", "refs/heads/main", *child});
  EXPECT_EQ(read_hosted_main(repo).value(), *child);
}

}  // namespace
}  // namespace kavro::hosted_git
