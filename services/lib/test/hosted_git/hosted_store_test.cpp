/*
 * Checks how hosted repositories are created, located, read, swept and synced on a real file
 * system, calling git directly to build or inspect state. A new repository is prepared in the
 * "tmp" folder of the store and renamed to its id plus ".git", so several tests finish by checking
 * that this folder is empty. Building the store object creates nothing on disk, which lets the
 * tests on refused ids and on a missing root show that the calls themselves created nothing
 * either.
 */
#include "hosted_git/hosted_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "hosted_fixture.hpp"
#include "hosted_git/hosted_id.hpp"
#include "temp_dir.hpp"

namespace kavro::hosted_git {
namespace {

using testing::bare_git;
using testing::names_in;
using testing::write_file;

// git config --list prints section and key names in lower case, so the camel-case names in the
// table must be folded before lookup. The unsigned char parameter matters because tolower is
// undefined for negative values.
std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class HostedStoreTest : public ::testing::Test {
 protected:
  kavro::test::TempDir tmp;
  HostedGitStore store{hosted_git_root(tmp.path())};
};

TEST_F(HostedStoreTest, CreatesAConfiguredRepositoryWithoutMain) {
  EXPECT_EQ(store.root, tmp.path() / ".kavro" / "git-host");
  auto path = ensure_hosted_repo(store, "core");
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(*path, store.root / "core.git");

  // A later line overwrites an earlier one with the same key. That matches git, where the last
  // value listed wins, so a setting from outside the repository does not hide the repository's
  // own.
  std::map<std::string, std::string> config;
  std::string listed = bare_git(*path, {"config", "--list"});
  for (std::string_view rest = listed; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The last line may have no newline. Then nl is npos and nl + 1 wraps to 0, which would yield
    // the same text again without end, so rest is emptied explicitly.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only the first equals sign splits the line; a value may contain more of them.
    const auto eq = line.find('=');
    config[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  const std::pair<const char*, const char*> wanted[] = {
      {"receive.denyNonFastForwards", "true"},
      {"receive.denyDeletes", "true"},
      {"receive.denyDeleteCurrent", "true"},
      {"receive.fsckObjects", "true"},
      {"transfer.fsckObjects", "true"},
      {"core.protectNTFS", "true"},
      {"core.protectHFS", "true"},
      {"receive.maxInputSize", "33554432"},
      {"gc.auto", "0"},
      {"receive.autogc", "false"},
      {"uploadpack.allowAnySHA1InWant", "false"},
      {"uploadpack.allowReachableSHA1InWant", "false"},
      {"http.receivepack", "false"},
      {"core.logAllRefUpdates", "always"},
      {"pack.threads", "1"},
      {"pack.windowMemory", "1m"},
      {"pack.deltaCacheSize", "1m"},
      {"core.bigFileThreshold", "1m"},
  };
  for (const auto& [key, value] : wanted) {
    SCOPED_TRACE(key);
    // operator[] yields an empty string for a key that was not listed, so a missing setting shows
    // up as a mismatch under the traced key.
    EXPECT_EQ(config[lower(key)], value);
  }
  std::ifstream head(*path / "HEAD");
  std::string head_text((std::istreambuf_iterator<char>(head)), std::istreambuf_iterator<char>());
  // HEAD names a branch that does not exist yet. The readers below must take that as "no value"
  // and not as an error.
  EXPECT_EQ(head_text, "ref: refs/heads/main\n");
  EXPECT_EQ(hosted_repo_head(store, "core").value(), std::nullopt);
  EXPECT_EQ(hosted_repo_tree(store, "core").value(), std::nullopt);
  EXPECT_FALSE(hosted_repo_has_main(store, "core"));
  EXPECT_TRUE(names_in(store.root / "tmp").empty());

  // An existing repository is returned as it is: no git runs, so a changed
  // configuration stays changed and no temporary is made.
  bare_git(*path, {"config", "--unset", "pack.threads"});
  // filesystem::remove deletes a directory only if it is empty, which the check above has
  // established. With the folder gone, its absence after the second call proves that no temporary
  // was started.
  std::filesystem::remove(store.root / "tmp");
  auto again = ensure_hosted_repo(store, "core");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *path);
  // config --get prints nothing for an unset key, so empty output means the removed setting was
  // not written back.
  EXPECT_EQ(bare_git(*path, {"config", "--get", "pack.threads"}, true), "");
  EXPECT_FALSE(std::filesystem::exists(store.root / "tmp"));
}

TEST_F(HostedStoreTest, RefusesIdsThatAreNotHosted) {
  // Each of the last five ids has 26 characters, the length of a generated one, and fails on its
  // final character alone: i, l, o, u or a capital letter. The first four fail on case, the ".git"
  // suffix, a path step and emptiness.
  for (std::string id : {std::string("Core"), std::string("core.git"), std::string("../x"), std::string(""),
                         std::string(25, 'a') + "i", std::string(25, 'a') + "l", std::string(25, 'a') + "o",
                         std::string(25, 'a') + "u", std::string(25, 'a') + "B"}) {
    SCOPED_TRACE(id);
    auto path = ensure_hosted_repo(store, id);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().text(), "database: repository id is not a hosted id");
    EXPECT_EQ(hosted_repo_path(store, id).error().text(), "database: repository id is not a hosted id");
    EXPECT_FALSE(hosted_repo_head(store, id).has_value());
    // This reader returns a plain bool, so a refused id looks the same as a repository without
    // main. The head reader above reports an error instead.
    EXPECT_FALSE(hosted_repo_has_main(store, id));
  }
  // The id is judged before any folder is made, so after nine refusals not even the root exists.
  // The path lookups that follow succeed all the same, since they need no repository on disk.
  EXPECT_FALSE(std::filesystem::exists(store.root));
  const std::string id = new_hosted_id();
  EXPECT_EQ(hosted_repo_path(store, id).value(), store.root / (id + ".git"));
  EXPECT_EQ(hosted_repo_path(store, "root").value(), store.root / "root.git");
}

TEST_F(HostedStoreTest, AFileInTheWayFailsTheRenameAndLeavesNoTemporary) {
  const std::string id = new_hosted_id();
  // A regular file occupies the final name. It must not pass for an existing repository, and a
  // directory cannot be renamed over it, so creation fails with an I/O error and the file stays.
  write_file(store.root / (id + ".git"), "not a repository");
  auto path = ensure_hosted_repo(store, id);
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().is(error::LibError::Kind::kIo)) << path.error().text();
  EXPECT_TRUE(names_in(store.root / "tmp").empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(store.root / (id + ".git")));
}

TEST_F(HostedStoreTest, ConcurrentCreationsInstallOneRepository) {
  const std::string id = new_hosted_id();
  // Each thread writes its own slot, so no lock is needed. The initial empty paths count as
  // success but would fail the path comparison below if a thread never wrote its result.
  std::expected<std::filesystem::path, error::LibError> results[4] = {std::filesystem::path(), std::filesystem::path(),
                                                                      std::filesystem::path(), std::filesystem::path()};
  {
    // The inner scope matters: jthread joins on destruction, so all four results are complete
    // before they are read.
    std::vector<std::jthread> threads;
    for (auto& result : results) threads.emplace_back([&] { result = ensure_hosted_repo(store, id); });
  }
  int created = 0;
  for (const auto& result : results) {
    if (result) {
      ++created;
      EXPECT_EQ(*result, store.root / (id + ".git"));
    } else {
      // Lost the rename to another creator: an I/O error, its temporary gone.
      EXPECT_TRUE(result.error().is(error::LibError::Kind::kIo)) << result.error().text();
    }
  }
  // More than one success is fine: a thread that starts late finds the installed repository and
  // returns its path. The count may therefore be anything from 1 to 4.
  EXPECT_GE(created, 1);
  EXPECT_TRUE(names_in(store.root / "tmp").empty());
  // The configuration is already in place in the installed repository, whichever thread's rename
  // won.
  EXPECT_EQ(bare_git(store.root / (id + ".git"), {"config", "--get", "http.receivepack"}), "false");
}

TEST_F(HostedStoreTest, MainReadersSeeTheBranchOnceItExists) {
  auto path = ensure_hosted_repo(store, "root");
  ASSERT_TRUE(path.has_value());
  write_file(tmp.path() / "f.txt", "hello\n");
  // The blob is stored but not placed in the tree. The commit below holds the empty tree, and the
  // blob id is only checked for not being empty.
  const std::string blob = bare_git(*path, {"hash-object", "-w", (tmp.path() / "f.txt").string()});
  const std::string tree = bare_git(*path, {"mktree"}, true);  // empty stdin: the empty tree
  const std::string commit = bare_git(*path, {"commit-tree", tree, "-m", "x"});
  bare_git(*path, {"update-ref", "refs/heads/main", commit});
  EXPECT_EQ(hosted_repo_head(store, "root").value(), commit);
  EXPECT_EQ(hosted_repo_tree(store, "root").value(), tree);
  EXPECT_EQ(hosted_repo_tree(store, "root").value()->size(), 40u);
  EXPECT_TRUE(hosted_repo_has_main(store, "root"));
  // "core" was not created in this test: a valid id without a repository reads as no value, like
  // one without main.
  EXPECT_EQ(hosted_repo_tree(store, "core").value(), std::nullopt);
  EXPECT_FALSE(blob.empty());
}

TEST_F(HostedStoreTest, SweepRemovesLeftoversOnly) {
  auto core = ensure_hosted_repo(store, "core");
  ASSERT_TRUE(core.has_value());
  const auto& repo = *core;
  std::filesystem::create_directories(store.root / "tmp" / "a" / "b");
  write_file(store.root / "tmp" / "a" / "b" / "x", "x");
  write_file(store.root / "tmp" / "f", "f");
  write_file(tmp.path() / "outside", "kept");
  // Links must be removed as links. Following them would delete the outside file or the contents
  // of the outside folder, which are checked after the sweep.
  std::filesystem::create_symlink(tmp.path() / "outside", store.root / "tmp" / "link");
  std::filesystem::create_directories(tmp.path() / "outside-dir");
  write_file(tmp.path() / "outside-dir" / "keep", "kept");
  std::filesystem::create_directory_symlink(tmp.path() / "outside-dir", store.root / "tmp" / "dirlink");
  // A lock is a name that ends in ".lock" with something before it, at any of the depths tried
  // here. A file called just ".lock" and one ending in ".LOCK" stay.
  write_file(repo / "refs" / "heads" / "main.lock", "");
  write_file(repo / "index.lock", "");
  write_file(repo / ".lock", "");
  write_file(repo / "x.LOCK", "");
  // Under objects, the prefix "incoming-" marks a leftover, whether a folder with contents or a
  // file. A folder named "incoming", without the dash, stays.
  std::filesystem::create_directories(repo / "objects" / "incoming-abc" / "pack");
  write_file(repo / "objects" / "incoming-file", "");
  std::filesystem::create_directories(repo / "objects" / "incoming");

  ASSERT_TRUE(sweep_hosted_git_temporaries(store).has_value());
  // The tmp folder itself survives; only its contents go.
  EXPECT_TRUE(std::filesystem::is_directory(store.root / "tmp"));
  EXPECT_TRUE(names_in(store.root / "tmp").empty());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "outside"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "outside-dir" / "keep"));
  EXPECT_FALSE(std::filesystem::exists(repo / "refs" / "heads" / "main.lock"));
  EXPECT_FALSE(std::filesystem::exists(repo / "index.lock"));
  EXPECT_TRUE(std::filesystem::exists(repo / ".lock"));
  EXPECT_TRUE(std::filesystem::exists(repo / "x.LOCK"));
  EXPECT_FALSE(std::filesystem::exists(repo / "objects" / "incoming-abc"));
  EXPECT_FALSE(std::filesystem::exists(repo / "objects" / "incoming-file"));
  EXPECT_TRUE(std::filesystem::is_directory(repo / "objects" / "incoming"));
  EXPECT_TRUE(std::filesystem::exists(repo / "HEAD"));

  // A file named tmp is not a folder of temporaries: it stays.
  std::filesystem::remove_all(store.root / "tmp");
  write_file(store.root / "tmp", "a file");
  ASSERT_TRUE(sweep_hosted_git_temporaries(store).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(store.root / "tmp"));
}

TEST_F(HostedStoreTest, SweepOfAMissingRootCreatesNothing) {
  ASSERT_TRUE(sweep_hosted_git_temporaries(store).has_value());
  // Looks at the parent of the root, so that creating just the outer folder would be noticed too.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".kavro"));
}

TEST_F(HostedStoreTest, SyncSkipsWhatIsNotThere) {
  EXPECT_TRUE(sync_path(tmp.path() / "missing").has_value());
  write_file(tmp.path() / "file", "x");
  // A missing path counts as success, but here a parent component is a regular file. That gives
  // ENOTDIR rather than ENOENT, and it is reported.
  auto under_file = sync_path(tmp.path() / "file" / "child");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().text(), "io: " + error::os_error_text(ENOTDIR));

  auto repo = ensure_hosted_repo(store, "core");
  ASSERT_TRUE(repo.has_value());
  write_file(tmp.path() / "f.txt", "content\n");
  // With -w the object becomes a loose file, so the first id in the list below has something real
  // to sync. The others are 39 digits long, 40 characters ending in g, and 40 valid digits with no
  // file.
  const std::string blob = bare_git(*repo, {"hash-object", "-w", (tmp.path() / "f.txt").string()});
  // A short id, a non-hex id and an id whose file is gone (packed) are passed over.
  EXPECT_TRUE(
      sync_new_objects(*repo, {blob, blob.substr(1), std::string(39, 'a') + "g", std::string(40, 'e')}).has_value());
  EXPECT_TRUE(sync_new_objects(tmp.path() / "no-repo", {blob}).has_value());
  // No ref has been written yet; syncing the refs of a fresh repository must still succeed.
  EXPECT_TRUE(sync_ref_files(*repo).has_value());
  EXPECT_TRUE(sync_repo_files(*repo).has_value());
}

}  // namespace
}  // namespace kavro::hosted_git
