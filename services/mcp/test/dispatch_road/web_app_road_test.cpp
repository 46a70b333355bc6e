// The Web App tools reached through use_tool from a module's own
// declarations, against the admission tests' module tree: kid's Web App,
// with an installed pack carrying screens, built with the real toolchain in
// real bubblewrap and activated; the refusals that leave the served
// generation alone; and the package list, shown, refused and changed (the
// change resolved by a stand-in launcher: tests never reach the registry).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit_call_world.hpp"
#include "codec/base64.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "file_helpers.hpp"
#include "module_web_app/toolchain.hpp"
#include "pack/install_record.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"
#include "toolchain_fixture.hpp"

namespace kavro::tool_kit {
namespace {

namespace stdfs = std::filesystem;
using njson = nlohmann::json;
using test::admission_world;
using test::shown;
using namespace std::chrono_literals;

// The schema takes any object, so a stray field such as x gets past the declaration and is refused
// by the built-in handler's own argument check, whose text the tests compare.
constexpr std::string_view kAnySchema = R"({"type":"object"})";

// Runs use_tool to its end on the calling thread, with the module fixed to "kid". The args are the
// called tool's own arguments, so a module member inside them is a second mention of kid, which
// the tools accept. A refusal comes back as the result's error and is not thrown.
audit::ToolResult web_app_call(const ServiceContext& context, std::string tool, njson args) {
  UseToolArgs call{std::move(tool), "kid", std::move(args)};
  return test::run(dispatch::run_use_tool(std::move(call), context));
}

// The tool name and the handler are separate on purpose: callers use build_site or site_packages,
// while the refusals speak of build_web_app and web_app_packages. An expected text must therefore
// use the built-in's name and not the declared one.
void declare_web_app_tool(std::string_view name, std::string_view handler) {
  test::put_on_disk(admission_world().kid, fmt::format("system/tools/{}.md", name),
                    fmt::format("---\nsummary: {}\nhandler: {}\nconsent: ask\ninput_schema: {}\n---\nWeb App tool.\n",
                                name, handler, kAnySchema));
}

stdfs::path kid_web_folder() { return admission_world().folder_of(admission_world().kid); }

// Every file of a fixture folder put into kid's system/web-app.
void put_web_app(const stdfs::path& from) {
  // The copy keeps each file's path below the fixture folder and deletes nothing. Two fixtures can
  // therefore be laid over each other, and a second copy of one fixture puts its own files back
  // without touching the others.
  for (const auto& entry : stdfs::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    test::put_on_disk(admission_world().kid, "system/web-app/" + stdfs::relative(entry.path(), from).string(),
                      test::read_file(entry.path()));
  }
}

// The view's id and label differ from those in the screen source, which registers id "start" with
// title "Old". The build has to put the recorded label, "Sales board", in their place, and the
// first test looks for exactly that in the bundle.
pack::InstallRecord sales_pack() {
  pack::InstallRecord r;
  r.id = "acme.sales";
  r.name = "sales";
  r.declared_prefix = r.bound_prefix = "sal";
  r.version = "1.0.0";
  r.web = pack::Web{
      .screens = "screens",
      .frontend = std::nullopt,
      .packages = {},
      .views = {pack::WebView{
          .id = "board", .label = "Sales board", .is_public = true, .hidden = false, .audience = std::nullopt}}};
  return r;
}

// The tests share kid's folder, the builds folder and the process environment. A test that points
// a variable elsewhere or changes kid's files has to put them back before it ends, because the
// next test starts from what it finds.
class WebAppRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::accept_installed_bwrap();
    dir_ = new test::TempDir();
    // The record has to be written exactly where record() looks, because the environment variable
    // is set from record() here and again whenever a test restores it.
    ASSERT_EQ(test::write_fixture_toolchain_record(dir_->path()), record());
    ::setenv("KAVRO_WEB_APP_TOOLCHAIN", record().c_str(), 1);
    ::setenv("KAVRO_WEB_APP_BUILDS", builds().c_str(), 1);
    ::unsetenv("KAVRO_PUBLIC_WEB_URL");
    ::unsetenv("KAVRO_PUBLIC_ORIGIN");

    // The module tree is shared with other suites, so a declaration that is already there is kept
    // and an empty one is written only when there is none.
    if (!test::on_disk(admission_world().kid, "system/declaration.json")) {
      test::put_on_disk(admission_world().kid, "system/declaration.json", "{}\n");
    }
    declare_web_app_tool("build_site", "builtin_build_web_app");
    declare_web_app_tool("site_packages", "builtin_web_app_packages");
    put_web_app(test::fixture_web_app());
    // The pack fixture lies beside the base fixture and is copied second, into the same
    // system/web-app folder, so the build sees both as one source tree.
    const auto pack_fixture = test::fixture_web_app().parent_path() / "pack-web-app";
    put_web_app(pack_fixture);
    // The record names the pack and its views, and the files below supply the pack folder and the
    // screen to which the record's "screens" entry refers. The build test needs both halves to
    // find the board.
    ASSERT_TRUE(pack::write_install_record(kid_web_folder(), sales_pack()));
    test::put_on_disk(admission_world().kid, "system/packs/sales/pack.json", "{}\n");
    test::put_on_disk(admission_world().kid, "system/packs/sales/screens/index.tsx",
                      "import { registerView } from \"@/views/registry\";\nimport { query } from \"@/pack-data\";\n"
                      "function Board() { return query(\"SELECT * FROM deal\"); }\n"
                      "registerView({ id: \"start\", title: \"Old\", component: Board });\n");
  }
  // Takes the suite's files, rows and variables out of the shared module tree again. The
  // error_code overload keeps a failed removal from throwing, so the remaining steps still run.
  static void TearDownTestSuite() {
    for (const auto* path :
         {"system/web-app", "system/packs", ".kavro/packs", ".kavro/packs.lock", ".kavro/web-app-pin.json",
          "system/tools/build_site.md", "system/tools/site_packages.md"}) {
      std::error_code ignored;
      stdfs::remove_all(kid_web_folder() / path, ignored);
    }
    // Only build_site is ever projected into rows, by the refusal test. The ids are collected
    // first because the bodies are found through them: once the node rows were deleted, the bodies
    // could no longer be matched.
    test::value_in(admission_world().kid,
                   "LET $keys = SELECT VALUE record::id(id) FROM repo_node WHERE dir = 'system/tools/' AND name = "
                   "'build_site'; DELETE repo_node_body WHERE record::id(id) IN $keys; DELETE repo_node WHERE dir = "
                   "'system/tools/' AND name = 'build_site'; RETURN true;");
    ::unsetenv("KAVRO_WEB_APP_TOOLCHAIN");
    ::unsetenv("KAVRO_WEB_APP_BUILDS");
    delete dir_;
    dir_ = nullptr;
  }
  static stdfs::path record() { return dir_->path() / "toolchain" / "web-app-toolchain.json"; }
  static stdfs::path builds() { return dir_->path() / "builds"; }
  // The folder is builds/kid/<incarnation>/<stage>. It holds build.lock, active.json, one folder
  // for each generation, and the .building- workspaces while a build runs.
  static stdfs::path module_build_dir() {
    return builds() / "kid" / admission_world().kid_incarnation / admission_world().stage;
  }
  // Gives an empty string while nothing has been activated, so comparing the value before and
  // after a refusal also works when no build has succeeded yet.
  static std::string active() {
    const auto file = module_build_dir() / "active.json";
    return stdfs::exists(file) ? test::read_file(file) : std::string();
  }
  // Serves two purposes: after a call it shows whether the build cleaned up after itself, and
  // during a call it tells another thread that the build has begun its work. A build folder that
  // does not exist counts as no workspace.
  static bool workspace_left() {
    if (!stdfs::exists(module_build_dir())) return false;
    for (const auto& entry : stdfs::directory_iterator(module_build_dir())) {
      if (entry.path().filename().string().starts_with(".building-")) return true;
    }
    return false;
  }
  // Made in SetUpTestSuite and deleted in TearDownTestSuite, so record() and builds() may be
  // called only between the two.
  static test::TempDir* dir_;
};

test::TempDir* WebAppRoad::dir_ = nullptr;

TEST_F(WebAppRoad, BuildsThePacksScreensAndActivatesAGeneration) {
  test::require_real_toolchain();
  // Each test uses a user of its own, so an account changed in one test, such as the demoted
  // wa_loser, does not alter who may build in another.
  const auto admin = test::root_user_context("wa_admin", true);
  auto built = web_app_call(admin, "build_site", {{"module", "kid"}});
  ASSERT_TRUE(built) << built.error();
  const auto outcome = njson::parse(*built);
  const std::string generation = outcome["generation"];
  // Thirty-two hex digits and four hyphens make 36 characters. The pattern below also fixes lower
  // case, the version digit 4 and the variant digit 8, 9, a or b.
  EXPECT_EQ(generation.size(), 36U);
  EXPECT_TRUE(
      std::regex_match(generation, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << generation;
  EXPECT_EQ(outcome["status"], "activated");
  EXPECT_EQ(outcome["module"], "kid");
  EXPECT_EQ(outcome["stage"], admission_world().stage);
  EXPECT_EQ(outcome["web_app_path"], "/modules/kid/");
  // The suite's setup unsets both public address variables, so the outcome can give the path but
  // no full address.
  EXPECT_TRUE(outcome["web_app_url"].is_null());
  EXPECT_EQ(outcome["message"],
            "Built this module's web-app/ and activated it. Reload /modules/kid/ to see the change.");
  // A SHA-256 digest written in hex is 64 characters long.
  EXPECT_EQ(outcome["source_sha256"].get<std::string>().size(), 64U);
  EXPECT_EQ(outcome["output_sha256"].get<std::string>().size(), 64U);
  // Members in byte order, as the outcome is written.
  EXPECT_TRUE(built->starts_with(R"({"files":)")) << *built;

  EXPECT_NE(active().find(generation), std::string::npos) << active();
  const auto dist = module_build_dir() / generation / "dist";
  const auto index = test::read_file(dist / "index.html");
  std::smatch script;
  // The match begins at __web_app and stops before the closing quote, so it is also the script's
  // path below dist and can be joined to it directly. The generation holds only hex digits and
  // hyphens, which need no escaping in the expression.
  ASSERT_TRUE(std::regex_search(index, script, std::regex("__web_app/" + generation + "/assets/[^\"]+\\.js"))) << index;
  // The pack's page was registered under its declared label, by the rewritten call.
  const auto bundle = test::read_file(dist / script.str());
  EXPECT_NE(bundle.find("Sales board"), std::string::npos);
  EXPECT_EQ(bundle.find("\"start\""), std::string::npos);  // absence-marker: structural (a bundle of fixed sources)
  EXPECT_NE(bundle.find("This pack page has no data path."), std::string::npos);
  // A successful build must not leave its .building- folder beside the finished generation.
  EXPECT_FALSE(workspace_left());
}

TEST_F(WebAppRoad, RefusalsLeaveTheServedGenerationAlone) {
  const auto admin = test::root_user_context("wa_admin2", true);
  // The error names x and not module, although it says there are no fields: module is accepted
  // before the remaining fields are checked.
  EXPECT_EQ(shown(web_app_call(admin, "build_site", {{"module", "kid"}, {"x", 1}})),
            "error: build_web_app: invalid arguments: unknown field `x`, there are no fields");

  // A member is refused before the builds folder is even made (members see
  // declarations once projected).
  test::project_file_row(admission_world().kid, "system/tools/", "build_site",
                         {{"handler", "builtin_build_web_app"}, {"input_schema", std::string(kAnySchema)}},
                         "Web App tool.");
  const auto member = test::root_user_context("wa_member", false);
  // The row ties the root subject to an account in kid under the module's current incarnation. The
  // member thus has an account there, and what is missing is the administrator right.
  test::make_local_user(admission_world().kid, "wa_member_kid", "Member", false,
                        fmt::format(", root_subject = 'user:wa_member', module_incarnation = <uuid>'{}'",
                                    admission_world().kid_incarnation));
  ::setenv("KAVRO_WEB_APP_BUILDS", (dir_->path() / "member-builds").c_str(), 1);
  EXPECT_EQ(shown(web_app_call(member, "build_site", {})),
            "error: build_web_app: administrator_required: your current admitted account must administer this exact "
            "module");
  EXPECT_FALSE(stdfs::exists(dir_->path() / "member-builds"));
  ::setenv("KAVRO_WEB_APP_BUILDS", builds().c_str(), 1);

  // Another build holds the module's build lock.
  stdfs::create_directories(module_build_dir());
  // Taken after the folder is made and before the lock is held, so it is the state the refused
  // build has to leave as it was. It may be empty if no build ran earlier.
  const auto before = active();
  // An flock belongs to the open file description, so a build in this same process that opens the
  // file again still finds it locked. O_CLOEXEC keeps started programs from inheriting the
  // descriptor and holding the lock after the close below.
  const int held = ::open((module_build_dir() / "build.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(shown(web_app_call(admin, "build_site", {})),
            "error: build_web_app: busy: a build for this module is already running; no second build was started");
  ::close(held);
  EXPECT_EQ(active(), before);

  ::unsetenv("KAVRO_WEB_APP_TOOLCHAIN");
  // The refusal promises that the earlier Web App remains served, and it is given without starting
  // a workspace, as the last check of this test shows. The variable is set again at once because
  // later tests build with it.
  EXPECT_EQ(shown(web_app_call(admin, "build_site", {})),
            "error: build_web_app: toolchain_unavailable: this host's launcher supplied no Web App toolchain path. "
            "This is a host prerequisite, not this module's source; the previously activated Web App at "
            "/modules/kid/ remains served. Recovery: correct the recorded prerequisite, then restart the local "
            "stack so it can prepare the toolchain at startup.");
  ::setenv("KAVRO_WEB_APP_TOOLCHAIN", record().c_str(), 1);
  EXPECT_FALSE(workspace_left());
}

// The right is checked again after the build's work has begun. The refusal test shows that a
// caller without the right is turned away before a builds folder exists, so a refusal after a
// workspace has appeared must come from a later check.
TEST_F(WebAppRoad, ACallerWhoLosesTheRightMidBuildActivatesNothing) {
  test::require_real_toolchain();
  const auto admin = test::root_user_context("wa_loser", true);
  // The first call makes the caller's account in kid.
  ASSERT_TRUE(web_app_call(admin, "site_packages", {}));
  const auto before = active();
  std::atomic<bool> demoted = false;
  std::thread demote([&] {
    // Polls for at most 3000 times 5 ms, about 15 seconds, and then demotes in any case, so a
    // build that never makes a workspace cannot hang the test.
    for (int i = 0; i < 3000 && !workspace_left(); ++i) std::this_thread::sleep_for(5ms);
    test::value_in(admission_world().kid,
                   "UPDATE user SET is_admin = false WHERE root_subject = 'user:wa_loser'; RETURN true;");
    demoted = true;
  });
  // The call blocks this thread until the build ends, which is why the demotion runs on a thread
  // of its own.
  auto built = web_app_call(admin, "build_site", {});
  demote.join();
  ASSERT_TRUE(demoted);
  EXPECT_EQ(shown(built),
            "error: build_web_app: administrator_required: your current admitted account must administer this exact "
            "module");
  // Whatever an earlier test activated must still be the active generation, and an empty value
  // must stay empty.
  EXPECT_EQ(active(), before);
  EXPECT_FALSE(workspace_left());
}

TEST_F(WebAppRoad, APackActionHoldingTheLockRefusesTheBuildAfterThirtySeconds) {
  const auto admin = test::root_user_context("wa_admin3", true);
  const auto lock = kid_web_folder() / ".kavro/packs.lock";
  stdfs::create_directories(lock.parent_path());
  // The holder keeps the lock until the test ends it, however long the
  // build takes to reach its wait on a loaded machine.
  const pid_t holder = ::fork();
  // The child makes only a few plain system calls before it becomes flock, and leaves with _exit
  // if that fails, so the test program's exit handlers do not run twice. Its own process group
  // matters at the end: flock starts sleep as a child that inherits the lock, and killing the
  // group ends both.
  if (holder == 0) {
    ::setpgid(0, 0);
    ::execl("/usr/bin/flock", "flock", "-x", lock.c_str(), "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Tests the lock by taking it without waiting and dropping it again on close. A file that cannot
  // be opened counts as free, so the wait below runs out and the assertion reports it.
  const auto lock_is_free = [&lock] {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  // Waits up to 6000 times 10 ms, one minute, for the child to start and take the lock. Calling
  // the build sooner could let it win the lock and succeed.
  for (int i = 0; i < 6000 && lock_is_free(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(lock_is_free());
  const auto before = active();
  const auto started = std::chrono::steady_clock::now();
  const auto refused = shown(web_app_call(admin, "build_site", {}));
  // One second of slack below the thirty-second wait keeps the check from failing on small timing
  // differences. The steady clock is not moved by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
  EXPECT_EQ(refused,
            "error: build_web_app: pack: another pack action is already running in this module. The previous build "
            "stays in place.");
  EXPECT_EQ(active(), before);
  EXPECT_FALSE(workspace_left());
  ::kill(-holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  // waitpid reaps only flock. The sleep process also held the lock and may end a little later, so
  // the test waits until the lock is really free before the next test needs it.
  for (int i = 0; i < 6000 && !lock_is_free(); ++i) std::this_thread::sleep_for(10ms);
}

TEST_F(WebAppRoad, PackagesAreListedRefusedAndChanged) {
  const auto admin = test::root_user_context("wa_pkg", true);
  auto listed = web_app_call(admin, "site_packages", {{"module", "kid"}});
  ASSERT_TRUE(listed) << listed.error();
  // Without add or remove the tool only lists. The comparison is on parsed values, so member order
  // does not matter here.
  EXPECT_EQ(njson::parse(*listed),
            (njson{{"dependencies", njson::object()},
                   {"devDependencies", {{"typescript", "5.9.3"}, {"vite", "7.3.8"}}},
                   {"message",
                    "Add with {add: [\"name\" or \"name@range\"]}, remove with {remove: [\"name\"]}, then run "
                    "build_web_app."}}));

  // The first case has a bad add and a bad remove, and the add error is the one returned, so
  // additions are checked first. The third case shows the error that the same remove gives alone.
  const struct {
    njson args;
    std::string expected;
  } refusals[] = {
      {{{"add", {"git+https://example.com/x.git"}}, {"remove", {"left-pad@1"}}},
       "error: web_app_packages: 'git+https://example.com/x.git' is not an npm package name with an optional "
       "@version; Git, URL, file and tarball sources are not accepted"},
      {{{"add", {"file:../x"}}},
       "error: web_app_packages: 'file:../x' is not an npm package name with an optional "
       "@version; Git, URL, file and tarball sources are not accepted"},
      {{{"remove", {"left-pad@1"}}},
       "error: web_app_packages: 'left-pad@1' is not an npm package name; remove takes names without a version"},
      {{{"nope", true}},
       "error: web_app_packages: invalid arguments: unknown field `nope`, expected `add` or `remove`"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    EXPECT_EQ(shown(web_app_call(admin, "site_packages", r.args)), r.expected);
  }

  // The change, resolved by a stand-in launcher that prints what pnpm would.
  const std::string new_manifest =
      "{\n  \"name\": \"kavro-fixture-web-app\",\n  \"dependencies\": {\n    \"is-number\": \"^7.0.0\"\n  }\n}\n";
  const std::string new_lock = "lockfileVersion: '9.0'\n";
  const auto stand_in = dir_->path() / "stand-in";
  // The tool expects one JSON object on the launcher's output, with the new manifest and lock file
  // each in base64.
  test::write_text(
      stand_in / "output",
      njson{{"package", codec::base64_encode(new_manifest)}, {"lock", codec::base64_encode(new_lock)}}.dump());
  // A version question gets only a version line. In any other call the script first reads its
  // input to the end, so the writer does not meet a closed pipe, and then prints the prepared
  // output.
  test::write_text(stand_in / "bwrap",
                   "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'bubblewrap 9.9.9'; exit 0; fi\ncat > /dev/null\n"
                   "cat '" +
                       (stand_in / "output").native() + "'\n",
                   true);
  // Only the launcher path is replaced, and every other entry stays that of the real toolchain.
  auto toolchain = test::real_toolchain();
  toolchain.bwrap = (stand_in / "bwrap").native();
  test::write_text(stand_in / "toolchain.json", module_web_app::write_build_toolchain(toolchain));
  ::setenv("KAVRO_WEB_APP_TOOLCHAIN", (stand_in / "toolchain.json").c_str(), 1);
  auto changed = web_app_call(admin, "site_packages", {{"add", {"is-number@^7"}}});
  ::setenv("KAVRO_WEB_APP_TOOLCHAIN", record().c_str(), 1);
  ASSERT_TRUE(changed) << changed.error();
  // The added list repeats the request, is-number@^7, while dependencies is read from the new
  // manifest and shows ^7.0.0.
  EXPECT_EQ(njson::parse(*changed),
            (njson{{"status", "updated"},
                   {"added", {"is-number@^7"}},
                   {"removed", njson::array()},
                   {"dependencies", {{"is-number", "^7.0.0"}}},
                   {"files", {"system/web-app/package.json", "system/web-app/pnpm-lock.yaml"}},
                   {"message",
                    "Package list updated. Run build_web_app to build with it; the first build after a change "
                    "downloads the new packages."}}));
  // Both files must be the decoded bytes exactly, not a reformatted copy.
  EXPECT_EQ(test::read_file(kid_web_folder() / "system/web-app/package.json"), new_manifest);
  EXPECT_EQ(test::read_file(kid_web_folder() / "system/web-app/pnpm-lock.yaml"), new_lock);
  // Put the fixture's own files back for the builds.
  put_web_app(test::fixture_web_app());

  // A pinned module shows its pin and refuses any change, even a bad name.
  const std::string commit(40, 'a');
  test::put_on_disk(admission_world().kid, ".kavro/web-app-pin.json",
                    njson{{"web_app_repository", "https://example.com/site.git"}, {"web_app_commit", commit}}.dump());
  EXPECT_EQ(shown(web_app_call(admin, "site_packages", {{"add", {"not a name"}}})),
            fmt::format("error: web_app_packages: this module builds https://example.com/site.git at {}. This engine "
                        "does not push that repository. Fork the interface, then set the pin to that commit, before "
                        "adding or removing packages. Nothing was written.",
                        commit));
  // A pinned module can still be listed, and the listing then carries the pinned commit.
  EXPECT_EQ(njson::parse(*web_app_call(admin, "site_packages", {}))["web_app_commit"], commit);
  // The pin would make later tests in this module tree see the pinned repository in place of kid's
  // own source.
  stdfs::remove(kid_web_folder() / ".kavro/web-app-pin.json");
}

}  // namespace
}  // namespace kavro::tool_kit
