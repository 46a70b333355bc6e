// Source publication: the receipts and bindings, exclusions, the paged view,
// and inspect → prepare → push_source against a bare repository served by
// `git http-backend`, checked in a fresh clone.

#include <sys/stat.h>

#include <set>

#include "git_http_server.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "module_git/commit_push.hpp"
#include "module_git/configure.hpp"
#include "module_git/ignore_check.hpp"
#include "module_git/module_git_action.hpp"
#include "module_git/publication_operations.hpp"
#include "module_git/publication_view.hpp"
#include "module_git/source_candidate.hpp"
#include "module_git/source_publication.hpp"
#include "module_git_fixture.hpp"

namespace kavro::module_git::testing {
namespace {

// This one value is both the server account's password in SetUp and the client's token in
// credential(), so the two must stay equal. The publish test also searches the server transcript
// for it.
constexpr std::string_view kPublishToken = "ghp_publish_T0KEN_31";
const git_run::GitIdentity kPublisher{"Ada", "ada@example.test"};

// Builds a receipt by hand, without git: 64-character strings stand where file hashes go and a
// 40-character one where the commit id goes. It leaves source_head and branch at their defaults,
// and puts a control byte in one path so that the writer has something to escape.
SourcePublication sample_record() {
  SourcePublication r;
  r.settings.repository = "https://example.test/m.git";
  r.settings.directory = "pkg";
  r.exclusions = {"docs"};
  r.files = {{"a/b.txt", std::string(64, 'a'), 3, false}, {"run\x1f.sh", std::string(64, 'b'), 0, true}};
  r.omitted = {{".env", "protected path or subtree"}};
  r.commit = std::string(40, 'c');
  // Computed last because it binds the fields set above. Setting one of them after this line would
  // leave a record whose review no longer matches its own contents.
  r.review = bind_source_review(r.settings, r.source_head, r.exclusions, r.files, r.omitted, r.commit);
  return r;
}

// Covers the receipt from three sides: the exact text written, a round trip through the parser
// with the review recomputed from what was read, and the texts the parser must turn away.
TEST(SourceReceipt, WritesReadsAndBinds) {
  const SourcePublication r = sample_record();
  const std::string text = serialize_source_publication(r);
  // Comparing against a literal prefix pins the key order and shows that unset options are written
  // as null instead of being left out. The branch reads main although sample_record does not set
  // it.
  const std::string head =
      "{\"settings\":{\"upstream_branch\":null,\"upstream_connection\":null,\"repository_connection\":null,"
      "\"connections\":{},\"repository\":\"https://example.test/m.git\",\"branch\":\"main\",\"directory\":";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\"source_head\":null,\"exclusions\":[\"docs\"],\"files\":[{\"path\":\"a/b.txt\""),
            std::string::npos);
  EXPECT_NE(text.find("run\\u001f.sh"), std::string::npos);
  EXPECT_NE(text.find("\"omitted\":[[\".env\",\"protected path or subtree\"]]"), std::string::npos);

  // A newline after the closing brace is accepted, while the "trailing text" case below shows that
  // other characters there are not.
  auto back = parse_source_receipt(text + "\n");
  ASSERT_TRUE(back) << back.error().message;
  // Equal text stands in for comparing the records member by member. Recomputing the review from
  // the parsed values then shows that nothing the binding depends on was lost on the way.
  EXPECT_EQ(serialize_source_publication(*back), text);
  EXPECT_EQ(
      bind_source_review(back->settings, back->source_head, back->exclusions, back->files, back->omitted, back->commit),
      r.review);
  // Any value of the preimage moves the binding.
  auto changed = r;
  // An access choice counts as reviewed content too: moving from an unset upstream connection to
  // "anonymous" gives another review, although no file changed.
  changed.settings.upstream_connection = "anonymous";
  EXPECT_NE(bind_source_review(changed.settings, changed.source_head, changed.exclusions, changed.files,
                               changed.omitted, changed.commit),
            r.review);
  changed = r;
  // Path, hash and size stay the same here, so the difference in the review can come only from the
  // executable flag.
  changed.files[1].executable = false;
  EXPECT_NE(bind_source_review(changed.settings, changed.source_head, changed.exclusions, changed.files,
                               changed.omitted, changed.commit),
            r.review);

  // Keys in another order, an unknown key and a missing branch still read.
  auto reordered = parse_source_receipt(
      R"({"review":"r","commit":"c","x":1,"omitted":[],"files":[],"exclusions":[],"settings":{"repository":"u"}})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->settings.branch, "main");
  // A receipt without source_head reads the same as one that says null: the value is unset.
  EXPECT_FALSE(reordered->source_head);

  struct Case {
    std::string_view name, text;
  };
  // Each text is a small readable receipt with one thing wrong, so a failure points at that one
  // rule. Note the contrast with the text above: an unknown key is tolerated, but a known key
  // given twice is refused, since it would be unclear which commit counts.
  const Case unreadable[] = {
      {"trailing text",
       R"({"review":"r","commit":"c","omitted":[],"files":[],"exclusions":[],"settings":{"repository":"u"}} x)"},
      {"no repository", R"({"review":"r","commit":"c","omitted":[],"files":[],"exclusions":[],"settings":{}})"},
      {"twice commit",
       R"({"review":"r","commit":"c","commit":"d","omitted":[],"files":[],"exclusions":[],"settings":{"repository":"u"}})"},
      {"negative bytes",
       R"({"review":"r","commit":"c","omitted":[],"files":[{"path":"a","sha256":"x","bytes":-1,"executable":false}],"exclusions":[],"settings":{"repository":"u"}})"},
      {"fraction bytes",
       R"({"review":"r","commit":"c","omitted":[],"files":[{"path":"a","sha256":"x","bytes":1.5,"executable":false}],"exclusions":[],"settings":{"repository":"u"}})"},
      {"string flag",
       R"({"review":"r","commit":"c","omitted":[],"files":[{"path":"a","sha256":"x","bytes":1,"executable":"no"}],"exclusions":[],"settings":{"repository":"u"}})"},
      {"omitted triple",
       R"({"review":"r","commit":"c","omitted":[["a","b","c"]],"files":[],"exclusions":[],"settings":{"repository":"u"}})"},
      {"no review", R"({"commit":"c","omitted":[],"files":[],"exclusions":[],"settings":{"repository":"u"}})"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_source_receipt(c.text);
    ASSERT_FALSE(parsed);
    // The message is the same for all the cases, so the name in the trace is what tells them apart
    // when one fails.
    EXPECT_EQ(parsed.error().message, "module_git: source publication: source receipt is unreadable");
  }
}

// Three ways of having no usable receipt end in the same answer, so a caller is told to prepare
// and does not see a file system error.
TEST(SourceReceipt, MissingOrOddFileMeansNothingPrepared) {
  test::TempDir dir;
  const std::string missing = "module_git: source publication: no prepared source candidate; prepare_source first";
  EXPECT_EQ(read_source_receipt(dir.path(), "prepared.json").error().message, missing);
  // Now the name exists but is a directory, so there is something to find and nothing to read.
  stdfs::create_directory(dir.path() / "prepared.json");
  EXPECT_EQ(read_source_receipt(dir.path(), "prepared.json").error().message, missing);
  // Here the folder argument is itself a regular file, so looking up a name below it fails in
  // another way than a plain missing file.
  write_file(dir.path() / "file", "x");
  EXPECT_EQ(read_source_receipt(dir.path() / "file", "prepared.json").error().message, missing);
}

TEST(SourceExclusions, NormalisedOrRefused) {
  // Trailing slashes go, duplicates merge and the result is sorted: "docs/" and "docs" become one
  // "docs", "a/b//" becomes "a/b", and "b" lands between them.
  auto ok = normalize_exclusions({"docs/", "b", "docs", "a/b//"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a/b", "b", "docs"}));
  const std::string refused =
      "module_git: source publication: exclusions must be exact relative files or folders, without globs or traversal";
  // Repeated slashes are tolerated at the end of a path, as in "a/b//" above, but not inside it,
  // as in "docs//a". The list also holds control characters, DEL and the two-byte UTF-8 form of
  // U+0085, and a path one byte over the 4096 accepted below. Each value is tried alone so that a
  // refusal belongs to it.
  for (const std::string& bad :
       std::vector<std::string>{"/docs", "docs//a", "./docs", "docs/..", "a\\b", "*.md", "file?", "[ab]", "", "/",
                                "a\x7f", "a\xc2\x85", std::string(4097, 'x')}) {
    SCOPED_TRACE(bad);
    auto r = normalize_exclusions({bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, refused);
  }
  EXPECT_TRUE(normalize_exclusions({std::string(4096, 'x')}));
  // The count is taken before duplicates merge. These 65536 copies of "a" would shrink to a single
  // exclusion, yet one more copy is refused.
  std::vector<std::string> many(65536, "a");
  EXPECT_TRUE(normalize_exclusions(many));
  many.push_back("a");
  EXPECT_EQ(normalize_exclusions(many).error().message, "module_git: source publication: too many exclusions");
}

// Makes n file entries plus one omitted path, so the list is n + 1 long. path_bytes sets how large
// an entry is, and with it whether a page fills up by count or by bytes. Sizes and flags vary with
// the index, and each path starts with it, so no two entries are equal and a repeated or swapped
// one shows.
std::vector<json::Value> numbered_entries(std::size_t n, std::size_t path_bytes) {
  std::vector<SourceFile> files;
  for (std::size_t i = 0; i < n; ++i) {
    files.push_back({std::to_string(i) + "/" + std::string(path_bytes, 'p'), std::string(64, 'f'), i, i % 2 == 0});
  }
  return publication_entries(files, {{"z", "gitignore"}});
}

// Pages through `entries` with next_offset; every view fits and every entry
// appears exactly once, in order.
void page_through(const std::vector<json::Value>& entries, std::uint64_t limit) {
  GitSettings s;
  s.repository = "https://example.test/m.git";
  std::uint64_t offset = 0;
  std::vector<json::Value> seen;
  // The cap ends the test if a view keeps reporting more to come without making progress; the
  // comparison after the loop then fails instead of the test hanging.
  for (int pages = 0; pages < 100000; ++pages) {
    auto view = build_publication_view(s, "ordinary", std::nullopt, "r", false, entries, offset, limit);
    ASSERT_TRUE(view) << view.error().message;
    // The bound is checked on the whole wrapped response as it is written out, not on the entries
    // alone, because the surrounding fields take up space as well.
    const std::string shown =
        json::write_sorted(json::Value::object({{"publication", publication_view_json(*view), {}}}));
    EXPECT_LE(shown.size(), kViewResponseBound);
    EXPECT_LE(view->entries.size(), limit);
    seen.insert(seen.end(), view->entries.begin(), view->entries.end());
    if (view->complete) {
      EXPECT_FALSE(view->next_offset);
      break;
    }
    ASSERT_TRUE(view->next_offset);
    // next_offset is absolute and follows from what was really returned. A page cut short by the
    // byte bound holds fewer entries than the limit, so a caller that added the limit instead
    // would skip some.
    EXPECT_EQ(*view->next_offset, offset + view->entries.size());
    offset = *view->next_offset;
  }
  EXPECT_EQ(seen, entries);
}

TEST(PublicationView, PagesFitTheBoundAndVisitEveryEntryOnce) {
  page_through(numbered_entries(300, 10), 64);   // ends on the limit
  page_through(numbered_entries(120, 400), 64);  // ends on the byte bound
  page_through(numbered_entries(5, 10), 1);

  GitSettings s;
  s.repository = "u";
  // Three files and the omitted path make a total of 4. Offset 4 is therefore a valid, empty and
  // complete last page, while offset 5 lies beyond the total.
  const auto entries = numbered_entries(3, 10);
  const std::string bad =
      "module_git: source publication: inspection limit must be 1..64 and offset must be within total";
  EXPECT_EQ(build_publication_view(s, "ordinary", std::nullopt, "r", false, entries, 0, 0).error().message, bad);
  EXPECT_EQ(build_publication_view(s, "ordinary", std::nullopt, "r", false, entries, 0, 65).error().message, bad);
  EXPECT_EQ(build_publication_view(s, "ordinary", std::nullopt, "r", false, entries, 5, 1).error().message, bad);
  auto end = build_publication_view(s, "ordinary", std::nullopt, "r", false, entries, 4, 1);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->complete);
  EXPECT_TRUE(end->entries.empty());
  EXPECT_FALSE(end->next_offset);

  // An entry that cannot fit even alone must be an error. An empty page in its place would leave
  // next_offset where it was, and paging would not end.
  const auto huge = numbered_entries(1, 9000);
  EXPECT_EQ(build_publication_view(s, "ordinary", std::nullopt, "r", false, huge, 0, 32).error().message,
            "module_git: source publication: inspection entry exceeds the response bound; inspection is incomplete");
}

// Sets up a bare destination behind an HTTP server and a module configured to publish to it. Tests
// write files, call prepare() for a commit and its review, and hand both to publish();
// inspect_all() shows what would go out, and fresh_clone() shows what arrived. request() fills in
// what the actions share, so a test adds just the fields its action needs.
class PublicationTest : public ModuleGitTest {
 protected:
  void SetUp() override {
    ModuleGitTest::SetUp();
    served_bare("dest.git");
    server_ = std::make_unique<GitHttpServer>(
        scratch() / "srv", std::vector<GitHttpServer::Account>{{"x-access-token", std::string(kPublishToken), true}});
    // The URL is known once the server object exists, and the settings are keyed by it, so
    // configure has to come last.
    url_ = server_->url("dest.git");
    ConfigureRequest request;
    request.repository = url_;
    request.connections = {{url_, "secret:MODULE_TOKEN"}};
    auto configured = configure(root(), request);
    ASSERT_TRUE(configured) << configured.error().message;
  }

  [[nodiscard]] GitCredential credential() const {
    // The binding repeats the URL and connection reference that SetUp saved, so the token is
    // presented for the same destination the module is configured for.
    return GitCredential{std::string(kPublishToken), CredentialBinding{url_, "secret:MODULE_TOKEN"}};
  }

  ModuleGitRequest request(GitAction action) const {
    ModuleGitRequest r;
    r.action = action;
    r.module_root = root();
    // The identity given here ends up as the author of the published commit, which the publish
    // test reads back from the log.
    r.caller_identity = kPublisher;
    r.module_credential = credential();
    return r;
  }

  // The publication view of a status.
  static json::Value view_of(const ModuleGitStatus& status) {
    // This helper returns a value, and the ASSERT macros need a void function. A missing view is
    // therefore recorded as a failure and a null value is handed back.
    EXPECT_TRUE(status.publication);
    return status.publication ? *status.publication : json::Value();
  }

  // Every entry of an inspection, paged with next_offset.
  std::vector<json::Value> inspect_all(const std::optional<std::string>& candidate) {
    std::vector<json::Value> all;
    std::uint64_t offset = 0;
    while (true) {
      auto r = request(GitAction::kInspectPublication);
      // Unset asks for the ordinary view of the working copy; a commit id asks for the view of
      // that prepared candidate.
      r.publication_commit = candidate;
      r.offset = offset;
      auto status = run_module_git_action(std::move(r));
      EXPECT_TRUE(status) << (status ? "" : status.error().message);
      // Stopping here matters: the offset has not moved, so going round again would repeat the
      // same failing request without end.
      if (!status) return all;
      EXPECT_LE(module_git_status_json(*status).size(), kViewResponseBound);
      const json::Value view = view_of(*status);
      for (const auto& e : view.find("entries")->items()) all.push_back(e);
      if (view.find("complete")->as_bool()) {
        // total counts the entire list and not the current page, so it can be checked only once
        // all pages are gathered.
        EXPECT_EQ(all.size(), *view.find("total")->as_u64());
        return all;
      }
      offset = *view.find("next_offset")->as_u64();
    }
  }

  // prepare_source through the dispatch; its commit and review.
  std::pair<std::string, std::string> prepare(std::string message = "Publish source") {
    auto r = request(GitAction::kPrepareSource);
    r.message = std::move(message);
    auto status = run_module_git_action(std::move(r));
    EXPECT_TRUE(status) << (status ? "" : status.error().message);
    // A failed preparation gives two empty strings, which a test can recognise by the empty
    // commit.
    if (!status) return {};
    const json::Value view = view_of(*status);
    EXPECT_EQ(view.find("mode")->as_string(), "source");
    EXPECT_FALSE(view.find("published")->as_bool());
    return {view.find("commit")->as_string(), view.find("review")->as_string()};
  }

  // Returns the result unjudged, because some tests expect the push to succeed and others compare
  // its error message.
  std::expected<ModuleGitStatus, git_run::ModuleGitError> publish(const std::string& commit,
                                                                  const std::string& review) {
    auto r = request(GitAction::kPushSource);
    r.publication_commit = commit;
    r.publication_review = review;
    return run_module_git_action(std::move(r));
  }

  // path -> (content, executable) of branch main in a fresh clone.
  std::map<std::string, std::pair<std::string, bool>> fresh_clone() {
    // Git will not clone into a directory that already has content, so each call takes a new
    // number.
    const auto dir = scratch() / ("clone" + std::to_string(++clones_));
    // Clones by path and not through the server, so what is read back does not depend on the
    // credential or on the HTTP side.
    git_in(scratch(), {"clone", "-q", (scratch() / "srv/dest.git").string(), dir.filename().string()});
    std::map<std::string, std::pair<std::string, bool>> files;
    for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        // The iterator would enter .git on its next step. Recursion has to be switched off before
        // moving on, or the repository's own files would count as published ones.
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      const bool exec = (stdfs::status(it->path()).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
      files[stdfs::relative(it->path(), dir).string()] = {read_file(it->path()), exec};
    }
    return files;
  }

  std::unique_ptr<GitHttpServer> server_;
  std::string url_;
  int clones_ = 0;
};

TEST_F(PublicationTest, InspectPreparePushPublishesTheNonIgnoredFiles) {
  // Several entries test an edge: README.md ends in CRLF, so a newline conversion would show in
  // the byte comparison; keep.log is ignored by one pattern and taken back by the next; empty.txt
  // has no content; and system/declaration.json sits beside the protected module.config.json but
  // is itself published.
  std::map<std::string, std::string> files = {
      {"README.md", "module\r\n"},
      {".gitignore", "*.log\n!keep.log\nbuild/\n"},
      {"keep.log", "kept\n"},
      {"noise.log", "ignored\n"},
      {"build/out.bin", "ignored"},
      {".env", "SECRET=1\n"},
      {"modules/child/x.txt", "private"},
      {"system/declaration.json", "{}\n"},
      {"empty.txt", ""},
  };
  // Enough files that the inspection needs several pages.
  for (int i = 0; i < 90; ++i) files["src/file" + std::to_string(i) + ".js"] = std::string(40, 'a' + i % 26);
  write_module(files);
  write_file(root() / "run.sh", "#!/bin/sh\n");
  stdfs::permissions(root() / "run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
  // A local commit, so the working copy has a private history of its own.
  ASSERT_TRUE(commit_module_changes(root(), "local work", kPublisher));

  const auto ordinary = inspect_all(std::nullopt);
  std::set<std::string> included;
  std::map<std::string, std::string> omitted;
  for (const auto& e : ordinary) {
    const std::string kind = e.find("kind")->as_string();
    if (kind == "current_path") included.insert(e.find("path")->as_string());
    if (kind == "omitted_path") omitted[e.find("path")->as_string()] = e.find("reason")->as_string();
  }
  // An ignored or protected folder is reported once, without its contents: "build" appears but
  // build/out.bin does not. keep.log is absent because the negated pattern brings it back. The
  // module.config.json entry comes from the configure call in SetUp.
  EXPECT_EQ(omitted, (std::map<std::string, std::string>{{".env", "protected path or subtree"},
                                                         {".kavro", "protected path or subtree"},
                                                         {"build", "gitignore: whole subtree"},
                                                         {"modules", "protected path or subtree"},
                                                         {"noise.log", "gitignore"},
                                                         {"system/module.config.json", "protected path or subtree"}}));

  const auto [commit, review] = prepare();
  ASSERT_FALSE(commit.empty());
  // The isolated tree the candidate was built in is gone.
  for (const auto& e : stdfs::directory_iterator(paths().home / "source-publication")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
  // The candidate's own view pages alike and starts with the same files.
  const auto source = inspect_all(commit);
  std::set<std::string> candidate_paths;
  for (const auto& e : source) {
    if (e.find("kind")->as_string() == "current_path") candidate_paths.insert(e.find("path")->as_string());
  }
  // Both views must name the same files, so what was seen before preparing is what the candidate
  // holds.
  EXPECT_EQ(candidate_paths, included);

  auto pushed = publish(commit, review);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_TRUE(view_of(*pushed).find("published")->as_bool());

  std::set<std::string> expected_paths = included;
  auto clone = fresh_clone();
  std::set<std::string> cloned;
  for (const auto& [path, content] : clone) cloned.insert(path);
  EXPECT_EQ(cloned, expected_paths);
  for (const auto& [path, content] : clone) {
    SCOPED_TRACE(path);
    // Compared byte for byte with the working copy, so line endings and the empty file must
    // survive the trip. The next line checks that run.sh alone arrives executable.
    EXPECT_EQ(content.first, read_file(root() / path));
    EXPECT_EQ(content.second, path == "run.sh");
  }
  // The fields are author, parents and subject. The empty middle field means the published commit
  // has no parent, so the local commit made above stays out of the public history.
  EXPECT_EQ(git_in(scratch() / "srv/dest.git", {"log", "-1", "--format=%an|%P|%s", "main"}), "Ada||Publish source\n");
  EXPECT_EQ(server_->transcript().find(kPublishToken), std::string::npos);

  // A second publication is a fast-forward of the first.
  write_file(root() / "README.md", "module v2\n");
  const auto [second, second_review] = prepare("Second");
  ASSERT_TRUE(publish(second, second_review));
  // The sole parent is the first published commit, which again leaves no room for local history.
  EXPECT_EQ(git_in(scratch() / "srv/dest.git", {"log", "-1", "--format=%P", "main"}), commit + "\n");
  EXPECT_EQ(fresh_clone()["README.md"].first, "module v2\n");

  // Pushing the same candidate again changes nothing.
  ASSERT_TRUE(publish(second, second_review));
  EXPECT_EQ(git_in(scratch() / "srv/dest.git", {"rev-parse", "main"}), second + "\n");
}

// Each edit is undone before the next, so a refusal has one cause: first the content of a file,
// then an execute bit alone, then a file that was not there at preparation.
TEST_F(PublicationTest, StaleOrChangedCandidatesAreRefused) {
  write_module({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  const auto [commit, review] = prepare();
  const std::string changed =
      "module_git: source publication: canonical source changed after preparation; prepare and review again";
  const std::string stale =
      "module_git: source publication: review is stale or belongs to another destination; inspect and prepare again";

  write_file(root() / "a.txt", "edited\n");
  EXPECT_EQ(publish(commit, review).error().message, changed);
  write_file(root() / "a.txt", "a\n");
  stdfs::permissions(root() / "b.txt", stdfs::perms::owner_exec, stdfs::perm_options::add);
  EXPECT_EQ(publish(commit, review).error().message, changed);
  stdfs::permissions(root() / "b.txt", stdfs::perms::owner_exec, stdfs::perm_options::remove);
  write_file(root() / "c.txt", "new\n");
  EXPECT_EQ(publish(commit, review).error().message, changed);
  stdfs::remove(root() / "c.txt");

  // Git reads hexadecimal ids in either case, so the upper-case form names the same commit. It is
  // still refused: the id must match the prepared one as text.
  std::string upper = commit;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(publish(upper, review).error().message, stale);
  EXPECT_EQ(publish(commit, std::string(64, '0')).error().message, stale);
  // Nothing reached the destination.
  EXPECT_EQ(git_in(scratch() / "srv/dest.git", {"branch", "--list"}), "");

  // A new commit in the working copy after preparation makes the review stale.
  ASSERT_TRUE(commit_module_changes(root(), "local", kPublisher));
  // The files are as they were prepared. What moved is the source head, one of the values that
  // bind_source_review takes in.
  EXPECT_EQ(publish(commit, review).error().message, stale);

  // Inspecting another candidate than the prepared one.
  auto r = request(GitAction::kInspectPublication);
  r.publication_commit = std::string(40, '0');
  EXPECT_EQ(run_module_git_action(std::move(r)).error().message,
            "module_git: source publication: candidate is not the current prepared source commit");
}

TEST_F(PublicationTest, DispatchChecksAndPrepareRefusals) {
  // With both values missing, the commit is asked for first. The next request gives "c" as commit
  // and is told about the missing review, so presence is checked before the id itself is judged.
  auto r = request(GitAction::kPushSource);
  EXPECT_EQ(run_module_git_action(std::move(r)).error().message, "module_git: push_source requires publication_commit");
  r = request(GitAction::kPushSource);
  r.publication_commit = "c";
  EXPECT_EQ(run_module_git_action(std::move(r)).error().message, "module_git: push_source requires publication_review");
  EXPECT_EQ(publish("c", "r").error().message,
            "module_git: source publication: no prepared source candidate; prepare_source first");

  const std::string message_error =
      "module_git: source publication: a nonempty message of at most 4096 characters is required";
  write_module({{"a.txt", "a\n"}});
  // The NUL case passes an explicit length of 3, since a plain literal would end at the "a". The
  // last case is 2049 characters of two bytes each, 4098 bytes in all: it is refused because the
  // limit of 4096 counts bytes.
  for (const std::string& bad :
       std::vector<std::string>{std::string(), std::string("  \n"), std::string("a\0b", 3), std::string(4097, 'm'), [] {
                                  std::string s;
                                  for (int i = 0; i < 2049; ++i) s += "\xc3\xa9";
                                  return s;
                                }()}) {
    r = request(GitAction::kPrepareSource);
    r.message = bad;
    EXPECT_EQ(run_module_git_action(std::move(r)).error().message, message_error);
  }
  r = request(GitAction::kPrepareSource);
  r.message = "x";
  // a.txt is the one file here that could be published, so excluding it leaves nothing to commit,
  // and that is an error instead of an empty commit.
  r.exclude_paths = std::vector<std::string>{"a.txt"};
  EXPECT_EQ(run_module_git_action(std::move(r)).error().message,
            "module_git: source publication: source selection is empty");

  // Excluding the link does not help: its presence in the source stops the preparation all the
  // same.
  stdfs::create_symlink("a.txt", root() / "link");
  r = request(GitAction::kPrepareSource);
  r.message = "x";
  r.exclude_paths = std::vector<std::string>{"link"};
  EXPECT_EQ(run_module_git_action(std::move(r)).error().message,
            "module_git: source publication: source contains a link, changed path, or unreadable file; no candidate "
            "was prepared");
  // Uses a directory of its own, because SetUp has already configured root().
  EXPECT_EQ(inspect_publication(scratch() / "unconfigured", std::nullopt, 0, 32, {}).error().message,
            "module_git: source publication: configure a repository first");
}

TEST_F(PublicationTest, CollectionDecidesInTheWalksOrder) {
  // The names are chosen to sit close together. docs, docs.md and docs2 show that an exclusion
  // matches whole path components and not a prefix: docs2/a.txt stays in.
  write_module({{".gitignore", "build/\n*.log\n"},
                {"build/keep.txt", "k"},
                {"build/other.txt", "o"},
                {"x.log/inner.txt", "i"},
                {"a.log", "l"},
                {"docs/x.md", "d"},
                {"docs.md", "d"},
                {"docs2/a.txt", "d"},
                {"a.txt", "a"},
                {"a/b.txt", "b"}});
  // Makes build/keep.txt a tracked file, and ignore rules do not apply to those. build/ can then
  // no longer be left out as a whole: keep.txt is collected and other.txt is reported by itself.
  commit_tree({{"build/keep.txt", "k"}});
  auto c = collect_source_candidate(root(), paths(), GitSettings{}, {"docs", "docs.md"}, {}, false);
  ASSERT_TRUE(c) << c.error().message;
  std::vector<std::string> files;
  for (const auto& f : c->files) files.push_back(f.path);
  // The wildcard-ignored directory x.log is walked, but git reports the
  // files inside it as matched by the same pattern, so they stay out too.
  EXPECT_EQ(files, (std::vector<std::string>{".gitignore", "a.txt", "a/b.txt", "build/keep.txt", "docs2/a.txt"}));
  EXPECT_EQ(c->omitted, (std::vector<OmittedPath>{{".kavro", "protected path or subtree"},
                                                  {"a.log", "gitignore"},
                                                  {"build/other.txt", "gitignore"},
                                                  {"docs", "selected exclusion: whole subtree"},
                                                  {"docs.md", "selected exclusion"},
                                                  {"system/module.config.json", "protected path or subtree"},
                                                  {"x.log/inner.txt", "gitignore"}}));
  // The walk asks once per directory; one ask per entry answers the same.
  const std::vector<std::string> keys = {".gitignore",     "a.log",          "a.txt",  "a/",
                                         "build/",         "docs/",          "x.log/", "x.log/inner.txt",
                                         "build/keep.txt", "build/other.txt"};
  auto batched = check_ignore_paths(paths().git_dir, root(), keys);
  ASSERT_TRUE(batched);
  // Gathers the answers of single-key calls into one map. Equality with the batch shows that the
  // answer for a key does not depend on which others are asked with it.
  IgnoreMatches one_by_one;
  for (const auto& key : keys) {
    auto single = check_ignore_paths(paths().git_dir, root(), {key});
    ASSERT_TRUE(single);
    one_by_one.insert(single->begin(), single->end());
  }
  EXPECT_EQ(*batched, one_by_one);

  limit_settings::GitLimits two;
  // The module has more than two files to collect. Going over the limit is an error, not a
  // shortened list that could pass for the full source.
  two.repository_files = 2;
  EXPECT_EQ(collect_source_candidate(root(), paths(), GitSettings{}, {}, two, false).error().message,
            "module_git: source publication: source exceeds Repository files; no candidate was prepared");
  // Opening a named pipe for reading normally waits for a writer, so the walk has to recognise it
  // by its type and refuse it without trying to read it.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(collect_source_candidate(root(), paths(), GitSettings{}, {}, {}, false).error().message,
            "module_git: source publication: source contains a link or special file; no candidate was prepared");
}

}  // namespace
}  // namespace kavro::module_git::testing

namespace kavro::module_git::testing {
namespace {

// Follows one destination through a race with another client, a recovery by preparing again, an
// exclusion that comes too late and a rewritten branch. The steps build on each other, so their
// order matters.
TEST_F(PublicationTest, TheDestinationIsNeverRewritten) {
  write_module({{"a.txt", "a\n"}, {"docs/guide.md", "g\n"}});
  const auto [first, first_review] = prepare();
  ASSERT_TRUE(publish(first, first_review));

  // Another client moves the branch on after this preparation.
  write_file(root() / "a.txt", "a2\n");
  const auto [second, second_review] = prepare("Second");
  git_in(scratch(), {"clone", "-q", (scratch() / "srv/dest.git").string(), "elsewhere"});
  write_file(scratch() / "elsewhere/other.txt", "o\n");
  git_in(scratch() / "elsewhere", {"add", "-A"});
  git_in(scratch() / "elsewhere", {"commit", "-q", "-m", "elsewhere"});
  git_in(scratch() / "elsewhere", {"push", "-q", "origin", "HEAD:main"});
  // git_in keeps the trailing newline, so this value compares directly with later git output,
  // where a prepared commit id needs one added.
  const std::string moved = git_in(scratch() / "srv/dest.git", {"rev-parse", "main"});
  // The receipt of the last successful publication. A refused push must leave it as it is, or the
  // module would claim a state that the destination does not have.
  const std::string published_before = read_file(paths().home / "source-publication/published.json");
  auto refused = publish(second, second_review);
  ASSERT_FALSE(refused);
  EXPECT_EQ(git_in(scratch() / "srv/dest.git", {"rev-parse", "main"}), moved);
  EXPECT_EQ(read_file(paths().home / "source-publication/published.json"), published_before);

  // Preparing again builds on the moved branch, and replaces its tree.
  const auto [third, third_review] = prepare("Third");
  // Preparing reads the moved branch but does not change it; the destination moves when the
  // candidate is pushed.
  EXPECT_EQ(git_in(scratch() / "srv/dest.git", {"rev-parse", "main"}), moved);
  ASSERT_TRUE(publish(third, third_review));
  EXPECT_EQ(git_in(scratch() / "srv/dest.git", {"log", "-1", "--format=%P", "main"}), moved);
  // other.txt, added by the other client, is gone from the tree although its commit remains the
  // parent. The candidate replaces the published tree and does not merge with it.
  EXPECT_EQ(git_in(scratch() / "srv/dest.git", {"ls-tree", "-r", "--name-only", "main"}), "a.txt\ndocs/guide.md\n");

  // A path the history already published cannot be excluded afterwards.
  auto r = request(GitAction::kPrepareSource);
  r.message = "Without docs";
  // docs/guide.md went out with the first publication. Leaving it out of a new tree would not take
  // it out of the earlier commits, so the request is refused.
  r.exclude_paths = std::vector<std::string>{"docs"};
  EXPECT_EQ(run_module_git_action(std::move(r)).error().message,
            "module_git: source publication: selected exclusion already exists in published history; choose a new "
            "destination repository or branch, never force-push");

  // A destination rewritten to an unrelated history is refused.
  git_in(scratch(), {"init", "-q", "--initial-branch", "main", "unrelated"});
  write_file(scratch() / "unrelated/x.txt", "x\n");
  git_in(scratch() / "unrelated", {"add", "-A"});
  git_in(scratch() / "unrelated", {"commit", "-q", "-m", "unrelated"});
  // The test itself forces the branch here, pushing by path. The new root shares no commit with
  // what the module published, so no fast-forward can connect the two.
  git_in(scratch() / "unrelated", {"push", "-q", "--force", (scratch() / "srv/dest.git").string(), "HEAD:main"});
  r = request(GitAction::kPrepareSource);
  r.message = "Again";
  EXPECT_EQ(run_module_git_action(std::move(r)).error().message,
            "module_git: source publication: existing published history is not a fast-forward of this module's "
            "published source; never force-push");
}

}  // namespace
}  // namespace kavro::module_git::testing
