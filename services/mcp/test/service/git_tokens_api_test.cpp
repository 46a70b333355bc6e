// /api/git/tokens against the built kavro_mcp over the module app tree:
// tokens minted by signed-in people clone with real git through /git, are
// listed without any secret, stop working once revoked, and reach only the
// module their holder was signed in to.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "codec/base64.hpp"
#include "crypto/sha256.hpp"
#include "db_front.hpp"
#include "hosted_git/hosted_id.hpp"
#include "hosted_git/hosted_objects.hpp"
#include "hosted_git/hosted_store.hpp"
#include "hosted_git/main_update.hpp"
#include "module_app_world.hpp"
#include "password_hash.hpp"
#include "proc/process_runner.hpp"
#include "temp_dir.hpp"

namespace kavro::oauth_sse {
namespace {

namespace stdfs = std::filesystem;
using njson = nlohmann::json;
using test::app_call;
using test::module_app_world;
using test::value_of;

// A bare repository under the root's hosted git folder whose main holds one file.
void hosted_repository(const std::string& id, const std::string& owner, const std::string& grants,
                       const stdfs::path& scratch) {
  const auto& w = module_app_world();
  // The steps depend on each other: the tree is built from a file on disk, the commit names that
  // tree, and main is moved to the commit last. A failed ASSERT leaves only this helper, so the
  // registry row is then not written, but the calling test or suite set-up still goes on.
  auto repo = hosted_git::ensure_hosted_repo(hosted_git::HostedGitStore{hosted_git::hosted_git_root(w.root_dir)}, id);
  ASSERT_TRUE(repo) << repo.error().text();
  const auto file = scratch / id / "README.md";
  stdfs::create_directories(file.parent_path());
  std::ofstream(file) << "hosted " << id << "\n";
  auto tree = hosted_git::import_hosted_tree(*repo, {{"100644", "README.md", file}});
  ASSERT_TRUE(tree) << tree.error().text();
  auto commit = hosted_git::commit_hosted_tree(*repo, *tree, std::nullopt,
                                               {"Kavro", "test@kavro.invalid", "1700000000 +0000", "first"});
  ASSERT_TRUE(commit) << commit.error().text();
  ASSERT_TRUE(hosted_git::update_hosted_main(*repo, *commit, std::nullopt));
  // The id is quoted by sql_text, while owner and grants are pasted in as they stand, so callers
  // must pass them as object and array text the database can read. UPSERT lets the same id be set
  // up again without an error.
  value_of(w.registry,
           "DEFINE TABLE IF NOT EXISTS repository SCHEMALESS PERMISSIONS NONE; UPSERT "
           "type::record('repository', " +
               test::sql_text(id) + ") SET owner = " + owner + ", grants = " + grants +
               ", applied = '2026-01-01T00:00:00Z'; RETURN true;");
}

// Gives git's own exit code, or -1 when the process gave no result at all, so 0 is the one value
// that means a finished clone.
int clone_status(const std::string& repo, const std::string& token, const stdfs::path& into) {
  const auto& w = module_app_world();
  proc::Command c;
  c.program = "/usr/bin/git";
  // The token travels as the password part of the URL. The user name is a filler: this helper
  // sends "x" and fetch_status below sends "git", and both are expected to get in.
  c.args = {"clone", "-q", "http://x:" + token + "@127.0.0.1:" + std::to_string(w.port) + "/git/" + repo + ".git",
            into.string()};
  c.env = proc::base_environment();
  // HOME points into the scratch folder and the system configuration is skipped, so settings or
  // stored credentials of the machine cannot change the outcome. With the prompt off, a refused
  // token makes git fail at once, where it could otherwise wait for a typed password until the
  // timeout.
  proc::set_env(c.env, "HOME", into.parent_path().string());
  proc::set_env(c.env, "GIT_CONFIG_NOSYSTEM", "1");
  proc::set_env(c.env, "GIT_TERMINAL_PROMPT", "0");
  c.timeout = std::chrono::seconds(60);
  auto out = proc::run(c);
  return out ? out->exit_code : -1;
}

test::HttpAnswer mint(const std::string& bearer, const njson& body) {
  return app_call("POST", "/api/git/tokens", bearer, {{"content-type", "application/json"}}, body.dump());
}

// Built as text because the tests compare whole bodies, in the order ok, error, code. A dumped
// njson object would sort its keys and put code first. Dumping the two strings one by one adds
// their quotes and escapes.
std::string error_body(std::string_view error, std::string_view code) {
  return R"({"ok":false,"error":)" + njson(error).dump() + R"(,"code":)" + njson(code).dump() + "}";
}

// The tests share one scratch folder and one repository, "core", which is granted to everyone. A
// clone of "core" therefore depends on whether the token stands, not on which module it belongs
// to.
class GitTokensApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to exist before the repository is made, since hosted_repository writes its
    // README.md below it.
    scratch_ = new test::TempDir();
    hosted_repository("core", R"({"kind":"release"})", R"([{"level":"everyone","state":"active"}])", scratch_->path());
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  // Only names a path and creates nothing. Each clone needs a name of its own, because git refuses
  // a target folder that already has content.
  static stdfs::path fresh(const std::string& name) { return scratch_->path() / "clones" / name; }
  // Static because the suite's set-up runs without a fixture object, and gtest builds a new object
  // for each test.
  static test::TempDir* scratch_;
};

test::TempDir* GitTokensApi::scratch_ = nullptr;

TEST_F(GitTokensApi, MintedTokensCloneListWithoutSecretsAndStopWhenRevoked) {
  const auto ada = module_app_world().bearer("ada");
  // The blanks around the name are there to be trimmed: the listing further down must show plain
  // "ci".
  const auto minted = mint(ada, {{"name", "  ci  "}});
  ASSERT_EQ(minted.status, 200) << minted.body;
  const auto answer = njson::parse(minted.body);
  const std::string id = answer["id"];
  const std::string token = answer["secret"];
  EXPECT_EQ(token.size(), 89U);
  // Pins the layout. The prefix takes 10 characters and the id 26, which makes the 36 that substr
  // skips; the other 53 of the 89 follow the id. An id of another length would break this
  // equality.
  EXPECT_EQ(token, "kavro_git_" + id + token.substr(36));
  auto parts = hosted_git::parse_git_token(token);
  ASSERT_TRUE(parts);
  // Only the secret part's digest is kept.
  EXPECT_EQ(value_of(module_app_world().registry,
                     "RETURN type::record('git_token', " + test::sql_text(id) + ").secret_sha256;"),
            crypto::sha256_hex(parts->secret));

  // This clone must succeed before the revocation, or the failed clone after it would prove
  // nothing about revoking.
  EXPECT_EQ(clone_status("core", token, fresh("ci")), 0);
  EXPECT_TRUE(stdfs::exists(fresh("ci") / "README.md"));

  const auto listed = app_call("GET", "/api/git/tokens", ada);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Searches the raw body, so the secret would be found in whatever field it turned up.
  EXPECT_EQ(listed.body.find(parts->secret), std::string::npos);
  bool found = false;
  // The parsed document needs a name of its own: looping straight over a member of a temporary
  // would leave the loop with a dangling reference before C++23.
  const auto rows = njson::parse(listed.body);
  for (const auto& t : rows["tokens"]) {
    // Other tests of this suite mint for ada too, so the row is looked up by id and not by
    // position or count.
    if (t["id"] != id) continue;
    found = true;
    EXPECT_EQ(t["name"], "ci");
    EXPECT_TRUE(t["created_at"].is_string());
    // The clone set last_used_at.
    EXPECT_TRUE(t["last_used_at"].is_string()) << t.dump();
    // Exactly id, name, created_at and last_used_at. A further field, such as the digest, would
    // fail here.
    EXPECT_EQ(t.size(), 4U);
  }
  EXPECT_TRUE(found) << listed.body;

  const auto revoke = "/api/git/tokens/" + id + "/revoke";
  const auto first = app_call("POST", revoke, ada);
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.body.empty());
  // Uses a new folder on purpose: cloning into "ci" again would fail because of the files already
  // there, whatever the token's state.
  EXPECT_NE(clone_status("core", token, fresh("after-revoke")), 0);
  const auto second = app_call("POST", revoke, ada);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, error_body("Git token was not found", "not_found"));
  EXPECT_EQ(app_call("POST", "/api/git/tokens/git_token:" + id + "/revoke", ada).status, 404);
}

// A hosted git token is a credential of its own: it outlives the grant of
// the sign-in that minted it (its bearer revoked, as a Sign out does), and
// ends with what ends the account's keys.
TEST_F(GitTokensApi, ATokenOutlivesTheGrantThatMintedItAndEndsWithTheAccountsKeys) {
  const auto& w = module_app_world();
  // Asks for the first step of a git fetch over HTTP. Unlike a clone's exit code this gives the
  // status itself, so a 401 can be told from other failures. The bearer argument is empty, which
  // leaves the Basic header as the credential under test.
  const auto fetch_status = [&](const std::string& token) {
    return app_call("GET", "/git/core.git/info/refs?service=git-upload-pack", "",
                    {{"authorization", "Basic " + codec::base64_encode("git:" + token)}})
        .status;
  };
  struct Case {
    const char* name;
    const char* end;  // run with {user} the account's record
  };
  // In the first case the account is enabled again by the time the token is tried, so a refusal
  // means that disabling ended the token for good.
  const std::vector<Case> cases{
      {"disabled and enabled again", "UPDATE {user} SET enabled = false; UPDATE {user} SET enabled = true;"},
      {"a new password", "UPDATE {user} SET password_hash = crypto::argon2::generate('another horse');"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own account, gitkeys1 and then gitkeys2, because the case ends that
    // account's keys and ada is still needed by other tests.
    const std::string id = "gitkeys" + std::to_string(++n);
    // An administrator in the registry's form of the account table, as ada.
    test::expect_ok(test::root_sql(
        w.registry, "CREATE user:" + id + " SET name = '" + id + "', email = '" + id +
                        "@example.org', password_hash = " + test::quick_password_hash_sql(id + " password") +
                        ", is_admin = true, home_module = module:root, root_subject = 'user:" + id +
                        "', module_incarnation = module:root.incarnation;"));
    const auto bearer = w.bearer(id);
    const auto minted = mint(bearer, {{"name", "laptop"}});
    ASSERT_EQ(minted.status, 200) << minted.body;
    const std::string token = njson::parse(minted.body)["secret"];

    const auto revoked = app_call("POST", "/revoke", "", {{"content-type", "application/x-www-form-urlencoded"}},
                                  "client_id=" + std::string(test::kAuthClient) + "&token=" + bearer);
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    // Proves the sign-in is really over before the git token is expected to go on working.
    EXPECT_EQ(app_call("GET", "/api/git/tokens", bearer).status, 401);
    EXPECT_EQ(fetch_status(token), 200);
    EXPECT_EQ(clone_status("core", token, fresh(id)), 0);

    std::string end = c.end;
    // The first case holds the placeholder twice, hence the loop; 6 is the length of "{user}". It
    // ends because the inserted text does not contain the placeholder.
    for (auto at = end.find("{user}"); at != std::string::npos; at = end.find("{user}")) {
      end.replace(at, 6, "user:" + id);
    }
    test::expect_ok(test::root_sql(w.registry, end));
    EXPECT_EQ(fetch_status(token), 401);
  }
}

TEST_F(GitTokensApi, NamesAndMembers) {
  const auto ada = module_app_world().bearer("ada");
  const std::string short_name = error_body("a Git token needs a short name", "rejected");
  // The limit of 128 counts after trimming: a tab, 128 letters and a space are 130 characters and
  // pass, while 129 letters fail. Blanks alone trim to nothing and are refused, as is a control
  // character inside the name, be it a tab or U+0085, written as the bytes C2 85. That literal is
  // split because "\x85b" would be read as one longer hex escape.
  const struct {
    njson name;
    int status;
  } cases[] = {
      {std::string(128, 'n'), 200},
      {std::string(129, 'n'), 400},
      {"\t" + std::string(128, 'n') + " ", 200},
      {"   ", 400},
      {"a\tb", 400},
      {"a\xC2\x85"
       "b",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.dump());
    const auto got = mint(ada, {{"name", c.name}});
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 400) {
      EXPECT_EQ(got.body, short_name);
    }
  }
  // A body without the name field is answered 422, apart from the 400 for a name that is there but
  // not accepted.
  EXPECT_EQ(mint(ada, {{"other", "x"}}).status, 422);

  // A member may not mint, but lists and revokes their own.
  const auto max = module_app_world().bearer("max");
  const auto refused = mint(max, {{"name", "mine"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error_body("a Git token requires an administrator", "forbidden"));
  const auto& w = module_app_world();
  // Since max cannot mint, his row is written straight into the database, under the root module's
  // present incarnation. Its secret_sha256 is 'x', which no SHA-256 digest in hex equals, so the
  // row serves for listing and revoking but not for signing in.
  const auto root_incarnation = value_of(w.registry, "RETURN <string>module:root.incarnation;").get<std::string>();
  const auto own = hosted_git::new_hosted_id();
  value_of(w.registry, "CREATE type::record('git_token', " + test::sql_text(own) +
                           ") SET name = 'old', user = 'max', module = 'root', module_incarnation = " +
                           test::sql_text(root_incarnation) +
                           ", secret_sha256 = 'x', key_epoch = 0, created_at = "
                           "time::now(); RETURN true;");
  const auto listed = njson::parse(app_call("GET", "/api/git/tokens", max).body);
  ASSERT_EQ(listed["tokens"].size(), 1U) << listed.dump();
  // The creation time comes from the database clock and is copied from the answer; comparing the
  // whole object still fixes the other values and the set of fields.
  EXPECT_EQ(
      listed["tokens"][0],
      (njson{
          {"id", own}, {"name", "old"}, {"created_at", listed["tokens"][0]["created_at"]}, {"last_used_at", nullptr}}));
  // Ada's tokens are not max's to revoke.
  const auto adas = njson::parse(mint(ada, {{"name", "ada's"}}).body)["id"].get<std::string>();
  // Answered 404, the same status as for a token that is gone, so max does not learn that the id
  // exists.
  EXPECT_EQ(app_call("POST", "/api/git/tokens/" + adas + "/revoke", max).status, 404);
  EXPECT_EQ(app_call("POST", "/api/git/tokens/" + own + "/revoke", max).status, 200);
  EXPECT_EQ(app_call("GET", "/api/git/tokens", "").status, 401);
}

TEST_F(GitTokensApi, AChildModulesTokenReachesOnlyThatModule) {
  const auto& w = module_app_world();
  const auto alpha_incarnation = value_of(w.registry, "RETURN <string>module:alpha.incarnation;").get<std::string>();
  const auto root_incarnation = value_of(w.registry, "RETURN <string>module:root.incarnation;").get<std::string>();
  const auto alpha_repo = hosted_git::new_hosted_id();
  const auto root_repo = hosted_git::new_hosted_id();
  // Both repositories have empty grants, so ownership by module and incarnation is what decides.
  // "core" would not do here, as it is open to everyone.
  hosted_repository(alpha_repo, R"({"kind":"module","module":"alpha","incarnation":")" + alpha_incarnation + "\"}",
                    "[]", scratch_->path());
  hosted_repository(root_repo, R"({"kind":"module","module":"root","incarnation":")" + root_incarnation + "\"}", "[]",
                    scratch_->path());
  // Mia is an administrator only while the token is minted. The flag is taken back before the
  // status is asserted, so a failed mint does not leave her raised for later tests. The clone of
  // alpha's repository then runs without the flag, which shows that minting needs it and using the
  // token does not.
  value_of(w.alpha, "UPDATE user:mia SET is_admin = true; RETURN true;");
  const auto mia = w.bearer_in("mia", "alpha");
  const auto minted = mint(mia, {{"name", "alpha ci"}});
  value_of(w.alpha, "UPDATE user:mia SET is_admin = false; RETURN true;");
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string token = njson::parse(minted.body)["secret"];
  // One store: the row is in the service's own database, bound to alpha.
  const auto id = hosted_git::parse_git_token(token)->id;
  EXPECT_EQ(value_of(w.registry, "RETURN type::record('git_token', " + test::sql_text(id) + ").module;"), "alpha");
  EXPECT_EQ(clone_status(alpha_repo, token, fresh("alpha")), 0);
  EXPECT_NE(clone_status(root_repo, token, fresh("root-by-alpha")), 0);
  EXPECT_FALSE(stdfs::exists(fresh("root-by-alpha") / "README.md"));
}

}  // namespace
}  // namespace kavro::oauth_sse
