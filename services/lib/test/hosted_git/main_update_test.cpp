/*
 * Tests moving main of a hosted repository to a new commit, which happens only while main still
 * has the value the caller expects. Commits are mostly built in a separate staging store, so
 * publishing has to bring their objects into the target before the ref can move; some are built in
 * the target itself. A move that does not happen is still a successful call, whose result says
 * stale or rejected with a reason. The end state is then read back through main, git fsck and the
 * temporary folders.
 */
#include "hosted_git/main_update.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "hosted_git/hosted_id.hpp"
#include "hosted_git/hosted_objects.hpp"
#include "hosted_git/tree_export.hpp"
#include "release_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::hosted_git {
namespace {

using testing::bare_git;
using testing::names_in;
using testing::write_file;

// With a fixed identity, date and message, a commit id depends only on tree and parent. Two
// commits on one parent therefore need different content to be different commits.
const CommitIdentity kIdentity{"Kavro Release", "release@kavro.localhost", "2026-03-01T10:00:00+00:00", "release\n"};

class MainUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ensure_hosted_repo(staging_store, "core");
    ASSERT_TRUE(made.has_value()) << made.error().text();
    staging = *made;
  }

  // A commit in `repo` holding one file with `content`, on top of `parent`.
  std::string commit_in(const std::filesystem::path& repo, const std::string& content,
                        const std::optional<std::string>& parent) {
    // The random name keeps one call from overwriting the source of another. Inside the tree the
    // path is "file.txt" each time, so content alone tells the trees apart.
    const auto source = tmp.path() / "files" / (new_hosted_id() + ".txt");
    write_file(source, content);
    auto tree = import_hosted_tree(repo, {{"100644", "file.txt", source}});
    // ASSERT macros need a function returning void, so failures are recorded with EXPECT and an
    // empty string is passed on in place of the id.
    EXPECT_TRUE(tree.has_value()) << tree.error().text();
    auto commit = commit_hosted_tree(repo, tree.value_or(""), parent, kIdentity);
    EXPECT_TRUE(commit.has_value()) << commit.error().text();
    return commit.value_or("");
  }

  std::filesystem::path target(std::string_view id) {
    auto made = ensure_hosted_repo(store, id);
    EXPECT_TRUE(made.has_value());
    return made.value_or(std::filesystem::path());
  }

  // No value means that main does not exist; a failed read throws from value() and fails the test.
  std::optional<std::string> main_of(const std::filesystem::path& repo) { return read_hosted_main(repo).value(); }

  kavro::test::TempDir tmp;
  HostedGitStore store{hosted_git_root(tmp.path() / "module")};
  // This root lies outside the module folder, so the two stores share neither repositories nor a
  // tmp folder.
  HostedGitStore staging_store{tmp.path() / "staging"};
  std::filesystem::path staging;
};

void expect_clean(const std::filesystem::path& repo) {
  // Dangling objects are not damage, so they are left out; whatever fsck still prints is a fault
  // in the repository.
  const std::string fsck = bare_git(repo, {"fsck", "--no-dangling"});
  EXPECT_EQ(fsck, "");
}

TEST_F(MainUpdateTest, SeedsFromACheckoutAndFromAnImage) {
  const auto release = testing::make_release(tmp.path() / "release");

  // Checkout export imported into the target itself: no copy is needed.
  const auto core = target("core");
  {
    auto tree = export_module_tree(release.checkout, "core", release.commit);
    ASSERT_TRUE(tree.has_value()) << tree.error().text();
    auto tree_id = import_hosted_tree(core, tree->entries);
    ASSERT_TRUE(tree_id.has_value()) << tree_id.error().text();
    auto commit = commit_hosted_tree(core, *tree_id, std::nullopt, kIdentity);
    ASSERT_TRUE(commit.has_value());
    // Source and target are the same path here, and the absent expectation says that main must not
    // exist yet.
    auto published = publish_release_commit(store, "core", core, *commit, std::nullopt);
    ASSERT_TRUE(published.has_value()) << published.error().text();
    EXPECT_EQ(*published, MainUpdate::updated());
    EXPECT_EQ(main_of(core), *commit);
  }

  // Image export built elsewhere and published through a quarantine.
  const auto root = target("root");
  std::string image_commit;
  {
    // The image is a plain copy without .git, so this export has to work from files alone, with
    // the commit id supplied from the checkout.
    auto tree = export_module_tree(release.image, "root", release.commit);
    ASSERT_TRUE(tree.has_value()) << tree.error().text();
    auto tree_id = import_hosted_tree(staging, tree->entries);
    ASSERT_TRUE(tree_id.has_value());
    auto commit = commit_hosted_tree(staging, *tree_id, std::nullopt, kIdentity);
    ASSERT_TRUE(commit.has_value());
    image_commit = *commit;
    auto published = publish_release_commit(store, "root", staging, image_commit, std::nullopt);
    ASSERT_TRUE(published.has_value()) << published.error().text();
    EXPECT_EQ(*published, MainUpdate::updated());
  }
  EXPECT_EQ(main_of(root), image_commit);
  // Runs inside the target, so it also proves that the commit and its trees arrived there and not
  // just the ref.
  EXPECT_EQ(bare_git(root, {"ls-tree", "-r", "--name-only", "main"}), "root.txt");

  for (const auto& repo : {core, root}) {
    SCOPED_TRACE(repo.string());
    expect_clean(repo);
    // A single line of output means a single commit: a first publication has no earlier history.
    EXPECT_EQ(bare_git(repo, {"log", "--format=%an <%ae> %aI|%cn <%ce> %cI", "main"}),
              "Kavro Release <release@kavro.localhost> 2026-03-01T10:00:00+00:00|"
              "Kavro Release <release@kavro.localhost> 2026-03-01T10:00:00+00:00");
  }
  // The fixture writes run.sh with 0744 and settings.json with 0640. Git file modes keep only the
  // executable bit, so they come out as 100755 and 100644. The file outside the modules and the
  // other module do not appear.
  EXPECT_EQ(bare_git(core, {"ls-tree", "-r", "--format=%(objectmode) %(path)", "main"}),
            "100644 README.md\n100755 bin/run.sh\n100644 conf/settings.json\n100644 system/web-app/index.html");
  EXPECT_TRUE(names_in(store.root / "tmp").empty());
  EXPECT_TRUE(names_in(tmp.path() / "staging" / "tmp").empty());
}

TEST_F(MainUpdateTest, OutcomesOfMovingMain) {
  const auto core = target("core");
  const std::string base = commit_in(staging, "base", std::nullopt);
  // Gives main its first value, the common parent of both racing commits below.
  ASSERT_EQ(*publish_release_commit(store, "core", staging, base, std::nullopt), MainUpdate::updated());

  // Two publications race from one expected value: one wins, one is stale.
  const std::string left = commit_in(staging, "left", base);
  const std::string right = commit_in(staging, "right", base);
  std::expected<MainUpdate, error::LibError> results[2] = {MainUpdate{}, MainUpdate{}};
  {
    std::jthread a([&] { results[0] = publish_release_commit(store, "core", staging, left, base); });
    std::jthread b([&] { results[1] = publish_release_commit(store, "core", staging, right, base); });
  }
  ASSERT_TRUE(results[0].has_value()) << results[0].error().text();
  ASSERT_TRUE(results[1].has_value()) << results[1].error().text();
  // Only the left result is inspected; the other slot must then be stale. If left did not win, the
  // check of main below confirms that right really moved it.
  const bool left_won = *results[0] == MainUpdate::updated();
  EXPECT_EQ(*results[left_won ? 1 : 0], MainUpdate::stale());
  const std::string winner = left_won ? left : right;
  // The loser is a sibling of the winner, both being children of base. It can therefore be
  // published with a correct expectation and still not be a fast-forward.
  const std::string loser = left_won ? right : left;
  EXPECT_EQ(main_of(core), winner);

  // Not a descendant of the expected commit: refused, `main` unchanged.
  EXPECT_EQ(*publish_release_commit(store, "core", staging, loser, winner), MainUpdate::rejected("fast-forward"));
  EXPECT_EQ(main_of(core), winner);
  // An expectation that is not `main`, or none while `main` exists: stale.
  const std::string next = commit_in(staging, "next", winner);
  // The new commit descends from the winner, so ancestry is no obstacle. The wrong expectation
  // alone makes these two calls stale, and the same commit goes through further down once winner
  // is expected.
  EXPECT_EQ(*publish_release_commit(store, "core", staging, next, base), MainUpdate::stale());
  EXPECT_EQ(*publish_release_commit(store, "core", staging, next, std::nullopt), MainUpdate::stale());
  // The commit `main` already names, expected as such: updated, unchanged.
  EXPECT_EQ(*publish_release_commit(store, "core", staging, winner, winner), MainUpdate::updated());
  EXPECT_EQ(main_of(core), winner);
  // A fast-forward from the same repository.
  EXPECT_EQ(*publish_hosted_commit(core, core, winner, winner), MainUpdate::updated());
  EXPECT_EQ(*publish_release_commit(store, "core", staging, next, winner), MainUpdate::updated());
  EXPECT_EQ(main_of(core), next);
  expect_clean(core);
  // The three are base, the winner and the last commit; the loser never became part of the
  // history.
  EXPECT_EQ(bare_git(core, {"rev-list", "--count", "main"}), "3");

  // Only the release repositories are published this way.
  const std::string hosted = new_hosted_id();
  // The id is well formed, but it is neither "core" nor "root". The refusal comes before a
  // repository is created for it.
  EXPECT_EQ(*publish_release_commit(store, hosted, staging, next, std::nullopt), MainUpdate::rejected("release"));
  EXPECT_FALSE(std::filesystem::exists(store.root / (hosted + ".git")));
  EXPECT_TRUE(names_in(store.root / "tmp").empty());
}

TEST_F(MainUpdateTest, AnExpectationAgainstAnEmptyTargetCopiesNothing) {
  const auto root = target("root");
  const std::string base = commit_in(staging, "base", std::nullopt);
  const std::string child = commit_in(staging, "child", base);
  // The target exists without main while the caller expects base, so the expectation cannot hold
  // and there is no reason to copy objects.
  EXPECT_EQ(*publish_release_commit(store, "root", staging, child, base), MainUpdate::stale());
  EXPECT_EQ(main_of(root), std::nullopt);
  EXPECT_FALSE(hosted_commit_exists(root, child).value());
  EXPECT_FALSE(hosted_commit_exists(root, base).value());
  // "count" covers loose objects and "in-pack" packed ones; both must be zero to show that nothing
  // was copied in either form.
  const std::string counted = bare_git(root, {"count-objects", "-v"});
  EXPECT_NE(counted.find("count: 0\n"), std::string::npos) << counted;
  EXPECT_NE(counted.find("in-pack: 0\n"), std::string::npos) << counted;
  EXPECT_TRUE(names_in(store.root / "tmp").empty());
}

TEST_F(MainUpdateTest, AHeldLockIsWaitedOutThenJudged) {
  const auto core = target("core");
  const std::string base = commit_in(core, "base", std::nullopt);
  // This call moves the ref only, which is why the commits of this test are made directly in the
  // target.
  ASSERT_EQ(*update_hosted_main(core, base, std::nullopt), MainUpdate::updated());
  const std::string child = commit_in(core, "child", base);
  const std::string other = commit_in(core, "other", base);

  // Nobody releases the lock: after the wait `main` still has the expected
  // value, so git's own message is the reason.
  write_file(core / "refs" / "heads" / "main.lock", "");
  auto held = update_hosted_main(core, child, base);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->kind, MainUpdate::Kind::kRejected);
  EXPECT_NE(held->reason.find("main.lock"), std::string::npos) << held->reason;
  EXPECT_EQ(main_of(core), base);

  // The holder moves `main` elsewhere as git does (the lock file, holding the
  // new value, renamed over the ref) while the loser waits, or before the
  // loser tries: stale either way.
  write_file(core / "refs" / "heads" / "main.lock", other + "\n");
  std::jthread holder([&] {
    // The delay lets the update start and meet the lock. The rename then sets the new value and
    // frees the lock in one step, so main is never seen unlocked with its old value.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::filesystem::rename(core / "refs" / "heads" / "main.lock", core / "refs" / "heads" / "main");
  });
  auto lost = update_hosted_main(core, child, base);
  // The rename must have finished before main is read.
  holder.join();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(*lost, MainUpdate::stale());
  EXPECT_EQ(main_of(core), other);
}

TEST_F(MainUpdateTest, ReachableObjectsAreIdsOnly) {
  const std::string base = commit_in(staging, "base", std::nullopt);
  const std::string child = commit_in(staging, "child", base);
  auto all = list_reachable_objects(staging, child, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  // Two commits, two trees, two blobs; the tree lines carry a path after the id.
  EXPECT_EQ(all->size(), 6u);
  // A tree or blob line cut wrongly would show here: an id followed by a space and "file.txt" is
  // 49 characters long.
  for (const auto& id : *all) EXPECT_EQ(id.size(), 40u) << id;
  auto added = list_reachable_objects(staging, child, base);
  ASSERT_TRUE(added.has_value());
  // Without what base reaches, there remain the child commit, its tree and its blob, as the
  // changed content gives a new tree too. rev-list prints commits first, so the child is at the
  // front.
  EXPECT_EQ(added->size(), 3u);
  EXPECT_EQ(added->front(), child);
  // An unknown start commit is an error carrying git's message, not an empty list.
  auto bad = list_reachable_objects(staging, std::string(40, 'e'), std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("database: git rev-list: ")) << bad.error().text();
}

}  // namespace
}  // namespace kavro::hosted_git
