// Running the schema-sync tool: the failure summary, and the runner's
// version check, command line, environment, retries, re-run and time bound
// against small fake tools named by DERUVUDIRA_BINARY; the /sql probes
// against the database front.

#include <signal.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../config/env_guard.hpp"
#include "../http_server/server_fixture.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "http/http_client.hpp"
#include "http/response.hpp"
#include "known_program.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::db {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Checks the way from a schema tool's start to the message a failed run gives. The first tests
// cover the text functions that read a position, choose the line to report and drop secrets. The
// runner is then driven through sync, which points DERUVUDIRA_BINARY at a FakeTool script, runs it
// in a Project folder and collects the retry pauses in Recorded without waiting. The script logs
// each start, so the tests can count version probes and runs. The last tests send SQL to the
// database front and to a local server that answers with a fixed status.
TEST(ParseLineColumn, AcceptsOnlyTwoPositiveShortNumbers) {
  EXPECT_EQ(parse_line_column("12:5"), (SourcePosition{12, 5}));
  EXPECT_EQ(parse_line_column("999999:1"), (SourcePosition{999999, 1}));
  // Both numbers start at 1 and have at most six digits: 999999 passes and 1234567 does not. The
  // whole text must match, so a third number, a missing half or a leading blank is refused as
  // well.
  for (std::string_view bad : {"0:5", "12:0", "1234567:1", "12:5:1", ":5", "12:", "1a:5", "12:b", "12", "", " 1:2"}) {
    EXPECT_FALSE(parse_line_column(bad)) << bad;
  }
}

TEST(FailureSummary, PicksTheComplaintAndItsLocation) {
  struct Case {
    std::string_view name, out, err, want;
  };
  // In the first row the text after "Parse error" is cut and the position from the arrow line is
  // added, giving "at 3:14". A message that already holds a position gets no second one, and of
  // two arrow lines the first counts. Source excerpts such as "12 | x" are never the complaint.
  // With no usable line a fixed text is used, which can still take a position.
  const Case cases[] = {
      {"parser output", "",
       "error: database/schema/x.surql: Parse error: Unexpected token `;`, expected a kind\n --> [3:14]\n  |\n3 | "
       "DEFINE FIELD x ON a TYPE ;\n  |              ^ \n",
       "error: database/schema/x.surql: Parse error at 3:14"},
      {"crlf lines and stdout after stderr", "applied a\r\n", "   \r\nthe table exists\r\n", "the table exists"},
      {"already positioned", "", "failed at 2:7.\n--> [3:14]\n", "failed at 2:7."},
      {"first location wins", "", "boom\n--> [3:14]\n--> [9:9]\n", "boom at 3:14"},
      {"nothing usable", "", "  |\n12 | x\n  | ^^\n", "inspect the target before continuing"},
      {"location only", "", "--> [3:14]\n", "inspect the target before continuing at 3:14"},
      {"secret lines never chosen", "", "signin with PassWord hunter2\nbad TOKEN abc\nreal cause\n", "real cause"},
      {"database parse wording", "", "There was a problem with the database: Parse failed here\n",
       "There was a problem with the database: Parse"},
      {"bad location is an ordinary line", "", "--> [0:1] odd\n", "--> [0:1] odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard error is preferred to standard output, and blank lines and carriage returns are
    // dropped. Lines that mention a password or token are passed over whatever their case. "[0:1]"
    // is not a valid position, so that arrow line is treated as plain text.
    EXPECT_EQ(deruvudira_failure_summary(c.out, c.err), c.want);
  }
}

TEST(FailureSummary, LogExcerptsDropSecretLines) {
  // A secret line is replaced as a whole, since its value may stand anywhere in it, and the marker
  // keeps the number of lines.
  EXPECT_EQ(redacted_excerpt("one\nSURREALDB_PASSWORD=x\nthree token y\nfour", 100),
            "one\n[redacted]\n[redacted]\nfour");
  // The limit counts characters and not bytes: each of the three letters takes two bytes, and a
  // limit of 2 keeps two letters, or four bytes. A cut by bytes could split a letter and leave
  // invalid UTF-8.
  EXPECT_EQ(redacted_excerpt("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
}

// A fake tool: a shell script that counts its starts and then does `body`.
struct FakeTool {
  test::TempDir dir;
  // Both paths are built from dir, so dir has to be declared before them.
  stdfs::path script = dir.path() / "deruvudira";
  stdfs::path starts = dir.path() / "starts";
  // A call with --version logs "v" and exits before the body; any other start logs "run" first, so
  // the body can read its own start in the log. The stream is a temporary that closes at the end
  // of its statement, because a script still open for writing may be refused when it is executed.
  explicit FakeTool(std::string_view body, std::string_view version = "deruvudira 1.0.0-beta.1") {
    std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" << version << "'; echo v >> '"
                          << starts.string() << "'; exit 0; fi\necho run >> '" << starts.string() << "'\n"
                          << body << "\n";
    ::chmod(script.c_str(), 0755);
  }
  // When nothing was started the file does not exist and the list is empty, which is what the
  // refusal test relies on.
  [[nodiscard]] std::vector<std::string> start_log() const {
    std::ifstream in(starts);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

// The smallest folder the runner accepts. Without database/deruvudira.toml it answers that the
// module has no project.
struct Project {
  test::TempDir dir;
  Project() {
    stdfs::create_directories(dir.path() / "database");
    std::ofstream(dir.path() / "database/deruvudira.toml") << "[project]\n";
  }
};

// The client has no HTTP client behind it and is used only for the options it hands to the tool.
// It throws on failure because ASSERT macros work only in functions that return void. Passing
// nullopt gives a client without system credentials.
DbClient fake_client(std::optional<DbCredentials> credentials = DbCredentials{"root", "s3cret"}) {
  auto c = make_client("http://127.0.0.1:9", "acme", "main", "acme", "/srv/acme", std::move(credentials), nullptr, "");
  if (!c) throw std::runtime_error(c.error().text());
  return *c;
}

struct Recorded {
  std::vector<std::chrono::milliseconds> pauses;
  // The pause function keeps a pointer to this object, so a Recorded must outlive the run that
  // uses its limits. The pauses add up over several runs with the same object, which is why tests
  // that compare them exactly take a new one for each tool.
  DeruvudiraRunLimits limits() {
    DeruvudiraRunLimits l;
    l.pause = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      pauses.push_back(d);
      co_return;
    };
    return l;
  }
};

std::expected<DeruvudiraOutput, error::LibError> sync(const FakeTool& tool, const Project& project, Recorded& rec,
                                                      const stdfs::path& repo = "/srv/acme",
                                                      std::optional<std::chrono::milliseconds> timeout = {}) {
  // The guard stays alive until test::run has driven the coroutine to its end, so the variable is
  // set for the whole run, the version probe included.
  test::EnvGuard env;
  env.set("DERUVUDIRA_BINARY", tool.script.string());
  auto limits = rec.limits();
  if (timeout) limits.run_timeout = *timeout;
  return test::run(run_deruvudira_sync(fake_client(), repo, project.dir.path(), {"sync", "--dry-run"}, limits));
}

TEST(DeruvudiraRun, PassesConnectionOptionsAndOnlyTheNeededEnvironment) {
  // The script writes its working directory, arguments and environment beside itself, found
  // through $0, because it is started in the project folder.
  FakeTool tool(
      "pwd > \"$(dirname \"$0\")/cwd\"; printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"; env > "
      "\"$(dirname \"$0\")/env\"; echo out; echo err >&2");
  Project project;
  Recorded rec;
  test::EnvGuard secrets;
  // These are set in this process, so a child that simply inherited the environment would show
  // them.
  secrets.set("SURREAL_PASS", "service-secret");
  secrets.set("KAVRO_OAUTH_CLIENT_SECRET", "kvleak-another-qwzmtrpx");
  auto r = sync(tool, project, rec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  const auto read = [&](const char* name) {
    std::ifstream in(tool.dir.path() / name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The caller's arguments come first and the connection options follow. The password is not among
  // them, since other users of the machine can often read a command line; it goes through the
  // environment as SURREALDB_PASSWORD.
  EXPECT_EQ(read("args"),
            "sync\n--dry-run\n--auth-level\nroot\n--host\nhttp://127.0.0.1:9\n--ns\nacme\n--db\nmain\n--user\nroot\n"
            "--var\nMODULE_ROOT=/srv/acme\n");
  // The temporary folder may be reached through a symlink, so the path is resolved before it is
  // compared with the tool's own answer.
  EXPECT_EQ(read("cwd"), stdfs::canonical(project.dir.path()).string() + "\n");
  const auto env = read("env");
  EXPECT_NE(env.find("SURREALDB_PASSWORD=s3cret\n"), std::string::npos);
  EXPECT_NE(env.find("NO_PROXY=127.0.0.1,localhost\n"), std::string::npos);
  EXPECT_NE(env.find("no_proxy=127.0.0.1,localhost\n"), std::string::npos);
  // The search is for the secret's value and not its variable name, so it would also be found
  // under another name.
  EXPECT_EQ(env.find("service-secret"), std::string::npos);
  EXPECT_EQ(env.find("kvleak-another-qwzmtrpx"), std::string::npos);
  EXPECT_TRUE(rec.pauses.empty());
}

TEST(DeruvudiraRun, ChecksTheVersionOncePerBinary) {
  Project project;
  Recorded rec;
  FakeTool good("exit 0");
  ASSERT_TRUE(sync(good, project, rec));
  ASSERT_TRUE(sync(good, project, rec));
  // One probe serves both runs, as a binary that passed is remembered.
  EXPECT_EQ(good.start_log(), (std::vector<std::string>{"v", "run", "run"}));

  // The output must be exactly the tool's name and the number: a leading "v", other capitals or a
  // word after it each fail, although the error message itself writes the version with a "v".
  for (std::string_view wrong :
       {"deruvudira v1.0.0-beta.1", "DeruvudIra 1.0.0-beta.1", "deruvudira 1.0.0-beta.1 extra"}) {
    SCOPED_TRACE(wrong);
    FakeTool tool("exit 0", wrong);
    auto r = sync(tool, project, rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "database: module schema requires DeruvudIra v1.0.0-beta.1");
    // A failed check is not remembered: the next call probes again.
    EXPECT_FALSE(sync(tool, project, rec));
    EXPECT_EQ(tool.start_log(), (std::vector<std::string>{"v", "v"}));
  }
  test::EnvGuard env;
  env.set("DERUVUDIRA_BINARY", (project.dir.path() / "missing-tool").string());
  // A tool that cannot be started gets its own message, which tells the user what to install or
  // set, unlike a tool of the wrong version.
  auto missing = test::run(run_deruvudira_sync(fake_client(), "/srv/acme", project.dir.path(), {"sync"}, rec.limits()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "database: DeruvudIra is required; install v1.0.0-beta.1 or set DERUVUDIRA_BINARY");
  // The synchronous check shares the list of verified binaries.
  FakeTool direct("exit 0");
  EXPECT_EQ(check_deruvudira_version(direct.script.string()), VersionCheck::kVerified);
  EXPECT_EQ(check_deruvudira_version(direct.script.string()), VersionCheck::kVerified);
  EXPECT_EQ(direct.start_log(), (std::vector<std::string>{"v"}));
  EXPECT_EQ(check_deruvudira_version((project.dir.path() / "nothing").string()), VersionCheck::kNotRunnable);
  // The pinned version is a setting.
  env.set("KAVRO_DERUVUDIRA_VERSION", " v2.0.0\n");
  // The setting " v2.0.0\n" matches "2.0.0", so the white space and the leading "v" are taken off
  // before the comparison. This script has a path of its own and is therefore probed afresh.
  FakeTool other("exit 0", "deruvudira 2.0.0");
  EXPECT_TRUE(sync(other, project, rec));
}

TEST(DeruvudiraRun, ARelativeBinaryIsTheSameFileForTheCheckAndTheRun) {
  Project project;
  Recorded rec;
  FakeTool tool("echo relative");
  // Relative to this process's working directory (the tool's parent
  // folder), where it names the tool, and not to the project folder the
  // tool runs in, where it names nothing.
  struct WorkingDirectory {
    // The old directory is read before the constructor body changes it. The object is declared
    // after tool, so it goes first and the working directory is restored before the tool's folder
    // is removed.
    stdfs::path old = stdfs::current_path();
    explicit WorkingDirectory(const stdfs::path& to) { stdfs::current_path(to); }
    ~WorkingDirectory() { stdfs::current_path(old); }
  } cwd(tool.dir.path().parent_path());
  const auto relative = tool.dir.path().filename() / "deruvudira";
  // Confirms the setup: the path does name the tool from here, so a failure below comes from the
  // runner.
  ASSERT_TRUE(stdfs::exists(relative));
  test::EnvGuard env;
  env.set("DERUVUDIRA_BINARY", relative.string());
  auto r = test::run(run_deruvudira_sync(fake_client(), "/srv/acme", project.dir.path(), {"sync"}, rec.limits()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "relative\n");
}

TEST(DeruvudiraRun, WithoutTheVariableTheToolComesFromPath) {
  Project project;
  Recorded rec;
  FakeTool tool("echo from-path");
  test::EnvGuard env;
  env.unset("DERUVUDIRA_BINARY");
  const char* old_path = std::getenv("PATH");
  // The new value is built in full before set is called, since old_path points into the
  // environment that set changes. The old entries stay behind the tool's folder so that the
  // system's commands are still found.
  env.set("PATH", tool.dir.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  auto r = test::run(run_deruvudira_sync(fake_client(), "/srv/acme", project.dir.path(), {"sync"}, rec.limits()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "from-path\n");
}

TEST(DeruvudiraRun, RetriesTransientFailuresFiveTimes) {
  Project project;
  Recorded rec;
  FakeTool busy("echo 'Resource busy' >&2; exit 1");
  auto r = sync(busy, project, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database: DeruvudIra apply failed: Resource busy");
  EXPECT_EQ(busy.start_log().size(), 7u);  // the version probe and six runs
  // Five pauses lie between six runs, 10.5 seconds in all, none of which the test waits for.
  EXPECT_EQ(rec.pauses, (std::vector<std::chrono::milliseconds>{250ms, 750ms, 1500ms, 3000ms, 5000ms}));

  Recorded rec2;
  // A transaction conflict is not on the list of transient failures: one probe, one run and no
  // pause.
  FakeTool conflict("echo 'Transaction conflict: write' >&2; exit 1");
  EXPECT_FALSE(sync(conflict, project, rec2));
  EXPECT_EQ(conflict.start_log().size(), 2u);
  EXPECT_TRUE(rec2.pauses.empty());

  // A transient failure that clears up: the run's output is returned.
  Recorded rec3;
  // The log has two lines, "v" and "run", when the body first looks, so it fails. On the second
  // run it has three and the tool succeeds, hence a single pause of 250 ms.
  FakeTool flaky(
      "if [ $(wc -l < \"$(dirname \"$0\")/starts\") -lt 3 ]; then echo 'by_ns_key already contains' >&2; "
      "exit 1; fi; echo done");
  auto ok = sync(flaky, project, rec3);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->out, "done\n");
  EXPECT_EQ(rec3.pauses, (std::vector<std::chrono::milliseconds>{250ms}));
}

TEST(DeruvudiraRun, RerunsOnceAfterAnAuthenticationRefusal) {
  Project project;
  Recorded rec;
  FakeTool refused("echo 'error: HTTP status client error (401 Unauthorized) for url (x)' >&2; exit 1");
  auto r = sync(refused, project, rec);
  ASSERT_FALSE(r);
  // The probe and two runs: a 401 is tried once more after 250 ms and then given up, unlike a busy
  // resource.
  EXPECT_EQ(refused.start_log().size(), 3u);
  EXPECT_EQ(rec.pauses, (std::vector<std::chrono::milliseconds>{250ms}));

  Recorded rec2;
  // The same 401 under "signin failed" is final, so there is one run and no pause.
  FakeTool signin("echo 'error: signin failed: HTTP status client error (401 Unauthorized)' >&2; exit 1");
  EXPECT_FALSE(sync(signin, project, rec2));
  EXPECT_EQ(signin.start_log().size(), 2u);
  EXPECT_TRUE(rec2.pauses.empty());
}

TEST(DeruvudiraRun, SummarisesAParseError) {
  Project project;
  Recorded rec;
  // The shell's printf turns each \\n of this literal into a line break, so the runner sees
  // several lines and has to join the complaint with the position below it.
  FakeTool parse(
      "printf 'error: schema.surql: Parse error: Unexpected token, expected a kind\\n --> [3:14]\\n  |\\n3 | DEFINE "
      "FIELD x ON a TYPE ;\\n  |              ^\\n' >&2; exit 1");
  auto r = sync(parse, project, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database: DeruvudIra apply failed: error: schema.surql: Parse error at 3:14");
}

TEST(DeruvudiraRun, KillsARunThatOutlastsItsBound) {
  Project project;
  Recorded rec;
  // The tool starts a child, writes down its process number and start, and waits for it. Killing
  // the tool alone would leave the child running, which is what the end of this test looks for.
  FakeTool slow("sleep 600 & echo $! " + test::shell_start_of("$!") + " > \"$(dirname \"$0\")/pid\"; wait");
  // The tool must have started its child before the bound ends the run; a
  // loaded machine may not get that far in 300 ms, so the bound grows until
  // it has.
  std::optional<std::expected<DeruvudiraOutput, error::LibError>> r;
  test::KnownProgram sleeper;
  // The log runs on over the attempts, so the count is taken before each one to judge the last
  // attempt by itself.
  std::size_t starts_before = 0;
  for (const auto bound : {300ms, 3000ms, 30000ms}) {
    starts_before = slow.start_log().size();
    r.emplace(sync(slow, project, rec, "/srv/acme", bound));
    sleeper = test::program_on_file(slow.dir.path() / "pid", "the tool's sleep");
    if (sleeper.pid > 0) break;
  }
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), "database: DeruvudIra timed out; inspect the staged target before continuing");
  ASSERT_GT(sleeper.pid, 0);
  // The whole process group went, the tool's own children included (a
  // killed orphan may linger as a zombie where nothing reaps it). Known by
  // its start: its number may be another process's by now.
  for (int i = 0; i < 6000 && test::alive(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(test::alive(sleeper));
  EXPECT_EQ(slow.start_log().size() - starts_before, 2u);
}

TEST(DeruvudiraRun, RefusesBeforeStartingAnything) {
  Project project;
  Recorded rec;
  FakeTool tool("exit 0");
  // The repository path becomes the value of MODULE_ROOT on the command line. A path with a single
  // quote, a double quote or a backslash is refused and not escaped.
  auto quote = sync(tool, project, rec, "/srv/it's");
  ASSERT_FALSE(quote);
  EXPECT_EQ(quote.error().text(), "database: module repo cannot be rendered safely");
  EXPECT_FALSE(sync(tool, project, rec, "/srv/back\\slash"));
  EXPECT_FALSE(sync(tool, project, rec, "/srv/double\"quote"));
  auto bad_utf8 = sync(tool, project, rec, "/srv/\xff");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().text(), "database: module repo is not UTF-8");
  // The log has not even a "v", so these refusals come before the version probe.
  EXPECT_TRUE(tool.start_log().empty());

  test::TempDir no_project;
  auto none = test::run(run_deruvudira_sync(fake_client(), "/srv/acme", no_project.path(), {"sync"}, rec.limits()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "database: module has no DeruvudIra project");
  // A client without credentials is refused although the project is valid. No limits are passed,
  // as no run is reached.
  auto bearer = test::run(run_deruvudira_sync(fake_client(std::nullopt), "/srv/acme", project.dir.path(), {"sync"}));
  ASSERT_FALSE(bearer);
  EXPECT_EQ(bearer.error().text(), "database: schema apply requires the selected system authority");
}

TEST(SchemaSql, ChecksEveryStatement) {
  const auto client = test::connect_test_client(test::fresh_database(), "/srv/acme");
  auto ok = test::run(run_schema_sql_checked(client, "DEFINE TABLE t SCHEMALESS; RETURN 1;"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_NE(ok->find("\"status\":\"OK\""), std::string::npos) << *ok;
  // The first statement succeeds and both later errors are reported, each on its own line, so a
  // failure does not hide the ones after it.
  auto failed = test::run(run_schema_sql_checked(client, "RETURN 1; THROW 'boom'; THROW 'again';"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("database: SurrealDB statement error(s):\n")) << failed.error().text();
  EXPECT_NE(failed.error().text().find("boom\n"), std::string::npos) << failed.error().text();
  EXPECT_NE(failed.error().text().find("again"), std::string::npos);
  // Text that does not parse is refused as a whole with an HTTP status, so there are no statement
  // results to report.
  auto parse = test::run(run_schema_probe_sql(client, "SELEC nothing"));
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().text(), "database: SurrealDB /sql returned HTTP 400 Bad Request");
  auto bearer = client;
  bearer.credentials.reset();
  auto refused = test::run(run_schema_probe_sql(bearer, "RETURN 1;"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "database: schema probe requires the selected system authority");
}

TEST(SchemaSql, NamesEveryRegisteredStatusOfAFailedProbe) {
  struct Case {
    int status;
    std::string_view want;
  };
  // 599 has no registered name and gets a fixed text, so the message keeps its shape for any
  // number.
  const Case cases[] = {
      {507, "database: SurrealDB /sql returned HTTP 507 Insufficient Storage"},
      {418, "database: SurrealDB /sql returned HTTP 418 I'm a teapot"},
      {503, "database: SurrealDB /sql returned HTTP 503 Service Unavailable"},
      {599, "database: SurrealDB /sql returned HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The status is copied into the handler, which answers each request with it. The body "no"
    // does not appear in the expected messages.
    http::test::ServerFixture server([status = c.status](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::text(status, "no");
    });
    // These requests really go out, so this client needs the shared HTTP client and the port that
    // the server was given.
    auto client = make_client("http://127.0.0.1:" + std::to_string(server.port()), "acme", "main", "acme", "/srv/acme",
                              DbCredentials{"root", "s3cret"}, http::shared_http_client(), "");
    ASSERT_TRUE(client) << client.error().text();
    auto probe = test::run(run_schema_probe_sql(*client, "RETURN 1;"));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().text(), c.want);
  }
}

}  // namespace
}  // namespace kavro::db
