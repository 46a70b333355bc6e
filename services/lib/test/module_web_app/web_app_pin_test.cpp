/*
 * Checks how a Web App pin is read from a module's directory, fetched as a commit and turned into
 * a map from relative path to file bytes. The pin file cases work on plain files. The fetch cases
 * build a scratch repository, clone it bare and serve that clone over HTTP, so a change made after
 * serving reaches the fetch only when it is pushed. The tree cases call the directory reader
 * directly, without git.
 */
#include "module_web_app/web_app_pin.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "git_http_server.hpp"
#include "scratch_git_run.hpp"
#include "temp_dir.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;

// The lower-case form that accepted commits are compared with.
const std::string kCommit(40, 'a');

// Folds the three outcomes into one string so a table can compare them: the error text, "none"
// when there is no pin, or repository and commit with a blank between.
std::string pin_outcome(const stdfs::path& root) {
  auto got = read_web_app_pin(root);
  if (!got) return got.error();
  if (!*got) return "none";
  return (*got)->repository + " " + (*got)->commit;
}

TEST(WebAppPinFile, ReadingAndRefusals) {
  test::TempDir dir;
  const auto root = dir.path();
  const auto file = root / ".kavro" / "web-app-pin.json";
  // Must run before the loop writes the file: an absent pin is a valid answer, not an error.
  EXPECT_EQ(pin_outcome(root), "none");
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::string together = "web-app pin must set web_app_repository and web_app_commit together";
  // Forty times "A" comes back as forty times "a", so the commit is lowered on reading. The
  // two-element array is read by position, repository first. A missing or extra member, a number,
  // trailing text and an empty file share one message, while a string of the wrong length or with
  // a "g" in it gets the commit's own.
  const std::vector<Case> cases = {
      {R"({"web_app_repository":"https://example.org/a.git","web_app_commit":")" + std::string(40, 'A') + "\"}",
       "https://example.org/a.git " + kCommit},
      {R"(["https://example.org/a.git",")" + kCommit + "\"]", "https://example.org/a.git " + kCommit},
      {R"({"web_app_commit":")" + kCommit + "\"}", together},
      {R"({"web_app_repository":"https://example.org/a.git","web_app_commit":")" + kCommit + R"(","x":1})", together},
      {R"({"web_app_repository":"https://example.org/a.git","web_app_commit":1})", together},
      {R"({"web_app_repository":"https://example.org/a.git","web_app_commit":")" + kCommit + "\"} x", together},
      {"", together},
      {R"({"web_app_repository":"https://example.org/a.git","web_app_commit":")" + std::string(39, 'a') + "\"}",
       "web_app_commit must be the full 40-character commit"},
      {R"({"web_app_repository":"https://example.org/a.git","web_app_commit":")" + std::string(39, 'a') + "g\"}",
       "web_app_commit must be the full 40-character commit"},
      {R"({"web_app_repository":"file:///srv/a.git","web_app_commit":")" + kCommit + "\"}", "refused"},
      {R"({"web_app_repository":"https://u:p@example.org/a.git","web_app_commit":")" + kCommit + "\"}", "refused"},
      {std::string(kMaxPinFileBytes + 1, ' '), "web-app pin file is too large"},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.bytes);
    const auto got = pin_outcome(root);
    // "refused" is a marker, not a message. These addresses are turned down with a module_git
    // error, of which just the prefix and the member name are compared.
    if (c.expected == "refused") {
      EXPECT_TRUE(got.starts_with("module_git: ") && got.find("web_app_repository") != std::string::npos)
          << c.bytes << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.bytes;
    }
  }
  // The link leads to the bytes of the first, accepted case, so the link itself is the one thing
  // left to refuse. The old file has to go first because create_symlink fails on an existing path.
  test::write_file(root / "elsewhere.json", cases.front().bytes);
  stdfs::remove(file);
  stdfs::create_symlink(root / "elsewhere.json", file);
  EXPECT_EQ(pin_outcome(root), "web-app pin file must be a regular file");
}

// A repository served over loopback HTTP by git http-backend.
class WebAppPinFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(work());
    test::scratch_git(work(), {"init", "-q", "-b", "main"});
    test::write_file(work() / "package.json", "{}");
    test::write_file(work() / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    test::write_file(work() / "src" / "main.ts", "pinned");
  }
  [[nodiscard]] stdfs::path work() const { return dir_.path() / "work"; }
  // Commits all of the working tree, then clones it bare into srv/app.git and returns the commit's
  // id. The clone is a snapshot: files must be in place before this call, and later commits have
  // to be pushed.
  std::string commit_and_serve() {
    test::scratch_git(work(), {"add", "-A"});
    test::scratch_git(work(), {"commit", "-q", "-m", "app"});
    const auto head = test::scratch_git(work(), {"rev-parse", "HEAD"});
    test::scratch_git(dir_.path(),
                      {"clone", "-q", "--bare", work().native(), (dir_.path() / "srv" / "app.git").native()});
    server_ = std::make_unique<module_git::testing::GitHttpServer>(
        dir_.path() / "srv", std::vector<module_git::testing::GitHttpServer::Account>{});
    return head;
  }

  test::TempDir dir_;
  // Declared after dir_ and therefore destroyed before it, so the server is gone when the
  // directory it serves from is removed.
  std::unique_ptr<module_git::testing::GitHttpServer> server_;
};

TEST_F(WebAppPinFetch, PinnedCommitYieldsItsFiles) {
  const auto first = commit_and_serve();
  // A later commit on the remote does not change what the pin yields.
  test::write_file(work() / "src" / "main.ts", "later");
  test::scratch_git(work(), {"commit", "-q", "-am", "later"});
  // Moves main in the served clone past the pinned commit. A fetch that took the branch head would
  // now return "later" for src/main.ts.
  test::scratch_git(work(), {"push", "-q", (dir_.path() / "srv" / "app.git").native(), "main"});
  auto files = fetch_pinned_web_app({server_->url("app.git"), first});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(
      *files,
      (WebAppFiles{{"package.json", "{}"}, {"pnpm-lock.yaml", "lockfileVersion: '9.0'\n"}, {"src/main.ts", "pinned"}}));
  // Forty times "b" has the form of a commit but names none in the repository, so the failure
  // comes from git and not from the format check.
  auto missing = fetch_pinned_web_app({server_->url("app.git"), std::string(40, 'b')});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("pinned Web App git failed")) << missing.error();
}

TEST_F(WebAppPinFetch, TrackedLinkFailsAtTheListing) {
  // The link is recorded straight in the index: core.symlinks=false checks
  // it out as a plain file, so only the listing can tell.
  test::write_file(work() / "target", "package.json");
  // Stores the text "package.json" as a blob, which is how git keeps a link's target, and returns
  // the blob's id.
  const auto link_blob = test::scratch_git(work(), {"hash-object", "-w", "target"});
  // The blob is already stored; without this, staging everything would commit target as a file as
  // well.
  stdfs::remove(work() / "target");
  // Mode 120000 marks the index entry as a symbolic link.
  test::scratch_git(work(), {"update-index", "--add", "--cacheinfo", "120000," + link_blob + ",src/link"});
  // The working tree holds the link too, so staging everything keeps it.
  stdfs::create_symlink("package.json", work() / "src" / "link");
  const auto head = commit_and_serve();
  auto files = fetch_pinned_web_app({server_->url("app.git"), head});
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "pinned Web App contains a symlink or submodule at src/link");
}

TEST_F(WebAppPinFetch, ServiceEnvironmentDoesNotReachGit) {
  // Configuration carried only by this process's environment would make
  // `git config user.name` answer; the cleared environment leaves it unset.
  ::setenv("GIT_CONFIG_PARAMETERS", "'user.name'='from-the-service'", 1);
  auto got = run_pin_git(work(), {"config", "user.name"});
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  EXPECT_FALSE(got) << *got;
  // git config prints nothing for a key that is not set and exits with a failure, so the error has
  // no detail after its prefix. This also needs SetUp to leave user.name out of the repository's
  // own configuration.
  EXPECT_EQ(got.error(), "pinned Web App git failed");
}

TEST(WebAppPinTree, BoundsAndLinks) {
  test::TempDir dir;
  test::write_file(dir.path() / ".git" / "HEAD", "ref");
  test::write_file(dir.path() / "a" / "b", "x");
  auto files = read_pinned_tree(dir.path());
  ASSERT_TRUE(files) << files.error();
  // The .git directory is left out of the result.
  EXPECT_EQ(*files, (WebAppFiles{{"a/b", "x"}}));
  // The target b exists next to the link, so the entry is refused for being a link and not for
  // leading nowhere.
  stdfs::create_symlink("b", dir.path() / "a" / "l");
  EXPECT_EQ(read_pinned_tree(dir.path()).error(), "pinned Web App contains a symlink at a/l");
  stdfs::remove(dir.path() / "a" / "l");
  // 33554432 is 32 * 1024 * 1024, so this file fills the bound by itself and the one byte of a/b
  // takes the sum past it. The link had to be removed first, or its error could be reported
  // instead.
  test::write_file(dir.path() / "big", std::string(33554432, 'b'));
  EXPECT_EQ(read_pinned_tree(dir.path()).error(), "pinned Web App exceeds 32 MiB");
}

}  // namespace
}  // namespace kavro::module_web_app
