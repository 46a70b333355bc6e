// Pull, commit and push of a module's working copy against bare
// repositories served by `git http-backend` behind Basic auth.

#include "git_http_server.hpp"
#include "module_git/adoption.hpp"
#include "module_git/commit_push.hpp"
#include "module_git/configure.hpp"
#include "module_git/credential_bindings.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/pull_upstream.hpp"
#include "module_git_fixture.hpp"
#include "pack/pack_git.hpp"
#include "scoped_env.hpp"

namespace kavro::module_git::testing {
namespace {

// Takes a module through commit, push and pull against real served repositories. PullPushTest
// configures the module root for one repository and a named secret; the tests then write module
// files, commit them into the private working copy, push over HTTP, and make competing commits
// through a second clone. Most expectations come in pairs, what the call reports and what the
// module files or the served repository hold afterwards. A push needs an earlier commit of the
// module's changes, and the credential has to be bound to the configured url.
constexpr std::string_view kPushToken = "ghp_push_T0KEN_77";
// Differs from the default identity, so the author shown by git log proves that the caller's
// identity reached the commit.
const git_run::GitIdentity kAda{"Ada", "ada@example.test"};

// Gives each test a configured module root with an empty served repository behind it. The url
// exists only once the server runs, so configure has to come last in SetUp.
class PullPushTest : public ModuleGitTest {
 protected:
  void SetUp() override {
    ModuleGitTest::SetUp();
    served_bare("module.git");
    server_ = std::make_unique<GitHttpServer>(
        scratch() / "srv", std::vector<GitHttpServer::Account>{{"x-access-token", std::string(kPushToken), true}});
    url_ = server_->url("module.git");
    ConfigureRequest request;
    request.repository = url_;
    request.connections = {{url_, "secret:MODULE_TOKEN"}};
    auto configured = configure(root(), request);
    ASSERT_TRUE(configured) << configured.error().message;
  }

  // The binding repeats the url and connection name saved in SetUp. A wrong token passed here thus
  // gets through the local binding checks and is refused by the server, which is what the
  // wrong-token test needs.
  [[nodiscard]] GitCredential credential(std::string token = std::string(kPushToken)) const {
    return GitCredential{std::move(token), CredentialBinding{url_, "secret:MODULE_TOKEN"}};
  }

  // A second clone of the served repository, for changes made elsewhere.
  stdfs::path other_clone() {
    const auto dir = scratch() / "other";
    // A later call has to pull first, or the next push from this clone could be refused for
    // lacking commits that the module pushed in between.
    if (stdfs::exists(dir)) {
      git_in(dir, {"pull", "-q", "origin", "main"});
    } else {
      git_in(scratch(), {"clone", "-q", (scratch() / "srv/module.git").string(), "other"});
    }
    return dir;
  }
  // Goes through the repository's directory, not the HTTP server, so the transcript holds none of
  // this traffic. Pushing `HEAD:main` also works while the served repository is still empty, and
  // then creates the branch.
  void commit_elsewhere(const std::map<std::string, std::string>& files) {
    const auto dir = other_clone();
    for (const auto& [path, bytes] : files) write_file(dir / path, bytes);
    git_in(dir, {"add", "-A"});
    git_in(dir, {"commit", "-q", "-m", "elsewhere"});
    git_in(dir, {"push", "-q", "origin", "HEAD:main"});
  }
  // `rev` is anything `git show` accepts; the tests pass `branch:path`, for instance `main:a.txt`,
  // and get the bytes of that file as served.
  std::string served(const std::string& rev) { return git_in(scratch() / "srv/module.git", {"show", rev}); }

  std::unique_ptr<GitHttpServer> server_;
  std::string url_;
};

TEST_F(PullPushTest, CommitAndPushCreateTheBranch) {
  write_module({{"README.md", "module\n"}, {"src/app.js", "app\n"}, {".env", "SECRET=1"}});
  // The blanks around the message are trimmed, while the line break inside it stays, so the first
  // line becomes the subject and the second the body.
  auto committed = commit_module_changes(root(), "  First version\nwith body  ", kAda);
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_TRUE(committed->pending.empty());
  ASSERT_TRUE(committed->current_commit);
  auto pushed = push_repository(root(), credential());
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(served("main:src/app.js"), "app\n");
  // `%B` ends with the newline of the message and git log adds one after the entry, hence two at
  // the end.
  EXPECT_EQ(git_in(scratch() / "srv/module.git", {"log", "-1", "--format=%an|%B", "main"}),
            "Ada|First version\nwith body\n\n");
  // The private .env never left the module.
  EXPECT_EQ(git_in(scratch() / "srv/module.git", {"ls-tree", "-r", "--name-only", "main"}), "README.md\nsrc/app.js\n");
  EXPECT_EQ(server_->transcript().find(kPushToken), std::string::npos);

  // Everything was committed above, so the tree is clean here. The next two calls run in the same
  // state but report the message instead, which shows that the message is checked first.
  EXPECT_EQ(commit_module_changes(root(), "again", kAda).error().message, "module_git: nothing to commit");
  EXPECT_EQ(commit_module_changes(root(), "   ", kAda).error().message,
            "module_git: commit requires a nonempty message of at most 4096 characters");
  // One character over the limit of 4096.
  EXPECT_EQ(commit_module_changes(root(), std::string(4097, 'm'), kAda).error().message,
            "module_git: commit requires a nonempty message of at most 4096 characters");
  write_module({{"README.md", "edited\n"}});
  // A push sends commits, so an edit that has not been committed would silently stay behind; the
  // push is refused instead.
  EXPECT_EQ(push_repository(root(), credential()).error().message,
            "module_git: push refused: commit local changes first");
}

// The settings live in the module configuration, which file tools write: a
// repository put there afterwards gets no token until an administrator
// configures it.
TEST_F(PullPushTest, ATokenGoesOnlyToTheRepositoryItWasConfiguredFor) {
  write_module({{"README.md", "module\n"}});
  ASSERT_TRUE(commit_module_changes(root(), "first", kAda));
  const auto other_root = scratch() / "elsewhere";
  stdfs::create_directories(other_root);
  git_in(other_root, {"init", "-q", "--bare", "--initial-branch", "main", "m.git"});
  write_file(other_root / "m.git/config", read_file(other_root / "m.git/config") + "[http]\n\treceivepack = true\n");
  // This server accepts the very same token, so a refusal below cannot come from a failed login.
  GitHttpServer other(other_root, {{"x-access-token", std::string(kPushToken), true}});
  const auto other_url = other.url("m.git");
  {
    // Saves the settings directly rather than through configure, as a file tool could. The inner
    // block releases the lock before the push starts.
    auto settings = settings_for(other_url);
    settings.connections = {{other_url, "secret:MODULE_TOKEN"}};
    auto lock = git_run::lock_git_operations(git_run::git_home_of(root()));
    ASSERT_TRUE(lock);
    ASSERT_TRUE(save_git_settings(git_run::module_git_paths(git_run::git_home_of(root())), settings));
  }
  // Url and connection name both match the settings just saved, so the binding alone gives no
  // reason to refuse. What is missing is that configure has accepted this repository.
  const GitCredential bound_there{std::string(kPushToken), CredentialBinding{other_url, "secret:MODULE_TOKEN"}};
  auto pushed = push_repository(root(), bound_there);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, kRepositoryNotConfigured);
  // Looks for the header rather than the token, because Basic authentication would send the token
  // encoded and a search for its plain text would miss it.
  EXPECT_EQ(other.transcript().find("Authorization"), std::string::npos) << other.transcript();

  ConfigureRequest again;
  again.repository = other_url;
  again.connections = {{other_url, "secret:MODULE_TOKEN"}};
  ASSERT_TRUE(configure(root(), again));
  // The credential and the commit are unchanged; the configure call in between is what makes the
  // push go through.
  auto configured_push = push_repository(root(), bound_there);
  ASSERT_TRUE(configured_push) << configured_push.error().message;
  EXPECT_EQ(git_in(other_root / "m.git", {"log", "-1", "--format=%s", "main"}), "first\n");
}

// An https repository is reached at the addresses its host name resolved to
// when they pass the outbound destination check, and never otherwise.
TEST_F(PullPushTest, AnHttpsRepositoryIsReachedOnlyAtCheckedAddresses) {
  constexpr std::string_view kHost = "git.example.test";
  const auto certs = scratch() / "certs";
  stdfs::create_directories(certs);
  make_test_certificate(certs, {std::string(kHost)});
  // Makes git accept the test certificate. It is a named local so that the setting lasts until the
  // end of the test.
  const test::ScopedEnv ca("GIT_SSL_CAINFO", (certs / "cert.pem").string());
  const auto tls_root = scratch() / "tls-srv";
  stdfs::create_directories(tls_root);
  git_in(tls_root, {"init", "-q", "--bare", "--initial-branch", "main", "m.git"});
  write_file(tls_root / "m.git/config", read_file(tls_root / "m.git/config") + "[http]\n\treceivepack = true\n");
  // The certificate is made for `kHost`, so git has to connect by that name and not by a bare
  // address, or its host name check would fail.
  GitHttpServer tls(tls_root, {{"x-access-token", std::string(kPushToken), true}},
                    GitHttpServer::Tls{certs / "cert.pem", certs / "key.pem", std::string(kHost)});
  const auto url = tls.url("m.git");
  ConfigureRequest request;
  request.repository = url;
  request.connections = {{url, "secret:MODULE_TOKEN"}};
  ASSERT_TRUE(configure(root(), request));
  write_module({{"README.md", "pinned\n"}});
  ASSERT_TRUE(commit_module_changes(root(), "pinned", kAda));
  const GitCredential bound{std::string(kPushToken), CredentialBinding{url, "secret:MODULE_TOKEN"}};

  // The resolver below captures this by reference. Assigning a new value later changes what the
  // next lookup returns, without installing another network.
  std::string answer = "127.0.0.1";
  const pack::ScopedPackGitNetwork network(
      pack::PackGitNetwork{[&](std::string_view host) -> std::expected<std::vector<std::string>, std::string> {
                             if (host == kHost) return std::vector<std::string>{answer};
                             return std::unexpected(std::string("unknown test host"));
                           },
                           pack::kPackGitTimeLimit});
  auto pushed = push_repository(root(), bound);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(git_in(tls_root / "m.git", {"log", "-1", "--format=%s", "main"}), "pinned\n");

  // A link-local address. The fixture's allowance for private destinations lets loopback through,
  // but must not extend to this one.
  answer = "169.254.169.254";
  const auto before = tls.transcript().size();
  auto refused = push_repository(root(), bound);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "module_git: the destination address is not allowed");
  // The push was refused before a request was sent: the server's transcript has not grown since
  // the accepted push.
  EXPECT_EQ(tls.transcript().size(), before);
}

TEST_F(PullPushTest, ACommitMadeElsewhereIsPulledIntoTheModuleFiles) {
  write_module({{"README.md", "module\n"}});
  ASSERT_TRUE(commit_module_changes(root(), "first", kAda));
  ASSERT_TRUE(push_repository(root(), credential()));
  // One new file and one change to an existing file, so the pull has to both add and replace in
  // the module.
  commit_elsewhere({{"docs/guide.md", "guide\n"}, {"README.md", "module, improved\n"}});
  auto pulled = pull_upstream(root(), kAda, credential(), PullSource::kRepository);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(read_file(root() / "docs/guide.md"), "guide\n");
  EXPECT_EQ(read_file(root() / "README.md"), "module, improved\n");
  EXPECT_TRUE(pulled->pending.empty());
  // After the pull the working copy contains the fetched commit, so nothing is left to catch up on
  // and nothing waits to be committed.
  EXPECT_EQ(pulled->behind, 0u);
}

TEST_F(PullPushTest, AConflictingPullListsThePathsAndLosesNoUpstreamChange) {
  write_module({{"a.txt", "base\n"}, {"b.txt", "base\n"}});
  ASSERT_TRUE(commit_module_changes(root(), "first", kAda));
  ASSERT_TRUE(push_repository(root(), credential()));
  // Three cases in one commit: `a.txt` will be changed on both sides and conflicts, `b.txt`
  // changes upstream only, and `c.txt` is new upstream.
  commit_elsewhere({{"a.txt", "theirs\n"}, {"b.txt", "upstream edit\n"}, {"c.txt", "new upstream file\n"}});
  write_module({{"a.txt", "ours\n"}});
  ASSERT_TRUE(commit_module_changes(root(), "ours", kAda));

  auto pulled = pull_upstream(root(), kAda, credential(), PullSource::kRepository);
  ASSERT_FALSE(pulled);
  // Callers can tell a conflict from other failures by this flag instead of reading the message,
  // which names just the path that needs a decision.
  EXPECT_TRUE(pulled.error().conflict);
  EXPECT_EQ(
      pulled.error().message,
      "module_git: conflict: resolve a.txt then commit. Live module files were not overwritten with merge markers.");
  EXPECT_EQ(read_file(root() / "a.txt"), "ours\n");
  // `b.txt` merged without trouble but is held back too: while a conflict is open, the module
  // keeps all its files as they were.
  EXPECT_EQ(read_file(root() / "b.txt"), "base\n");

  // The administrator resolves a.txt in the module and commits.
  write_module({{"a.txt", "resolved\n"}});
  // At this point the module still holds the old `b.txt` and has no `c.txt`. Committing the
  // module's files as they stand would undo the first change and delete the second file upstream,
  // so the concluding commit has to keep both merge results and bring them into the module.
  auto concluded = commit_module_changes(root(), "merge upstream", kAda);
  ASSERT_TRUE(concluded) << concluded.error().message;
  EXPECT_FALSE(concluded->merge_in_progress);
  EXPECT_EQ(read_file(root() / "a.txt"), "resolved\n");
  // The cleanly merged upstream changes survive the concluding commit.
  EXPECT_EQ(read_file(root() / "b.txt"), "upstream edit\n");
  EXPECT_EQ(read_file(root() / "c.txt"), "new upstream file\n");
  ASSERT_TRUE(push_repository(root(), credential()));
  // The served branch is checked as well, since the module files alone would not show what the
  // merge commit recorded.
  EXPECT_EQ(served("main:b.txt"), "upstream edit\n");
  EXPECT_EQ(served("main:a.txt"), "resolved\n");
}

TEST_F(PullPushTest, AWrongTokenGivesTheFixedMessageAndLeaksNowhere) {
  write_module({{"README.md", "module\n"}});
  ASSERT_TRUE(commit_module_changes(root(), "first", kAda));
  const std::string wrong = "ghp_WRONG_secret_99";
  auto pushed = push_repository(root(), credential(wrong));
  ASSERT_FALSE(pushed);
  // Push and pull must give the same fixed message for a refused token, with none of git's output
  // around it.
  EXPECT_EQ(pushed.error().message, kTokenRejected);
  auto pulled = pull_upstream(root(), kAda, credential(wrong), PullSource::kRepository);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message, kTokenRejected);
  EXPECT_EQ(server_->transcript().find(wrong), std::string::npos);
  EXPECT_EQ(read_file(paths().home / "askpass").find(wrong), std::string::npos);
  // No credential at all, for a secret connection, is refused before any network run.
  EXPECT_EQ(
      push_repository(root(), GitCredential{}).error().message,
      "The selected connection is unavailable. Check its named secret in Settings. No other connection was tried.");
}

TEST_F(PullPushTest, ADivergedRemoteRefusesThePush) {
  write_module({{"a.txt", "base\n"}});
  ASSERT_TRUE(commit_module_changes(root(), "first", kAda));
  ASSERT_TRUE(push_repository(root(), credential()));
  commit_elsewhere({{"z.txt", "elsewhere\n"}});
  // Taken after the foreign commit, so the comparison at the end shows that the refused push did
  // not move the branch or overwrite that commit.
  const std::string remote_head = git_in(scratch() / "srv/module.git", {"rev-parse", "main"});
  write_module({{"a.txt", "local\n"}});
  ASSERT_TRUE(commit_module_changes(root(), "local", kAda));
  auto pushed = push_repository(root(), credential());
  ASSERT_FALSE(pushed);
  // The login succeeded, so this is git's own refusal, passed on behind a prefix naming the
  // subcommand. The word `rejected` is git's, and unrelated to a rejected token.
  EXPECT_TRUE(pushed.error().message.starts_with("module_git: git push failed: ")) << pushed.error().message;
  EXPECT_NE(pushed.error().message.find("rejected"), std::string::npos) << pushed.error().message;
  EXPECT_EQ(git_in(scratch() / "srv/module.git", {"rev-parse", "main"}), remote_head);
}

TEST_F(PullPushTest, FirstPullCommitsLocalFilesAndRefusalsComeFirst) {
  // The module has no commit of its own yet, and the two sides share no history. The pull has to
  // commit `local.txt` first and then join it with the fetched commit.
  commit_elsewhere({{"upstream.txt", "u\n"}});
  write_module({{"local.txt", "l\n"}});
  auto pulled = pull_upstream(root(), kAda, credential(), PullSource::kRepository);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(read_file(root() / "upstream.txt"), "u\n");
  EXPECT_EQ(read_file(root() / "local.txt"), "l\n");
  // `HEAD^2` is the second parent of a merge. Finding the foreign commit there shows that HEAD is
  // a merge with the local line as its first parent, and that neither side was dropped.
  EXPECT_EQ(git_run::run_git(paths(), git_run::default_identity(), {"log", "--format=%s", "-1", "HEAD^2"}).value_or(""),
            "elsewhere\n");

  write_module({{"local.txt", "changed\n"}});
  EXPECT_EQ(pull_upstream(root(), kAda, credential(), PullSource::kRepository).error().message,
            "module_git: pull refused: commit local changes first so they are not overwritten");
  // `local.txt` is still uncommitted here, yet the answer is about the missing upstream: that
  // check comes before the one for local changes.
  EXPECT_EQ(pull_upstream(root(), kAda, credential(), PullSource::kUpstream).error().message,
            "module_git: pull_upstream requires an upstream repository");
}

// A commit made elsewhere may hold a link; the working copy checks it out as
// a plain file holding the link's target, so the module never gains a link
// to follow, and the file counts as unchanged.
TEST_F(PullPushTest, ALinkInAPulledCommitArrivesAsAPlainFile) {
  write_module({{"README.md", "module\n"}});
  ASSERT_TRUE(commit_module_changes(root(), "first", kAda));
  ASSERT_TRUE(push_repository(root(), credential()));
  const auto dir = other_clone();
  // The links are committed as links in this ordinary clone. One points outside the repository and
  // one inside, and both must arrive in the same way.
  stdfs::create_symlink("/etc/passwd", dir / "passwd");
  stdfs::create_symlink("README.md", dir / "readme-link");
  git_in(dir, {"add", "-A"});
  git_in(dir, {"commit", "-q", "-m", "links"});
  git_in(dir, {"push", "-q", "origin", "HEAD:main"});

  auto pulled = pull_upstream(root(), kAda, credential(), PullSource::kRepository);
  ASSERT_TRUE(pulled) << pulled.error().message;
  // The plain file stands where the commit has a link. If that counted as a change, a pull would
  // leave the module dirty and the next one would be refused.
  EXPECT_TRUE(pulled->pending.empty());
  for (const auto& [name, target] : {std::pair{"passwd", "/etc/passwd"}, std::pair{"readme-link", "README.md"}}) {
    EXPECT_FALSE(stdfs::is_symlink(root() / name)) << name;
    EXPECT_FALSE(stdfs::is_symlink(paths().work_tree / name)) << name;
    // The content is the link's target as text, not the content of the file it points to.
    EXPECT_EQ(read_file(root() / name), target);
  }
}

// Files written while the fetch is on the wire are module work too: the pull
// refuses rather than adopt the fetched tree over them, the working copy
// stays at its commit, and once the work is committed the pull goes through.
TEST_F(PullPushTest, WorkWrittenWhileTheFetchRunsIsNeverAdoptedAway) {
  write_module({{"README.md", "module\n"}});
  ASSERT_TRUE(commit_module_changes(root(), "first", kAda));
  ASSERT_TRUE(push_repository(root(), credential()));
  commit_elsewhere({{"docs/guide.md", "guide\n"}});
  // Falls back to an empty string if git fails, so the comparison below would report a difference
  // in that case instead of crashing.
  const auto head = [this] {
    return git_run::run_git(paths(), git_run::default_identity(), {"rev-parse", "HEAD"}).value_or("");
  };
  const std::string refused = "module_git: pull refused: commit local changes first so they are not overwritten";

  struct Case {
    std::string_view name;
    std::map<std::string, std::string> meanwhile;
  };
  const Case cases[] = {
      {"a file created", {{"draft.md", "half a thought\n"}}},
      {"a file edited", {{"README.md", "module, edited during the pull\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = head();
    // A single fetch makes several requests, and the handler runs for each. The flag limits the
    // write to the first of them, while the fetch is still under way.
    bool written = false;
    server_->on_request([&](std::string_view) {
      if (!std::exchange(written, true)) write_module(c.meanwhile);
    });
    auto pulled = pull_upstream(root(), kAda, credential(), PullSource::kRepository);
    // The handler holds references to `written` and `c`, which end with this round of the loop, so
    // it has to be removed before the round is over.
    server_->on_request(nullptr);
    // Without this, a fetch that sent no request would leave the files unwritten and the case
    // would not test what it claims.
    ASSERT_TRUE(written);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message, refused);
    for (const auto& [path, bytes] : c.meanwhile) EXPECT_EQ(read_file(root() / path), bytes);
    EXPECT_FALSE(stdfs::exists(root() / "docs/guide.md"));
    // The fetch itself succeeded; what must not move is the commit of the working copy, or the
    // module would look changed against a tree it never received.
    EXPECT_EQ(head(), base);
    // Leaves the module clean for the next case. The foreign commit has still not been merged, so
    // the second round again has something to pull.
    ASSERT_TRUE(commit_module_changes(root(), "work of the meantime", kAda));
  }

  // No handler is set now and all work is committed. The two sides touched different files, so the
  // merge has no conflict: `docs/guide.md` arrives, and the two files from the rounds above keep
  // their local content.
  auto pulled = pull_upstream(root(), kAda, credential(), PullSource::kRepository);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(read_file(root() / "docs/guide.md"), "guide\n");
  EXPECT_EQ(read_file(root() / "draft.md"), "half a thought\n");
  EXPECT_EQ(read_file(root() / "README.md"), "module, edited during the pull\n");
}

}  // namespace
}  // namespace kavro::module_git::testing
