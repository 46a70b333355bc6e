// kavro_mcp serving hosted repositories under /git to real git clients
// through the real git http-backend: clones in both protocol versions, a
// fetch after a publication, the refusals and bounds with their exact texts,
// and one hosted_git row per request.

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "db_front.hpp"
#include "hosted_git/hosted_id.hpp"
#include "hosted_git/hosted_objects.hpp"
#include "hosted_git/hosted_store.hpp"
#include "hosted_git/main_update.hpp"
#include "kernel_fixture.hpp"
#include "oauth_world.hpp"
#include "proc/process_runner.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::hosted_git {
namespace {

using njson = nlohmann::json;

// The result of one git command. The status stays -1 when the process could not be run, so checks
// against 0 fail on it as well.
struct GitRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Frames a payload as a git pkt-line: four hex digits that count themselves, then the bytes.
// "done\n" has 5 bytes, so the length is 5 + 4 = 9 and the result is "0009done\n". The buffer
// holds four digits and the terminator, so payloads have to stay short enough for four digits.
std::string pkt(const std::string& payload) {
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", payload.size() + 4);
  return std::string(length) + payload;
}

// kavro_mcp over a database with the kernel, module:root and one account,
// a hosted root with the release repository "core", and a token of alice's.
class HostedGitService : public ::testing::Test {
 protected:
  // Builds the whole world before start(): kernel, module, account, token, then the repository on
  // disk and its row. The service therefore finds "core" in place from its first request.
  void SetUp() override {
    where = test::fresh_database();
    test::load_kernel(where, dir.path());
    test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
    incarnation = test::expect_ok(test::root_sql(where, "RETURN module:root.incarnation;"))[0];
    test::add_person(where, "alice", "alice@example.org", "alice password");
    std::filesystem::create_directories(home());
    token = add_token("alice", "root", incarnation.get<std::string>());
    core = make_repo("core", {{"README.md", "hello\n"}});
    // Both parts matter for visibility: the row is marked as applied and the grant is open to
    // everyone. The refusal test leaves out one or the other to hide a repository.
    add_repo_row("core", R"({"kind":"release"})", true, R"([{"level":"everyone","state":"active"}])");
    start();
  }

  void start() {
    port = test::free_port();
    auto env = test::service_env(dir.path(), port, where);
    service =
        std::make_unique<test::ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env, dir.path().string());
    ASSERT_TRUE(service->wait_for("KAVRO MCP OAuth SSE server started")) << service->output();
  }

  std::filesystem::path home() const { return dir.path() / "client-home"; }
  // The service is given the same directory through service_env, so repositories made here are the
  // ones it serves.
  std::filesystem::path store_root() const { return hosted_git_root(dir.path()); }

  // Writes a token row and returns the text a client would present. User, module and incarnation
  // are parameters so that a test can bind a token to a deleted module or to an outdated
  // incarnation.
  std::string add_token(const std::string& user, const std::string& module, const std::string& module_incarnation) {
    const auto id = new_hosted_id();
    const auto secret = new_git_token_secret();
    // Only the hash of the secret is stored, and the DEFINE is harmless when the table exists
    // already.
    test::expect_ok(test::root_sql(
        where, "DEFINE TABLE IF NOT EXISTS git_token SCHEMALESS PERMISSIONS NONE; CREATE type::record('git_token', " +
                   test::sql_text(id) + ") SET secret_sha256 = " + test::sql_text(crypto::sha256_hex(secret)) +
                   ", user = " + test::sql_text(user) + ", module = " + test::sql_text(module) +
                   ", module_incarnation = " + test::sql_text(module_incarnation) + ", key_epoch = 0;"));
    return format_git_token(id, secret);
  }

  // For tokens made by add_token: the parse result is dereferenced without a check.
  static std::string token_id(const std::string& text) { return parse_git_token(text)->id; }

  // A bare repository under the hosted root whose main holds `files`.
  std::filesystem::path make_repo(const std::string& id, const std::map<std::string, std::string>& files) {
    auto repo = ensure_hosted_repo(HostedGitStore{store_root()}, id);
    EXPECT_TRUE(repo) << repo.error().text();
    // The first publication gives the new repository its main, with no parent commit.
    publish(*repo, files);
    return *repo;
  }

  // Puts `files` on main in the order git needs: the tree is imported, a commit is made on top of
  // the current main, and then main is moved to it. Returns the new commit id, which tests compare
  // with what clients end up with.
  std::string publish(const std::filesystem::path& repo, const std::map<std::string, std::string>& files) {
    // A directory of its own for each publication, so files from an earlier one cannot slip in.
    const auto sources = dir.path() / ("sources-" + new_hosted_id());
    std::vector<HostedTreeEntry> entries;
    for (const auto& [path, bytes] : files) {
      const auto file = sources / path;
      std::filesystem::create_directories(file.parent_path());
      // Binary mode, since the noise file of the slot test must arrive byte for byte.
      std::ofstream(file, std::ios::binary) << bytes;
      // 100644 is git's mode for an ordinary file that is not executable.
      entries.push_back({"100644", path, file});
    }
    auto tree = import_hosted_tree(repo, entries);
    EXPECT_TRUE(tree) << tree.error().text();
    // Holds an optional inside the result: no value means that main does not exist yet. The same
    // value is used as the parent of the commit and as the expected old main of the update, so
    // both must come from this one read.
    auto parent = read_hosted_main(repo);
    auto commit =
        commit_hosted_tree(repo, *tree, *parent, {"Kavro", "kavro@example.org", "1700000000 +0000", "publish"});
    EXPECT_TRUE(commit) << commit.error().text();
    auto moved = update_hosted_main(repo, *commit, *parent);
    // Anything but kUpdated means that main was not moved to the new commit.
    EXPECT_TRUE(moved && moved->kind == MainUpdate::Kind::kUpdated);
    return *commit;
  }

  // `owner` and `grants` are pasted into the query as they are, so they must be complete object
  // and array literals; the id alone is quoted. With `applied` false the field is left out
  // entirely and not set to false.
  void add_repo_row(const std::string& id, const std::string& owner, bool applied, const std::string& grants) {
    test::expect_ok(test::root_sql(
        where, "DEFINE TABLE IF NOT EXISTS repository SCHEMALESS PERMISSIONS NONE; CREATE type::record('repository', " +
                   test::sql_text(id) + ") SET owner = " + owner + ", grants = " + grants +
                   (applied ? ", applied = '2026-01-01T00:00:00Z'" : "") + ";"));
  }

  std::string url(const std::string& repo, const std::string& with_token) const {
    // The token travels as the password of a basic login with the placeholder user "x". A clone
    // keeps this URL as its origin, so a later pull or push from it needs no further credentials.
    return "http://x:" + with_token + "@127.0.0.1:" + std::to_string(port) + "/git/" + repo + ".git";
  }

  // Runs the real client with its configuration cut off from the machine and with prompts turned
  // off, so that a 401 ends the command instead of waiting for input.
  GitRun git(const std::filesystem::path& cwd, std::vector<std::string> args,
             std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    proc::Command c;
    c.program = "/usr/bin/git";
    c.args = std::move(args);
    c.env = proc::base_environment();
    proc::set_env(c.env, "HOME", home().string());
    proc::set_env(c.env, "GIT_CONFIG_NOSYSTEM", "1");
    proc::set_env(c.env, "GIT_TERMINAL_PROMPT", "0");
    // Applied last, so a test's own variables win over the ones above.
    for (const auto& [k, v] : extra_env) proc::set_env(c.env, k, v);
    c.cwd = cwd;
    c.timeout = std::chrono::seconds(120);
    auto out = proc::run(c);
    EXPECT_TRUE(out);
    if (!out) return {};
    return {out->exit_code, out->out, out->err};
  }

  std::string head_of(const std::filesystem::path& checkout) {
    auto r = git(checkout, {"rev-parse", "HEAD"});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  njson events() {
    // Index 1 is the result of the SELECT; the DEFINE before it allows reading before the service
    // has written a row. Rows with an equal time are ordered by request_id to keep the result
    // stable.
    return test::expect_ok(test::root_sql(where,
                                          "DEFINE TABLE IF NOT EXISTS hosted_git SCHEMALESS PERMISSIONS NONE; "
                                          "SELECT * OMIT id FROM hosted_git ORDER BY at, request_id;"))[1];
  }

  // Events settle shortly after a response ends.
  njson events_after(std::size_t count) {
    // Polls for up to 1200 × 50 ms, one minute. When time runs out the rows found so far are
    // returned, so the caller's own check fails and can show them. More than `count` rows may come
    // back.
    for (int i = 0; i < 1200; ++i) {
      auto rows = events();
      if (rows.size() >= count) return rows;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return events();
  }

  test::HttpAnswer raw(const std::string& method, const std::string& target, const std::string& with_token,
                       std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    test::HttpCall call;
    call.method = method;
    call.target = target;
    call.body = std::move(body);
    call.headers = std::move(headers);
    // An empty token sends no authorization header at all, which is how the tests make an
    // anonymous request.
    if (!with_token.empty()) call.headers.emplace_back("authorization", test::basic_auth("x", with_token));
    return test::http_call(port, call);
  }

  // Declared first and so destroyed last: the process, the last member, is gone before its
  // directory is removed.
  test::TempDir dir;
  test::TestDatabase where;
  njson incarnation;
  std::string token;
  std::filesystem::path core;
  int port = 0;
  std::unique_ptr<test::ServiceProcess> service;
};

TEST_F(HostedGitService, ClonesInBothProtocolVersionsAndFetchesANewPublication) {
  const auto v0 = git(dir.path(), {"-c", "protocol.version=0", "clone", "-q", url("core", token), "v0"});
  ASSERT_EQ(v0.status, 0) << v0.err << events().dump() << service->output();
  // The checkout must stand on exactly the commit that main names on disk.
  EXPECT_EQ(head_of(dir.path() / "v0"), *read_hosted_main(core));

  const auto trace = dir.path() / "trace";
  // The packet trace is the evidence for the protocol in use, as a clone that fell back to an
  // older version would succeed too.
  const auto v2 = git(dir.path(), {"-c", "protocol.version=2", "clone", "-q", url("core", token), "v2"},
                      {{"GIT_TRACE_PACKET", trace.string()}});
  ASSERT_EQ(v2.status, 0) << v2.err;
  std::ifstream in(trace);
  const std::string traced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The "<" marks a packet the client received, so this shows the server answering in version 2
  // and not just the client asking for it.
  EXPECT_NE(traced.find("< version 2"), std::string::npos) << traced.substr(0, 2000);

  const auto second = publish(core, {{"README.md", "hello again\n"}, {"NEW.md", "new\n"}});
  // Fast-forward only, so the pull fails if the new publication was not built on the commit cloned
  // before.
  const auto fetched = git(dir.path() / "v0", {"-c", "protocol.version=0", "pull", "-q", "--ff-only"});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(head_of(dir.path() / "v0"), second);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "v0" / "NEW.md"));

  // git asks without credentials first and is answered 401; every other
  // request was served.
  const auto rows = events_after(6);
  // Collects the request ids so that their number can be compared with the number of rows: a
  // request recorded twice would make the set smaller.
  std::set<std::string> ids;
  std::size_t served = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    ids.insert(row["request_id"].get<std::string>());
    EXPECT_EQ(row["repo_id"], "core");
    EXPECT_TRUE(row["op"] == "info_refs" || row["op"] == "upload_pack");
    EXPECT_TRUE(row["duration_ms"].is_number_unsigned());
    if (row["outcome"] == "unauthenticated") {
      // Without credentials there is no account to name, so the row must not carry one.
      EXPECT_TRUE(row["user_access"].is_null());
      continue;
    }
    ++served;
    EXPECT_EQ(row["outcome"], "ok");
    EXPECT_EQ(row["user_access"], "alice");
    EXPECT_EQ(row["token_id"], token_id(token));
    EXPECT_TRUE(row["reason"].is_null());
  }
  // Two clones and one pull each need at least one info_refs and one upload_pack, 3 × 2 = 6. It is
  // a lower bound because a version 2 client posts more often.
  EXPECT_GE(served, 6U);
  EXPECT_EQ(ids.size(), rows.size()) << "one row per request";
  // Serving a request also has to mark the token as used.
  const auto used = test::expect_ok(test::root_sql(
      where, "RETURN type::record('git_token', " + test::sql_text(token_id(token)) + ").last_used_at;"))[0];
  EXPECT_FALSE(used.is_null());

  // One request, one row.
  const auto before = events().size();
  // A single request without git's own anonymous first try, so that exactly one more row can be
  // expected.
  const auto refs = raw("GET", "/git/core.git/info/refs?service=git-upload-pack", token);
  EXPECT_EQ(refs.status, 200);
  EXPECT_EQ(refs.headers.at("content-type"), "application/x-git-upload-pack-advertisement");
  EXPECT_EQ(events_after(before + 1).size(), before + 1);
}

TEST_F(HostedGitService, RefusalsKeepTheirTextsAndNothingChanges) {
  const auto cloned = git(dir.path(), {"clone", "-q", url("core", token), "c"});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  // Noted before the push, so that an unchanged id afterwards proves that the refusal came before
  // any write.
  const auto main_before = *read_hosted_main(core);
  std::ofstream(dir.path() / "c" / "pushed.md") << "x\n";
  git(dir.path() / "c", {"add", "-A"});
  git(dir.path() / "c", {"-c", "user.name=T", "-c", "user.email=t@example.org", "commit", "-q", "-m", "push"});
  // git shows the refusal's text as the remote's words.
  const auto pushed = git(dir.path() / "c", {"push", "-q", "origin", "HEAD:main"});
  EXPECT_NE(pushed.status, 0);
  EXPECT_NE(pushed.err.find("remote: this repository is read-only: hosted git serves clone and fetch, and takes no "
                            "push\n"),
            std::string::npos)
      << pushed.err;
  EXPECT_EQ(*read_hosted_main(core), main_before);
  // Both steps of a push are sent directly, because a real client gives up after the first refusal
  // and never reaches the POST.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/git/core.git/info/refs?service=git-receive-pack"}, {"POST", "/git/core.git/git-receive-pack"}}) {
    SCOPED_TRACE(path);
    const auto a = raw(method, path, token);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "this repository is read-only: hosted git serves clone and fetch, and takes no push\n");
  }

  const auto target = "/git/core.git/info/refs?service=git-upload-pack";
  // Every failed login must look the same, with one status, one challenge and one body, so the
  // reply does not tell a missing token from a wrong, revoked or outdated one.
  const auto check_401 = [&](const test::HttpAnswer& a) {
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.headers.at("www-authenticate"), "Basic realm=\"KAVRO Git\"");
    EXPECT_EQ(a.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "unauthorized\n");
  };
  check_401(raw("GET", target, ""));
  check_401(raw("GET", target, token.substr(0, token.size() - 1) + "a"));
  // Credentials are checked ahead of the route: even a request that nothing serves gets 401 when
  // it is anonymous. It is also the source of the "unrouted unauthenticated" row counted below.
  check_401(raw("GET", "/git/core.git/git-receive-pack", ""));
  // A second token is revoked, because the fixture's own is still needed further down.
  const auto revoked = add_token("alice", "root", incarnation.get<std::string>());
  test::expect_ok(test::root_sql(where, "UPDATE type::record('git_token', " + test::sql_text(token_id(revoked)) +
                                            ") SET revoked_at = time::now();"));
  check_401(raw("GET", target, revoked));
  // The module exists but its incarnation is another one, so a token made for an earlier module of
  // the same name does not carry over.
  const auto old_place = add_token("alice", "root", "00000000-0000-4000-8000-000000000000");
  check_401(raw("GET", target, old_place));
  // A child module deleted after its token was made: a refusal, not an
  // outage git would report for ever.
  test::expect_ok(test::root_sql(where, "CREATE module:leaf SET name = 'Leaf', key = 'leaf', parent = module:root;"));
  // Read before the DELETE, as the token has to hold the value the module really had.
  const auto leaf_incarnation =
      test::expect_ok(test::root_sql(where, "RETURN <string>module:leaf.incarnation;"))[0].get<std::string>();
  const auto deleted_child = add_token("alice", "leaf", leaf_incarnation);
  test::expect_ok(test::root_sql(where, "DELETE module:leaf;"));
  check_401(raw("GET", target, deleted_child));
  // The same refusal is needed on the POST, not just on the advertisement.
  check_401(raw("POST", "/git/core.git/git-upload-pack", deleted_child));

  // An unapplied module repository, another module's, an unknown id, an
  // unrouted path and a push to a repository the token may not see read the
  // same to a valid token.
  const auto unapplied = new_hosted_id();
  make_repo(unapplied, {{"a", "a\n"}});
  add_repo_row(unapplied,
               R"({"kind":"module","module":"root","incarnation":")" + incarnation.get<std::string>() + "\"}", false,
               "[]");
  // The reverse case: applied, but owned by a module the token does not belong to.
  const auto other = new_hosted_id();
  make_repo(other, {{"a", "a\n"}});
  add_repo_row(other, R"({"kind":"module","module":"other","incarnation":"11111111-1111-4111-8111-111111111111"})",
               true, "[]");
  // A braced list in a range-for needs one element type, which is why the plain literals are
  // wrapped in std::string beside the sums. CORE is an unknown id because ids are case-sensitive.
  for (const auto& path :
       {"/git/" + unapplied + ".git/info/refs?service=git-upload-pack",
        "/git/" + other + ".git/info/refs?service=git-upload-pack",
        std::string("/git/CORE.git/info/refs?service=git-upload-pack"), std::string("/git/core.git/objects/info/packs"),
        "/git/" + other + ".git/info/refs?service=git-receive-pack"}) {
    SCOPED_TRACE(path);
    const auto a = raw("GET", path, token);
    // The last path is a push, yet it reads 404 and not 403: visibility is decided before the
    // read-only refusal, so that refusal cannot reveal that a repository exists.
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "not found\n");
  }
  const auto unapplied_clone = git(dir.path(), {"clone", "-q", url(unapplied, token), "u"});
  EXPECT_NE(unapplied_clone.status, 0);

  const auto rows = events_after(10);
  std::map<std::string, int> outcomes;
  // Counts rows under keys such as "info_refs not_visible", which joins the operation and its
  // outcome.
  for (const auto& row : rows) outcomes[row["op"].get<std::string>() + " " + row["outcome"].get<std::string>()]++;
  EXPECT_GE(outcomes["unrouted unauthenticated"], 1) << njson(outcomes).dump();
  // Two come from the path under objects and from the push to the hidden repository: neither has a
  // served route, so both are labelled "unrouted".
  EXPECT_GE(outcomes["unrouted not_visible"], 2) << njson(outcomes).dump();
  // Three pushes to core: the real client's first request and the two sent by hand.
  EXPECT_GE(outcomes["unrouted read_only"], 3) << njson(outcomes).dump();
  // Three come from the unapplied repository, the other module's and CORE. The failed clone can
  // add more, hence the lower bounds.
  EXPECT_GE(outcomes["info_refs not_visible"], 3) << njson(outcomes).dump();
  for (const auto& row : rows) {
    if (row["outcome"] == "unauthenticated") {
      EXPECT_TRUE(row["user_access"].is_null());
      // The id stays empty for a revoked or outdated token too, although its text could be parsed.
      EXPECT_TRUE(row["token_id"].is_null());
    }
  }
}

TEST_F(HostedGitService, UploadBodiesMeetEveryBound) {
  const std::string upload = "/git/core.git/git-upload-pack";
  const std::vector<std::pair<std::string, std::string>> pack_type = {
      {"content-type", "application/x-git-upload-pack-request"}};
  // Two dereferences: the first takes the value out of the result, the second out of the optional
  // main.
  const auto main = **read_hosted_main(core);
  // The smallest complete request for a clone: one want, the flush packet "0000", then "done".
  const auto want = pkt("want " + main + "\n") + "0000" + pkt("done\n");

  // One byte more than the limit of 4194304.
  auto big = raw("POST", upload, token, std::string(4194305, '0'), pack_type);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request too large\nThe limit is 4194304 bytes.\n");

  auto headers = pack_type;
  // Kept as the last header, so the later cases change the encoding through headers.back().
  headers.emplace_back("content-encoding", "gzip");
  // Starts with the two bytes that mark gzip data, so it fails while being decompressed and not
  // because of its encoding name.
  auto broken = raw("POST", upload, token, "\x1f\x8b not really gzip", headers);
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "gzip\n");
  headers.back().second = "x-gzip";
  // The body is a valid plain request, so the 415 can only come from the name "x-gzip".
  auto x_gzip = raw("POST", upload, token, want, headers);
  EXPECT_EQ(x_gzip.status, 415);
  EXPECT_EQ(x_gzip.body, "encoding\n");

  // A well-formed id that no ref of core points to. It passes the parsing and is refused by the
  // comparison with the advertised ids.
  const std::string tree(40, 'e');
  auto unadvertised = raw("POST", upload, token, pkt("want " + tree + "\n") + "0000", pack_type);
  EXPECT_EQ(unadvertised.status, 403);
  EXPECT_EQ(unadvertised.body, "want is not advertised\n");

  auto served = raw("POST", upload, token, want, pack_type);
  EXPECT_EQ(served.status, 200);
  // Pack data begins with the signature "PACK", so finding it shows that objects were sent and not
  // just a status 200 with an error inside.
  EXPECT_NE(served.body.find("PACK"), std::string::npos);
  proc::Command zip;
  zip.program = "/usr/bin/gzip";
  zip.args = {"-c"};
  zip.env = proc::base_environment();
  // The same request as the plain one, so both forms must lead to the same kind of answer.
  zip.stdin_data = want;
  const auto zipped = proc::run(zip);
  ASSERT_TRUE(zipped && zipped->success());
  headers.back().second = "gzip";
  auto inflated = raw("POST", upload, token, zipped->out, headers);
  EXPECT_EQ(inflated.status, 200);
  EXPECT_NE(inflated.body.find("PACK"), std::string::npos);

  // core holds a commit, a tree and a blob, 3 objects against a bound of 2. The service is not
  // restarted, so the changed setting has to take effect while it runs.
  test::expect_ok(test::root_sql(where, "UPSERT git_settings:current SET hosted_objects = 2;"));
  // The bound already stops the advertisement, before a client has sent any want.
  auto objects = raw("GET", "/git/core.git/info/refs?service=git-upload-pack", token);
  EXPECT_EQ(objects.status, 503);
  EXPECT_EQ(
      objects.body,
      "repository has too many objects\nThe limit is Root Settings → Git → Hosted clones, and it is 2 objects.\n");

  const auto rows = events_after(6);
  // A multiset keeps repeated reasons, so the check below finds a failure that was recorded twice
  // as well as one that is missing.
  std::multiset<std::string> reasons;
  for (const auto& row : rows) {
    if (row["outcome"] == "error") reasons.insert(row["reason"].get<std::string>());
  }
  for (const auto* reason : {"request", "gzip", "encoding", "want", "objects"}) {
    EXPECT_EQ(reasons.count(reason), 1U) << reason;
  }
}

// Processes of git-http-backend serving this test's hosted root.
int backends_serving(const std::filesystem::path& root) {
  int count = 0;
  DIR* proc_dir = ::opendir("/proc");
  // Without /proc the answer is 0, which a caller cannot tell from no back end running.
  if (proc_dir == nullptr) return 0;
  while (auto* entry = ::readdir(proc_dir)) {
    const std::string name = entry->d_name;
    // Only entries made up of digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Holds the environment the process was started with. If it cannot be read, the text stays
    // empty and the process is not counted.
    std::ifstream environ("/proc/" + name + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    // Entries in environ end with a zero byte. Including it in the search compares the whole
    // value, so a root whose path merely begins with this one does not match.
    if (env.find("GIT_PROJECT_ROOT=" + root.string() + std::string(1, '\0')) != std::string::npos) ++count;
  }
  ::closedir(proc_dir);
  return count;
}

TEST_F(HostedGitService, SlotsAreBoundedAndAClientThatStopsReadingLeavesNothingBehind) {
  // Random bytes do not compress: the pack is far larger than what the
  // pipes and the socket buffers hold.
  std::string noise(48 << 20, '\0');
  // A xorshift generator with a fixed start value, so each run publishes the same 48 MiB. The
  // start must not be zero, since shifts and xors would then yield nothing but zeros.
  std::uint64_t x = 88172645463325252ULL;
  for (auto& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const auto big = publish(core, {{"noise.bin", noise}});
  // With a single slot, one stalled transfer is enough to fill the service.
  test::expect_ok(test::root_sql(where, "UPSERT git_settings:current SET hosted_slots = 1;"));

  const auto before = events().size();
  // A bare connection instead of an HTTP call, because the test has to send a request and then
  // leave the answer unread.
  auto stalled = std::make_unique<test::RawConnection>(port);
  const auto body = pkt("want " + big + "\n") + "0000" + pkt("done\n");
  stalled->send("POST /git/core.git/git-upload-pack HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: " +
                test::basic_auth("x", token) + "\r\ncontent-type: application/x-git-upload-pack-request\r\n" +
                "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // Waits for up to a minute until the back end is running: sent any earlier, the next request
  // could take the slot itself.
  for (int i = 0; i < 1200 && backends_serving(store_root()) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(backends_serving(store_root()), 0);

  // Sent while the stalled transfer holds the slot, so it is refused at once with a hint to retry
  // and is not queued.
  const auto full = raw("GET", "/git/core.git/info/refs?service=git-upload-pack", token);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.headers.at("retry-after"), "1");
  EXPECT_EQ(full.body,
            "Hosted Git slots are full. Wait for one to finish. The limit is Root Settings → Git → Hosted clones, "
            "and it cannot be raised above 7. Lowering it does not free a slot.\n");

  stalled.reset();  // the client goes away in the middle of the pack
  // The back end is blocked on output nobody reads, so it ends only if the service notices the
  // lost client and stops it.
  for (int i = 0; i < 1200 && backends_serving(store_root()) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(backends_serving(store_root()), 0);
  // Two new rows: the dropped transfer and the request refused for lack of a slot.
  const auto rows = events_after(before + 2);
  std::vector<njson> errors;
  for (const auto& row : rows) {
    // The refused request was an info_refs, so filtering on upload_pack leaves the dropped
    // transfer alone.
    if (row["op"] == "upload_pack" && row["outcome"] == "error") errors.push_back(row);
  }
  ASSERT_EQ(errors.size(), 1U) << njson(rows).dump();
  EXPECT_EQ(errors[0]["reason"], "closed");

  // The slot is free again: the dropped run has let it go, so this request
  // and its row come after everything the dropped run records.
  EXPECT_EQ(raw("GET", "/git/core.git/info/refs?service=git-upload-pack", token).status, 200);
  const auto after = events_after(before + 3);
  ASSERT_FALSE(after.empty());
  // Rows are sorted by time, so the last one must belong to the request just made; a late row from
  // the dropped transfer would show up here.
  EXPECT_EQ(after.back()["op"], "info_refs") << njson(after).dump();
  EXPECT_EQ(after.back()["outcome"], "ok") << njson(after).dump();
  EXPECT_EQ(after.size(), before + 3) << "exactly one row for each request";
}

TEST_F(HostedGitService, WithTheDatabaseStoppedTheAnswerIsUnavailable) {
  // Stopped after SetUp, so the service is up and the token is valid, but its row can no longer be
  // read.
  test::stop_db_front();
  // Remembers how much was logged already, so text from the start-up is not searched.
  const auto offset = service->output().size();
  const auto a = raw("GET", "/git/core.git/info/refs?service=git-upload-pack", token);
  // 503 and not 401: a failed lookup says nothing about the token, and a client told
  // "unauthorized" could throw away good credentials.
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "unavailable\n");
  EXPECT_TRUE(service->wait_for_after(offset, "hosted git token lookup failed", std::chrono::seconds(60)))
      << service->output();
  const auto logged = service->output().substr(offset);
  std::size_t warnings = 0;
  // Counts every occurrence by searching on from one character past the last hit.
  for (auto at = logged.find("hosted git token lookup failed"); at != std::string::npos;
       at = logged.find("hosted git token lookup failed", at + 1)) {
    ++warnings;
  }
  // One request must leave one warning, even though the lookup failure passes through several
  // steps of the answer.
  EXPECT_EQ(warnings, 1U) << logged;
}

}  // namespace
}  // namespace kavro::hosted_git
