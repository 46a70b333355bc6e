// Which URLs a pack git run contacts, read from real repository
// configurations written by git, and whether the token may go along.

#include <gtest/gtest.h>

#include "pack/pack_git_effective.hpp"
#include "pack_git_fixture.hpp"

namespace kavro::pack {
namespace {

// The fixture tests let git write a real configuration into a scratch repository, then ask
// credential_applies whether a given argument list would contact only this URL. Where the answer
// depends on a rewrite, effective_run_urls can show the resulting address. The EffectiveUrlRules
// tests need no repository: they pass no git directory, or build the rewrite lists by hand and
// call the rule functions directly.
constexpr const char* kRepo = "https://packs.example.test/acme/shop";

// Every test starts from its own bare repository, so configuration never carries over. Being bare,
// repo.git is itself the git directory and its config file lies directly inside.
class EffectiveUrls : public ::testing::Test {
 protected:
  void SetUp() override { testing::scratch_git(temp_.path(), {"init", "-q", "--bare", "repo.git"}); }
  void config(const std::string& key, const std::string& value) {
    // With --add a repeated key gains another value and the earlier one stays.
    testing::scratch_git(temp_.path(), {"--git-dir", git_dir().string(), "config", "--add", key, value});
  }
  [[nodiscard]] std::filesystem::path git_dir() const { return temp_.path() / "repo.git"; }
  bool applies(std::vector<std::string> args) { return credential_applies(git_dir(), args, kRepo); }

  test::TempDir temp_;
};

TEST_F(EffectiveUrls, OriginOfTheRepositoryGetsTheToken) {
  // The configured URL ends in ".git" and kRepo does not, so the match relies on normalisation. A
  // fetch without a remote name falls back to origin, while an unknown remote or a command that
  // contacts none gets no token.
  config("remote.origin.url", std::string(kRepo) + ".git");
  EXPECT_TRUE(applies({"fetch", "origin"}));
  EXPECT_TRUE(applies({"fetch"}));
  EXPECT_TRUE(applies({"push", "origin", "HEAD:main"}));
  EXPECT_FALSE(applies({"fetch", "upstream"}));
  EXPECT_FALSE(applies({"rev-parse", "HEAD"}));
  EXPECT_FALSE(applies({"commit", "-m", "x"}));
  EXPECT_FALSE(applies({}));
}

TEST_F(EffectiveUrls, RewriteAwayFromTheRepositoryWithholdsIt) {
  config("remote.origin.url", kRepo);
  config("url.https://other.example.test/.insteadOf", "https://packs.example.test/");
  EXPECT_FALSE(applies({"fetch", "origin"}));
  EXPECT_FALSE(applies({"push", "origin", "HEAD:main"}));
  EXPECT_EQ(*effective_run_urls(git_dir(), {"fetch", "origin"}),
            std::vector<std::string>{"https://other.example.test/acme/shop"});
}

TEST_F(EffectiveUrls, PushUrlElsewhereWithholdsItForPush) {
  config("remote.origin.url", kRepo);
  // A pushurl replaces the url for pushes only, so the same remote gives two different answers.
  config("remote.origin.pushurl", "https://other.example.test/acme/shop");
  EXPECT_FALSE(applies({"push", "origin", "HEAD:main"}));
  EXPECT_TRUE(applies({"fetch", "origin"}));
}

TEST_F(EffectiveUrls, PushRewriteIntoTheRepositoryCounts) {
  config("remote.origin.url", "https://mirror.example.test/acme/shop");
  // pushInsteadOf acts on pushes only: the push reaches the pack host, while the fetch still goes
  // to the mirror.
  config("url.https://packs.example.test/.pushInsteadOf", "https://mirror.example.test/");
  EXPECT_TRUE(applies({"push", "origin", "HEAD:main"}));
  EXPECT_FALSE(applies({"fetch", "origin"}));
}

TEST_F(EffectiveUrls, BareBooleanKeyMakesTheConfigurationUnreadable) {
  config("remote.origin.url", kRepo);
  // Appended by hand because config() gives each key a value. A key without '=' is legal in git,
  // yet here it makes the whole configuration unreadable, and the token is then withheld.
  testing::write_file(git_dir() / "config", testing::read_file(git_dir() / "config") + "[core]\n\tflag\n");
  EXPECT_FALSE(applies({"fetch", "origin"}));
  EXPECT_FALSE(effective_run_urls(git_dir(), {"fetch", "origin"}).has_value());
}

TEST(EffectiveUrlRules, UrlArgumentsWithoutGitDir) {
  EXPECT_TRUE(credential_applies(std::nullopt, {"clone", std::string(kRepo) + "/", "dest"}, kRepo));
  EXPECT_FALSE(credential_applies(std::nullopt, {"clone", "dest"}, kRepo));
  EXPECT_FALSE(credential_applies(std::nullopt, {"fetch", "origin"}, kRepo));
  // One matching URL is not enough: a second URL that leads elsewhere withholds the token.
  EXPECT_FALSE(credential_applies(std::nullopt, {"clone", kRepo, "https://other.example.test/x"}, kRepo));
  // An argument that normalises to nothing never matches.
  EXPECT_FALSE(credential_applies(std::nullopt, {"ls-remote", "https://packs.example.test/"}, "  /  "));
}

TEST(EffectiveUrlRules, LongestPrefixWinsThenFirstMet) {
  std::vector<UrlRewrite> rules;
  add_url_rewrite(rules, "https://short/", "https://a.test/");
  // The arguments are the replacement, then the prefix it stands for. This prefix has 17
  // characters against 15 for the other two, so it wins for /x/y although it was added second. For
  // /z the two short ones tie, and the first added wins.
  add_url_rewrite(rules, "https://long/", "https://a.test/x/");
  add_url_rewrite(rules, "https://second/", "https://a.test/");
  EXPECT_EQ(rewrite_url("https://a.test/x/y", rules), "https://long/y");
  EXPECT_EQ(rewrite_url("https://a.test/z", rules), "https://short/z");
  EXPECT_EQ(rewrite_url("https://b.test/z", rules), std::nullopt);
  std::vector<UrlRewrite> empty_prefix;
  // An empty prefix matches every URL and puts the replacement in front.
  add_url_rewrite(empty_prefix, "https://all/", "");
  EXPECT_EQ(rewrite_url("anything", empty_prefix), "https://all/anything");
}

TEST(EffectiveUrlRules, Normalisation) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Slashes must go before the suffix is looked for, or "b.git/" would keep its ".git". The suffix
  // is removed repeatedly.
  const Case cases[] = {
      {"  https://h/a/b.git/  ", "https://h/a/b"},
      {"https://h/a/b.git.git", "https://h/a/b"},
      {"https://h/a/b///", "https://h/a/b"},
      {"https://h/a/b", "https://h/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_repository_url(c.in), c.want);
  }
}

TEST(EffectiveUrlRules, PushWithoutPushRulesFallsBackToFetchRewrites) {
  std::vector<UrlRewrite> rules;
  std::vector<UrlRewrite> push_rules;
  add_url_rewrite(rules, "https://fetch/", "https://x/");
  add_url_rewrite(push_rules, "https://push/", "https://y/");
  const GitRemote remote{"origin", {"https://x/a", "https://y/b"}, {}};
  EXPECT_EQ(effective_push_urls(remote, rules, push_rules), std::vector<std::string>{"https://push/b"});
  const GitRemote plain{"origin", {"https://x/a"}, {}};
  EXPECT_EQ(effective_push_urls(plain, rules, push_rules), std::vector<std::string>{"https://fetch/a"});
}

}  // namespace
}  // namespace kavro::pack
