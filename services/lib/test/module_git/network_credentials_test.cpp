// Credentials of network git: the checks, the askpass channel, redaction
// and the fixed messages, against `git http-backend` behind Basic auth.

#include <sys/stat.h>

#include <cstdlib>

#include "git_http_server.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/network_credentials.hpp"
#include "module_git/official_repository.hpp"
#include "module_git_fixture.hpp"

namespace kavro::module_git::testing {
namespace {

// Checks how a credential is classified, chosen, refused and handed to git, and that the token
// stays out of places where it could be read. The plain tests call the decision functions directly
// and compare exact error texts. NetworkGitTest runs real fetches and a push against a loopback
// server with two accounts, one of which may not push, with a logging wrapper first on PATH. Its
// SetUp has to point `origin` at the server before a test fetches, because the fetch names just
// that remote. The argument log, the server transcript and the helper script are then searched for
// the token.
constexpr std::string_view kToken = "ghp_T0KEN_value_42";

// An empty `url` leaves `binding` unset, and a `connection` passed without a url is dropped with
// it. Tests about the token alone use that form; tests of the binding checks pass both.
GitCredential with_token(std::string token, std::string url = "", std::string connection = "") {
  GitCredential c;
  c.token = std::move(token);
  if (!url.empty()) c.binding = CredentialBinding{std::move(url), std::move(connection)};
  return c;
}

TEST(NetworkCredentialTest, FailureClassificationAndRedaction) {
  using git_run::ModuleGitErrc;
  using git_run::ModuleGitError;
  // The table below holds references to these two credentials, not copies, so both must stay alive
  // until the loop has finished.
  const GitCredential none;
  const GitCredential token = with_token(std::string(kToken));
  // The token occurs twice, with blanks in front and a newline behind. The expected message shows
  // that each occurrence is replaced, not just the first, and that the text is trimmed.
  const std::string leaked = "  fatal: remote said " + std::string(kToken) + " twice " + std::string(kToken) + "\n";
  // The first two rows pair the same kind of failure with and without a token: no token gives
  // kCredentialRequired, a sent token gives kCredentialRejected. Their different capitals show
  // that the match must ignore case.
  const struct {
    std::string stderr_text;
    const GitCredential& credential;
    ModuleGitErrc code;
    std::string message;
  } cases[] = {
      {"fatal: Authentication Failed for 'x'", none, ModuleGitErrc::kCredentialRequired,
       std::string(kAuthenticationRequired)},
      {"fatal: AUTHENTICATION failed", token, ModuleGitErrc::kCredentialRejected, std::string(kTokenRejected)},
      {"The requested URL returned error: 403", token, ModuleGitErrc::kCredentialRejected, std::string(kTokenRejected)},
      {leaked, token, ModuleGitErrc::kFailed, "fatal: remote said [redacted] twice [redacted]"},
      // A remote that answers in our own credential words is still only a
      // remote's words: no credential failure.
      {std::string(kOfficialRejected), token, ModuleGitErrc::kFailed, std::string(kOfficialRejected)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    const auto classified = classify_network_git_failure(c.stderr_text, c.credential);
    EXPECT_EQ(classified.code, c.code);
    EXPECT_EQ(classified.message, c.message);
  }
  // A token stored with blanks around it is redacted in either form.
  const GitCredential padded = with_token(" " + std::string(kToken) + "\n");
  // The stored token has a blank before it and a newline after it, while the text holds the bare
  // form, so a search for the stored bytes alone would find nothing to redact.
  EXPECT_EQ(redact_token("x " + std::string(kToken) + " y", padded), "x [redacted] y");

  const auto rejected = ModuleGitError::of(ModuleGitErrc::kCredentialRejected, std::string(kTokenRejected));
  const auto required = ModuleGitError::of(ModuleGitErrc::kCredentialRequired, std::string(kAuthenticationRequired));
  // With `true` the error code is kept and just the message is swapped: kTokenRejected becomes
  // kOfficialRejected, and kAuthenticationRequired becomes kOfficialUnavailable. With `false` the
  // error comes back unchanged.
  EXPECT_EQ(official_credential_error(true, rejected),
            ModuleGitError::of(ModuleGitErrc::kCredentialRejected, std::string(kOfficialRejected)));
  EXPECT_EQ(official_credential_error(true, required),
            ModuleGitError::of(ModuleGitErrc::kCredentialRequired, std::string(kOfficialUnavailable)));
  EXPECT_EQ(official_credential_error(false, rejected), rejected);
  // Decided by kind: the same words of a plain failure stay as they are.
  EXPECT_EQ(official_credential_error(true, ModuleGitError::of(std::string(kTokenRejected))),
            ModuleGitError::of(std::string(kTokenRejected)));
  EXPECT_TRUE(rejected.credential());
  EXPECT_TRUE(required.credential());
  // credential() follows the code, not the wording: this error has the same text as `rejected` but
  // the plain kind, and so does not count as a credential failure.
  EXPECT_FALSE(ModuleGitError::of(std::string(kTokenRejected)).credential());
}

TEST(NetworkCredentialTest, StoredCredentialsAndTheOfficialToken) {
  // A stored value may be a bare token or a JSON object that wraps one. Bare text is returned as
  // it is; a complete object yields its `access_token`, and unknown keys such as `extra` do no
  // harm.
  EXPECT_EQ(stored_credential_token("plain-token"), "plain-token");
  EXPECT_EQ(
      stored_credential_token(
          R"({"kind":"github_app_user","access_token":"ghu_1","refresh_token":null,"generation":3,"account_login":"a","extra":1})"),
      "ghu_1");
  // Without `account_login` the object is incomplete. The whole text is then treated as the token
  // itself instead of giving an empty one.
  const std::string missing_login = R"({"kind":"github_app_user","access_token":"ghu_1","generation":1})";
  EXPECT_EQ(stored_credential_token(missing_login), missing_login);
  // `generation` has to be an unsigned whole number, so -1 and 1.5 are both refused. The case
  // after them repeats a key, which is refused too rather than letting one of the two values win.
  EXPECT_FALSE(parse_github_app_user(R"({"kind":"k","access_token":"t","generation":-1,"account_login":"a"})"));
  EXPECT_FALSE(parse_github_app_user(R"({"kind":"k","access_token":"t","generation":1.5,"account_login":"a"})"));
  EXPECT_FALSE(
      parse_github_app_user(R"({"kind":"k","kind":"k","access_token":"t","generation":1,"account_login":"a"})"));
  // The generation here is the largest unsigned 64-bit value. Reading it through a double would
  // round it up to 2^64, so the exact comparison below catches a lossy parser. The keys are also
  // in another order, and the absent refresh token must come out as unset.
  auto user = parse_github_app_user(
      R"({"account_login":"a","generation":18446744073709551615,"access_token":"t","kind":"k","expires_at":"2030"})");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->generation, 18446744073709551615u);
  EXPECT_EQ(user->expires_at, "2030");
  EXPECT_FALSE(user->refresh_token);

  ::setenv(std::string(kOfficialTokenSetting).c_str(), "   ", 1);
  // A variable holding blanks counts as no token, the same as an unset one; otherwise the
  // surrounding blanks and newline are trimmed.
  EXPECT_FALSE(official_github_token_from_env().token);
  ::setenv(std::string(kOfficialTokenSetting).c_str(), "  host-token \n", 1);
  EXPECT_EQ(official_github_token_from_env().token, "host-token");
  ::unsetenv(std::string(kOfficialTokenSetting).c_str());
  EXPECT_FALSE(official_github_token_from_env().token);
}

TEST(NetworkCredentialTest, ChecksBeforeAnyNetworkRun) {
  const std::string official = official_core_repository_base() + ".git";
  GitSettings s;
  s.repository = "https://git.example.test/r.git";
  s.upstream = official;
  // `s` records no connection for either side, so the name follows from the address: the official
  // one gives the built-in connection, any other gives anonymous access.
  EXPECT_EQ(side_connection_name(s, RemoteSide::kUpstream), "tolvarn");
  EXPECT_EQ(side_connection_name(s, RemoteSide::kRepository), "anonymous");
  // The built-in connection passes for reading even with an empty credential, so a missing host
  // token does not block the fetch at this stage.
  EXPECT_TRUE(check_network_credential(s, RemoteSide::kUpstream, GitCredential{}));

  // Here the built-in connection is chosen explicitly for a repository that is not the official
  // one. Writing is refused with the read-only message, and reading is refused as well.
  GitSettings pushed_builtin = s;
  pushed_builtin.repository_connection = "tolvarn";
  EXPECT_EQ(
      check_network_credential(pushed_builtin, RemoteSide::kRepositoryWrite, GitCredential{}).error().message,
      "This credential is read-only for its permitted repositories. Choose a credential with the required access.");
  EXPECT_FALSE(check_network_credential(pushed_builtin, RemoteSide::kRepository, GitCredential{}));

  GitSettings secret = s;
  secret.repository_connection = "secret:TEAM";
  EXPECT_EQ(
      check_network_credential(secret, RemoteSide::kRepositoryWrite, GitCredential{}).error().message,
      "The selected connection is unavailable. Check its named secret in Settings. No other connection was tried.");
  // A secret connection needs a token whose binding matches both the configured url and the
  // connection name. No token gives the message above; the same name bound to another url gives
  // the one below.
  EXPECT_TRUE(
      check_network_credential(secret, RemoteSide::kRepositoryWrite, with_token("t", s.repository, "secret:TEAM")));
  EXPECT_EQ(
      check_network_credential(secret, RemoteSide::kRepositoryWrite, with_token("t", "https://other/r", "secret:TEAM"))
          .error()
          .message,
      "The repository connection changed. Reload Git Settings and retry.");

  // The binding matches this url exactly, so the refusal can come from the http scheme alone: a
  // token must not travel unencrypted.
  GitSettings clear = secret;
  clear.repository = "http://git.example.test/r.git";
  EXPECT_EQ(
      check_network_credential(clear, RemoteSide::kRepositoryWrite, with_token("t", clear.repository, "secret:TEAM"))
          .error()
          .message,
      "module_git: repository must use https to carry a credential");

  const GitCredential module = with_token("module");
  const GitCredential host = with_token("host");
  // Addresses are compared because the function returns a reference to one of its arguments.
  // Callers must therefore pass credentials that outlive the result. The host credential serves
  // the official upstream; the repository side gets the module's own, even for a push under the
  // built-in connection.
  EXPECT_EQ(&choose_network_credential(s, RemoteSide::kUpstream, module, host), &host);
  EXPECT_EQ(&choose_network_credential(s, RemoteSide::kRepository, module, host), &module);
  EXPECT_EQ(&choose_network_credential(pushed_builtin, RemoteSide::kRepositoryWrite, module, host), &module);
}

TEST_F(ModuleGitTest, TheAskpassHelperHoldsNoSecret) {
  auto helper = write_askpass_helper(paths().home);
  ASSERT_TRUE(helper) << helper.error().message;
  const std::string script = read_file(*helper);
  // The fixed length pins the whole script, so text inserted into it, such as a token, fails here.
  // A deliberate edit of the helper has to change this number too.
  EXPECT_EQ(script.size(), 151u);
  // Git passes its prompt as the first argument and asks for user name and password in separate
  // calls; the pattern tells the two apart.
  EXPECT_TRUE(script.starts_with("#!/bin/sh\ncase \"$1\" in\n  *[Uu]sername*)"));
  struct stat st {};
  ASSERT_EQ(::stat(helper->c_str(), &st), 0);
  // Git has to execute the helper, so the owner needs the execute bit, while group and others get
  // no access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted under its name is replaced, not written through.
  stdfs::remove(*helper);
  write_file(scratch() / "target", "untouched");
  stdfs::create_symlink(scratch() / "target", *helper);
  ASSERT_TRUE(write_askpass_helper(paths().home));
  EXPECT_EQ(read_file(scratch() / "target"), "untouched");
  EXPECT_FALSE(stdfs::is_symlink(*helper));
}

// Adds a served repository with one commit, a server in front of it and a log of git's arguments
// to the module root. The order of SetUp matters: the seed commit needs the repository, and the
// remotes need the running server's url.
class NetworkGitTest : public ModuleGitTest {
 protected:
  void SetUp() override {
    ModuleGitTest::SetUp();
    served_bare("module.git");
    // Seed the served repository with one commit through a plain clone.
    git_in(scratch(), {"clone", "-q", (scratch() / "srv/module.git").string(), "seed"});
    write_file(scratch() / "seed/README.md", "upstream\n");
    git_in(scratch() / "seed", {"add", "README.md"});
    git_in(scratch() / "seed", {"commit", "-q", "-m", "seed"});
    git_in(scratch() / "seed", {"push", "-q", "origin", "main"});
    // Both accounts share the user name and differ by token. The last field grants pushes, so the
    // second one may read but gets a 403 when it pushes.
    server_ = std::make_unique<GitHttpServer>(
        scratch() / "srv", std::vector<GitHttpServer::Account>{{"x-access-token", std::string(kToken), true},
                                                               {"x-access-token", "kvleak-read-only-qwzmtrpx", false}});
    ASSERT_TRUE(git_run::prepare_git_dir(paths()));
    GitSettings s;
    s.repository = server_->url("module.git");
    ASSERT_TRUE(sync_remotes(paths(), s));
    // Record the argv of every git process this test starts.
    stdfs::create_directories(scratch() / "bin");
    // `$*` writes the arguments as one log line, while `"$@"` passes them on unsplit. The absolute
    // path keeps the wrapper from finding itself through PATH, and `exec` leaves git's own exit
    // status to the caller. It is installed last, so the setup's git runs are not logged.
    write_file(scratch() / "bin/git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + (scratch() / "argv.log").string() +
                                          "\nexec /usr/bin/git \"$@\"\n");
    stdfs::permissions(scratch() / "bin/git", stdfs::perms::owner_all);
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", ((scratch() / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise look for git in
  // this test's removed scratch directory.
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  std::expected<std::string, git_run::ModuleGitError> fetch(const GitCredential& credential) {
    return run_network_git(paths(), git_run::default_identity(), credential, {"fetch", "origin"});
  }

  std::unique_ptr<GitHttpServer> server_;
  std::string saved_path_;
};

TEST_F(NetworkGitTest, TheTokenTravelsOnlyThroughAskpass) {
  auto fetched = fetch(with_token(std::string(kToken)));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_TRUE(git_run::run_git(paths(), git_run::default_identity(), {"rev-parse", "--verify", "origin/main"}));
  EXPECT_EQ(read_file(scratch() / "argv.log").find(kToken), std::string::npos);
  EXPECT_EQ(read_file(paths().home / "askpass").find(kToken), std::string::npos);
  // Only the Basic credentials of the request carry it, never the URL.
  const std::string transcript = server_->transcript();
  // Basic authentication sends the credentials base64-encoded, so the token in plain text would
  // mean that it also travelled some other way, for instance in the url.
  EXPECT_EQ(transcript.find(kToken), std::string::npos);
  EXPECT_NE(transcript.find("Authorization: Basic"), std::string::npos);
}

TEST_F(NetworkGitTest, AuthenticationFailuresGiveTheFixedMessages) {
  // The server refuses both attempts, yet the messages differ: a token that was sent was rejected,
  // whereas with none git needed one and had nothing to offer.
  auto wrong = fetch(with_token("wrong-" + std::string(kToken)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kTokenRejected);
  auto anonymous = fetch(GitCredential{});
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message, kAuthenticationRequired);

  // The read-only account may fetch but its push is forbidden (403).
  ASSERT_TRUE(fetch(with_token("kvleak-read-only-qwzmtrpx")));
  ASSERT_TRUE(git_run::run_git(paths(), git_run::default_identity(), {"checkout", "-q", "-B", "main", "origin/main"}));
  // HEAD equals the served `main`, so there is nothing to transfer; the refusal comes as soon as
  // git opens the push with the server.
  auto pushed = run_network_git(paths(), git_run::default_identity(), with_token("kvleak-read-only-qwzmtrpx"),
                                {"push", "origin", "HEAD:main"});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, kTokenRejected);
  EXPECT_EQ(read_file(scratch() / "argv.log").find("kvleak-read-only-qwzmtrpx"), std::string::npos);
}

TEST_F(NetworkGitTest, OtherFailuresKeepGitsRedactedWords) {
  GitSettings s;
  s.repository = server_->url("missing.git");
  ASSERT_TRUE(sync_remotes(paths(), s));
  // The token is valid, so the server accepts the login and the failure is about the missing
  // repository. It must keep git's own words instead of turning into a credential message.
  auto fetched = fetch(with_token(std::string(kToken)));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().message.starts_with("module_git: git fetch failed: ")) << fetched.error().message;
  EXPECT_EQ(fetched.error().message.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace kavro::module_git::testing
