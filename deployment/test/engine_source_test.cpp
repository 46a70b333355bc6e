/*
 * Checks how a source directory is identified, using real git repositories built in a temporary
 * directory. An identity is a repository and a commit, taken from the .kavro-source.json stamp
 * when there is one and otherwise from the git origin and head; a directory that offers neither
 * gives kRepositoryUnavailable.
 */
#include "deployment/engine_source.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::deployment {
namespace {

namespace stdfs = std::filesystem;
using namespace testing;

constexpr auto kUnavailable = SourcePayloadError::kRepositoryUnavailable;

class EngineSource : public ::testing::Test {
 protected:
  kavro::test::TempDir tmp;
};

TEST_F(EngineSource, CloneIsIdentifiedByOriginAndHead) {
  const auto upstream = tmp.path() / "upstream";
  init_repo(upstream, "https://example.org/engine.git");
  write(upstream / "README.md", "engine\n");
  const std::string head = commit_all(upstream);
  const auto clone = tmp.path() / "clone";
  git(tmp.path(), {"clone", "-q", upstream.string(), clone.string()});

  auto identity = engine_source_identity(clone);
  ASSERT_TRUE(identity.has_value());
  // The repository is the clone's own origin, here the upstream path, not the https address that
  // upstream was given.
  EXPECT_EQ(*identity, (EngineSourceIdentity{upstream.string(), head}));
  EXPECT_EQ(engine_source_commit(clone).value(), head);
  // A link to the directory is the same source.
  stdfs::create_directory_symlink(clone, tmp.path() / "link");
  EXPECT_EQ(engine_source_identity(tmp.path() / "link").value(), *identity);
  EXPECT_EQ(engine_source_identity(clone / "..//clone").value(), *identity);

  // Without an origin only the commit is known.
  git(clone, {"remote", "remove", "origin"});
  EXPECT_EQ(engine_source_identity(clone).error(), kUnavailable);
  EXPECT_EQ(engine_source_commit(clone).value(), head);
}

TEST_F(EngineSource, StampDecidesOverTheWorkingCopy) {
  const auto dir = tmp.path() / "src";
  init_repo(dir, "https://example.org/engine.git");
  write(dir / "a", "a");
  commit_all(dir);
  // Git prints object ids in lower case, so forty capital A's can only have come from the stamp,
  // and they must come back unchanged.
  const std::string upper(40, 'A');
  write(dir / ".kavro-source.json",
        R"({"schema":1,"repository":"https://example.org/exported.git","commit":")" + upper + R"("})");
  EXPECT_EQ(engine_source_identity(dir).value(), (EngineSourceIdentity{"https://example.org/exported.git", upper}));
  EXPECT_EQ(engine_source_commit(dir).value(), upper);

  // A stamp that is present but not accepted is an error: the directory is still a valid git
  // repository, yet there is no fallback to it.
  write(dir / ".kavro-source.json", R"({"schema":2,"repository":"x","commit":")" + upper + R"("})");
  EXPECT_EQ(engine_source_identity(dir).error(), kUnavailable);
  EXPECT_EQ(engine_source_commit(dir).error(), kUnavailable);
}

TEST_F(EngineSource, NeitherStampedNorGitIsUnavailable) {
  stdfs::create_directory(tmp.path() / "plain");
  EXPECT_EQ(engine_source_identity(tmp.path() / "plain").error(), kUnavailable);
  EXPECT_EQ(engine_source_identity(tmp.path() / "missing").error(), kUnavailable);
  EXPECT_EQ(source_payload_error_text(kUnavailable), "local Git repository is unavailable");
}

}  // namespace
}  // namespace kavro::deployment
