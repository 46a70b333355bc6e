// create_module and delete_module reached through use_tool from the
// template's declarations, on the admission tests' root: a child placed from
// the standard app (its web app built in real bubblewrap from the offline
// store) and deleted again with its exact name and lifetime; the refusals
// that come before anything is staged; the receipt of an id that was never
// this parent's child.

#include <filesystem>
#include <list>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "audit_call_world.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/inline_use_tool.hpp"
#include "file_helpers.hpp"
#include "fs/temp_tree.hpp"
#include "git_command.hpp"
#include "git_http_server.hpp"
#include "pack/pack_git.hpp"
#include "run_awaitable.hpp"
#include "scoped_env.hpp"
#include "source_dir.hpp"
#include "standard_app_source.hpp"
#include "temp_dir.hpp"

namespace kavro::tool_kit {
namespace {

namespace stdfs = std::filesystem;
using njson = nlohmann::json;
using test::admission_world;
using test::git_output;
using test::shown;
using test::value_in;

// Drives the use_tool coroutine to its end on the calling thread's behalf and hands back its
// result, so `context` only has to outlive this one call. `module` names the module the tool is
// called on, which for both tools here is the parent, not the child.
audit::ToolResult use_tool_call(const ServiceContext& context, std::string tool, std::string module, njson args) {
  UseToolArgs call{std::move(tool), std::move(module), std::move(args)};
  return test::run(dispatch::run_use_tool(std::move(call), context));
}

// The staging folders module creation makes in the temporary folder.
std::vector<std::string> staging_folders() {
  std::vector<std::string> out;
  // SetUp points TMPDIR at a folder of the running test, so this listing has to be taken while
  // that override is in force.
  for (const auto& e : stdfs::directory_iterator(fs::temp_base_dir())) {
    const auto name = e.path().filename().string();
    // These prefixes must match the names module creation gives its folders. With any other prefix
    // the list would be empty whatever was left behind, and the emptiness checks in the tests
    // would prove nothing.
    if (name.starts_with("kavro-create-source-") || name.starts_with("kavro-child-web-app-")) out.push_back(name);
  }
  return out;
}

// Two lifetimes meet here: the admission world (registry and module folders) is shared by the
// tests, while the source, the generations, the builds and the temporary folder live under `dir_`
// and are new for each test. What a test places in the shared world has to be taken out again by
// the test or by TearDown.
class ModuleCreationRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& w = admission_world();
    // Both the root and the kid module get the tools, because the deletion refusals also call
    // delete_module on `kid` itself.
    for (const auto* module : {&w.registry, &w.kid}) {
      // An existing declaration is kept and only a missing one is filled with an empty object. The
      // two tool files below are written every time, so the tests run against the template's
      // present text.
      if (!test::on_disk(*module, "system/declaration.json"))
        test::put_on_disk(*module, "system/declaration.json", "{}\n");
      for (const auto* name : {"create_module", "delete_module"}) {
        test::put_on_disk(
            *module, fmt::format("system/tools/{}.md", name),
            test::read_file(test::source_dir() / fmt::format("module-template/system/tools/{}.md", name)));
      }
    }
  }

  void SetUp() override {
    // `source_` has to be filled first: the writes and environment values below take their paths
    // and contents from it.
    source_ = test::make_child_source(dir_.path());
    test::write_file(source_.served_source_file, "{}\n");
    // This file goes into the shared root and not under `dir_`, which is why TearDown has to
    // remove it by hand.
    test::put_on_disk(admission_world().registry, "system/database/kernel-contract.json", source_.kernel_contract);
    env_.emplace_back("KAVRO_CORE_SPA_SOURCE", source_.served_source_file.string());
    env_.emplace_back("KAVRO_SOURCE_REPOSITORY", source_.source_repository.string());
    // The same path the assertions read through generations(), so the folder the code writes and
    // the one the tests inspect cannot drift apart.
    env_.emplace_back("KAVRO_CHILD_GENERATIONS", generations().string());
    env_.emplace_back("DERUVUDIRA_BINARY", std::string(DERUVUDIRA_PROGRAM));
    // A private temporary folder, so the staging folders counted are this test's.
    stdfs::create_directories(dir_.path() / "tmp");
    env_.emplace_back("TMPDIR", (dir_.path() / "tmp").string());
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports a missing file or a failed removal through `ignored` instead
    // of throwing, so cleanup cannot hide the result of the test itself.
    stdfs::remove(admission_world().root_dir / "system/database/kernel-contract.json", ignored);
  }

  // The real toolchain over the offline store, and the core package (the
  // kernel's schema and the fixture web app) in the release source.
  void use_standard_app() {
    // Only tests that really place a child call this. The refusal tests leave it out because their
    // calls are expected to end before a web app is needed.
    test::accept_installed_bwrap();
    test::require_real_toolchain();
    // provide_standard_app is given `source_`, so this must run after SetUp has made it.
    env_.emplace_back("KAVRO_WEB_APP_TOOLCHAIN",
                      test::provide_standard_app(source_, dir_.path() / "toolchain").string());
    // Builds get a folder of their own per test; the deletion test looks here for a subfolder
    // named after the child id.
    env_.emplace_back("KAVRO_WEB_APP_BUILDS", (dir_.path() / "builds").string());
  }

  [[nodiscard]] stdfs::path generations() const { return dir_.path() / "child-generations"; }

  test::TempDir dir_;
  test::ChildSourceWorld source_;
  // A list because emplace_back never moves the elements already in it, so the guards stay where
  // they were built. Declared after `dir_`, it is also destroyed first, so the overrides end
  // before the directory their values point into.
  std::list<test::ScopedEnv> env_;
};

// Takes the result of the last statement and returns its `namespaces` object, which is keyed by
// namespace name. A child's namespace is named by its id, so `contains(child)` tells whether the
// child's data still has a home.
njson namespaces() {
  return test::expect_ok(test::root_sql(test::TestDatabase{}, "INFO FOR ROOT;")).back()["namespaces"];
}

// Follows one child through its whole life: create it, check the reply, registry row, generation,
// files and namespace, fail to delete it with a wrong lifetime, then delete it and check that each
// of those traces is gone.
TEST_F(ModuleCreationRoad, TheStandardAppIsPlacedAndDeletedWithItsExactLifetime) {
  use_standard_app();
  const auto& w = admission_world();
  const auto admin = test::root_user_context("mc_admin", true);
  const auto created = use_tool_call(admin, "create_module", "root", {{"child", "Guestbook"}});
  ASSERT_TRUE(created) << shown(created);
  const auto reply = njson::parse(*created);
  // nlohmann's default object keeps its keys sorted and dump() without arguments adds no
  // whitespace. Text that survives parse and dump unchanged was therefore already compact and in
  // key order.
  EXPECT_EQ(*created, reply.dump()) << "compact, members in byte order";
  EXPECT_EQ(reply["key"], "guestbook");
  EXPECT_EQ(reply["name"], "Guestbook");
  EXPECT_EQ(reply["module"], "root");
  const auto child = reply["child"].get<std::string>();
  // The lifetime is cast to a string in the query because it is passed back as the text of
  // confirm_incarnation below. Backticks quote the id, so it is read as an id whatever characters
  // it holds.
  const auto row = value_in(w.registry, fmt::format("RETURN (SELECT key, enabled, <string>incarnation AS incarnation "
                                                    "FROM ONLY module:`{}`);",
                                                    child));
  EXPECT_EQ(row["enabled"], true);
  const auto incarnation = row["incarnation"].get<std::string>();
  EXPECT_NE(test::read_file(generations() / child / "descriptor.json").find("dist/index.html"), std::string::npos);
  const auto directory = w.root_dir / "system/modules/guestbook";
  EXPECT_TRUE(stdfs::is_regular_file(directory / "system/web-app/package.json"));
  EXPECT_TRUE(namespaces().contains(child));
  // The staging folders must be gone after a success too, not only after a refusal.
  EXPECT_TRUE(staging_folders().empty());

  // A stale lifetime changes nothing.
  const auto stale = use_tool_call(admin, "delete_module", "root",
                                   {{"child", child},
                                    {"confirm_name", "Guestbook"},
                                    {"confirm_incarnation", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}});
  // The name given is right and only the lifetime differs, so this text pins the refusal to the
  // lifetime comparison.
  EXPECT_EQ(shown(stale),
            "error: delete_module: database: confirmation_mismatch: confirm_incarnation must equal the module's "
            "exact current lifetime");
  // Row still enabled and folder still in place: the comparison has to come before the first step
  // of the deletion, including disabling the module.
  EXPECT_EQ(value_in(w.registry, fmt::format("RETURN (SELECT VALUE enabled FROM ONLY module:`{}`);", child)), true);
  EXPECT_TRUE(stdfs::exists(directory));

  // The spaces around the name are deliberate: `" Guestbook "` must still confirm `Guestbook`. A
  // name of spaces alone is refused, as the refusal test shows.
  const auto deleted =
      use_tool_call(admin, "delete_module", "root",
                    {{"child", child}, {"confirm_name", " Guestbook "}, {"confirm_incarnation", incarnation}});
  ASSERT_TRUE(deleted) << shown(deleted);
  const auto receipt = njson::parse(*deleted);
  EXPECT_EQ(receipt["status"], "deleted") << *deleted;
  EXPECT_EQ(receipt["remaining"], njson::array()) << *deleted;
  // What was removed, in the words and paths of the module's files: the
  // client is told nothing of where they lie on the machine.
  EXPECT_EQ(receipt["cleaned"], njson::array({"registry:module:" + child, "repo:system/modules/.kavro-deleted-" + child,
                                              "generation:" + child, "namespace:" + child}))
      << *deleted;
  EXPECT_EQ(receipt["name"], "Guestbook");
  EXPECT_EQ(receipt["key"], "guestbook");
  EXPECT_TRUE(value_in(w.registry, fmt::format("RETURN (SELECT VALUE id FROM ONLY module:`{}`);", child)).is_null());
  EXPECT_FALSE(namespaces().contains(child));
  EXPECT_FALSE(stdfs::exists(directory));
  EXPECT_FALSE(stdfs::exists(generations() / child));
  // The build folder is not among the receipt's entries, so its removal has to be checked on disk.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "builds" / child));
}

// A child made from a repository on a loopback git server: its working copy
// stands on the repository's commit and its git state names the repository.
TEST_F(ModuleCreationRoad, ARepositorySourceIsAcquiredAndItsCommitKept) {
  use_standard_app();
  const auto& w = admission_world();
  test::TempDir served;
  const auto work = served.path() / "work";
  for (const auto& [path, bytes] : source_.package) test::write_file(work / path, bytes);
  stdfs::copy(test::fixture_web_app(), work / "system/web-app", stdfs::copy_options::recursive);
  test::write_file(work / "README.md", "# Shop\n");
  test::write_file(work / "system/tools/apply_schema.md",
                   test::read_file(test::source_dir() / "module-template/system/tools/apply_schema.md"));
  // The order matters: the commit must exist before its hash is read and before the bare clone is
  // taken, since the clone is what the server offers.
  git_output(served.path(), "init -q --initial-branch main work");
  git_output(work, "add -A");
  // The identity is passed on the command line, so the commit works on a machine with no git user
  // configured.
  git_output(work, "-c user.name=Fixture -c user.email=fixture@example.test commit -q -m shop");
  // The output keeps git's trailing newline, which is why the comparison with the reply's commit
  // appends one.
  const auto commit = git_output(work, "rev-parse HEAD");
  git_output(served.path(), "clone -q --bare work shop.git");
  // https on a test host name that resolves to this machine, trusted through
  // the CA pass-through, and admitted by the destination check's allowance.
  constexpr std::string_view kHost = "git.example.test";
  const auto certs = served.path() / "certs";
  stdfs::create_directories(certs);
  module_git::testing::make_test_certificate(certs, {std::string(kHost)});
  const test::ScopedEnv ca("GIT_SSL_CAINFO", (certs / "cert.pem").string());
  const test::ScopedEnv allow_private("KAVRO_OUTBOUND_ALLOW_PRIVATE", std::string("1"));
  const pack::ScopedPackGitNetwork network(
      pack::PackGitNetwork{[&](std::string_view host) -> std::expected<std::vector<std::string>, std::string> {
                             if (host == kHost) return std::vector<std::string>{"127.0.0.1"};
                             return std::unexpected(std::string("unknown test host"));
                           },
                           pack::kPackGitTimeLimit});
  // Declared after `served`, so the server is destroyed before the directory it serves from.
  module_git::testing::GitHttpServer server(
      served.path(), {},
      module_git::testing::GitHttpServer::Tls{certs / "cert.pem", certs / "key.pem", std::string(kHost)});
  const auto url = server.url("shop.git");

  const auto admin = test::root_user_context("mc_repository", true);
  const auto created = use_tool_call(admin, "create_module", "root", {{"child", "Shop"}, {"repository", url}});
  ASSERT_TRUE(created) << shown(created);
  const auto reply = njson::parse(*created);
  EXPECT_EQ(reply["key"], "shop");
  EXPECT_EQ(reply["repository"], url) << *created;
  // No branch was passed in the call; `main` comes from the repository, whose initial branch was
  // set by the init above.
  EXPECT_EQ(reply["branch"], "main") << *created;
  EXPECT_EQ(reply["commit"].get<std::string>() + "\n", commit) << *created;
  const auto child = reply["child"].get<std::string>();
  // The README exists only in the served repository's commit, so finding it shows that the child
  // was made from that repository.
  EXPECT_EQ(test::read_file(w.root_dir / "system/modules/shop/README.md"), "# Shop\n");
  EXPECT_EQ(value_in(w.registry, fmt::format("RETURN (SELECT VALUE repository FROM ONLY module:`{}`);", child)), url);
  EXPECT_TRUE(staging_folders().empty());

  const auto incarnation =
      value_in(w.registry, fmt::format("RETURN <string>(SELECT VALUE incarnation FROM ONLY module:`{}`);", child));
  const auto deleted =
      use_tool_call(admin, "delete_module", "root",
                    {{"child", child}, {"confirm_name", "Shop"}, {"confirm_incarnation", incarnation}});
  ASSERT_TRUE(deleted) << shown(deleted);
  EXPECT_EQ(njson::parse(*deleted)["status"], "deleted") << *deleted;
}

// Two creations of one name under one parent at once: one places the child,
// the other is refused, and neither removes what the other made.
TEST_F(ModuleCreationRoad, TwoCreationsOfOneNameAtOnce) {
  use_standard_app();
  const auto& w = admission_world();
  const auto admin = test::root_user_context("mc_twice", true);
  auto both = [&]() -> boost::asio::awaitable<std::pair<audit::ToolResult, audit::ToolResult>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // An Asio awaitable does not start until it is awaited, so neither creation has run when the
    // second one is made.
    auto one = dispatch::run_use_tool(UseToolArgs{"create_module", "root", {{"child", "Twice"}}}, admin);
    auto two = dispatch::run_use_tool(UseToolArgs{"create_module", "root", {{"child", "Twice"}}}, admin);
    // `&&` runs both together and resumes when both are done. A refusal is an error value and not
    // an exception, so the losing call does not cancel the other.
    auto [a, b] = co_await (std::move(one) && std::move(two));
    co_return std::pair{std::move(a), std::move(b)};
  };
  auto [a, b] = test::run(both());
  // Exactly one may succeed, but which one is left open. It has to be an ASSERT: `*placed` below
  // is valid only when one of the two holds a value.
  ASSERT_NE(a.has_value(), b.has_value()) << shown(a) << "\n" << shown(b);
  const auto& placed = a ? a : b;
  const auto& refused = a ? b : a;
  EXPECT_EQ(shown(refused),
            "error: create_module: database: a module with key `twice` already exists. Choose a new name. The "
            "standard app was not installed.");
  const auto child = njson::parse(*placed)["child"].get<std::string>();
  // Without ONLY the query gives an array, so equality with a one-element array shows both that
  // the winner's row is there and that the loser left no second row with the key.
  EXPECT_EQ(value_in(w.registry, "RETURN (SELECT VALUE record::id(id) FROM module WHERE key = 'twice');"),
            njson::array({child}));
  EXPECT_EQ(value_in(w.registry, fmt::format("RETURN (SELECT VALUE enabled FROM ONLY module:`{}`);", child)), true);
  // The loser's cleanup must not have taken the winner's folder, which both calls would place at
  // the same path.
  EXPECT_TRUE(stdfs::is_regular_file(w.root_dir / "system/modules/twice/system/declaration.json"));

  const auto incarnation =
      value_in(w.registry, fmt::format("RETURN <string>(SELECT VALUE incarnation FROM ONLY module:`{}`);", child));
  const auto deleted =
      use_tool_call(admin, "delete_module", "root",
                    {{"child", child}, {"confirm_name", "Twice"}, {"confirm_incarnation", incarnation}});
  ASSERT_TRUE(deleted) << shown(deleted);
}

// Each refusal comes before anything is staged or written.
TEST_F(ModuleCreationRoad, RefusalsBeforeAnythingIsStaged) {
  const auto& w = admission_world();
  const auto admin = test::root_user_context("mc_refusals", true);
  const auto member = test::root_user_context("mc_member", false);
  // The row count and the namespaces are taken before the first call and compared after the last
  // one, so a trace left by any refusal in between is noticed.
  const auto before = value_in(w.registry, "RETURN count(SELECT id FROM module);");
  const auto namespaces_before = namespaces();

  // The member's calls go to the built-in directly, with the parent module given inside the
  // arguments, instead of through use_tool.
  EXPECT_EQ(shown(test::run_builtin(member, "create_module", {{"module", "root"}, {"child", "Notes"}})),
            "error: create_module: administrator_required: your admitted account must administer the parent module");
  // The lifetime `x` is wrong as well, yet the expected text is about administration, so that
  // check must come before the lifetime is compared.
  EXPECT_EQ(shown(test::run_builtin(
                member, "delete_module",
                {{"module", "root"}, {"child", "kid"}, {"confirm_name", "Kid"}, {"confirm_incarnation", "x"}})),
            "error: delete_module: database: administrator_required: your admitted account must administer the "
            "parent module");

  const std::string not_installed = " The standard app was not installed.";
  // Expected texts are matched as prefixes. Rows that stop at `error: create_module: ` require
  // only that the tool refuses, and leave the wording of the reason free.
  const struct {
    njson args;
    std::string expected;  // the error text starts with it
  } creations[] = {
      {{{"child", "!!!"}}, "error: create_module: child must be a valid human module name"},
      {{{"child", "Notes"}, {"official", "core"}, {"repository", "https://git.example.test/m.git"}},
       "error: create_module: pass official or repository, not both. Official uses this module's catalog."},
      {{{"child", "Notes"}, {"official", "core.x"}}, "error: create_module: official is not a catalog id"},
      {{{"child", "Notes"}, {"repository", "file:///srv/modules/m.git"}}, "error: create_module: "},
      {{{"child", "Notes"}, {"repository", "/srv/modules/m"}}, "error: create_module: "},
      {{{"child", "Notes"}, {"repository", "https://git.example.test/m.git"}, {"branch", "-x"}},
       "error: create_module: "},
      {{{"child", "Notes"}, {"repository", "https://git.example.test/m.git"}, {"directory", "../x"}},
       "error: create_module: "},
      {{{"child", "Notes"}, {"repository", "https://git.example.test/m.git"}, {"connection", "tolvarn"}},
       "error: create_module: built-in access is restricted to official Core and Root repositories"},
  };
  for (const auto& c : creations) {
    SCOPED_TRACE(c.args.dump());
    const auto got = shown(use_tool_call(admin, "create_module", "root", c.args));
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    // Checked after each row, so a folder left behind is reported with the arguments that caused
    // it.
    EXPECT_TRUE(staging_folders().empty());
  }
  // The gate's own texts name the field, never the address.
  const auto file_url = shown(
      use_tool_call(admin, "create_module", "root", {{"child", "Notes"}, {"repository", "file:///srv/modules/m.git"}}));
  EXPECT_EQ(file_url.find("/srv/modules"), std::string::npos) << file_url;

  // Unlike the creations, these texts must match in full. Most rows carry the lifetime `x`, so
  // their refusals must come before the lifetime comparison. The last row gives the kid's true
  // name and lifetime, which leaves its own child as the reason to refuse.
  const struct {
    std::string module;
    njson args;
    std::string expected;
  } deletions[] = {
      {"root",
       {{"child", "Kid"}, {"confirm_name", "Kid"}, {"confirm_incarnation", "x"}},
       "error: delete_module: child must be an exact module ID"},
      {"root",
       {{"child", "kid"}, {"confirm_name", " "}, {"confirm_incarnation", "x"}},
       "error: delete_module: database: confirmation_required: pass confirm_name and confirm_incarnation matching "
       "the exact target lifetime"},
      {"root",
       {{"child", "root"}, {"confirm_name", "Root"}, {"confirm_incarnation", "x"}},
       "error: delete_module: database: root_protected: the Root module cannot be deleted"},
      {"kid",
       {{"child", "kid"}, {"confirm_name", "Kid"}, {"confirm_incarnation", "x"}},
       "error: delete_module: database: invalid_target: a module cannot delete itself through this operation"},
      {"root",
       {{"child", "kid"}, {"confirm_name", "Kid"}, {"confirm_incarnation", w.kid_incarnation}},
       "error: delete_module: database: has_children: refuse deletion while any child module exists under this "
       "target (including disabled children)"},
  };
  for (const auto& d : deletions) {
    SCOPED_TRACE(d.args.dump());
    EXPECT_EQ(shown(use_tool_call(admin, "delete_module", d.module, d.args)), d.expected);
  }
  EXPECT_EQ(value_in(w.registry, "RETURN count(SELECT id FROM module);"), before);
  EXPECT_EQ(namespaces(), namespaces_before);
}

// An id with no registry row whose namespace nothing proves to be this
// parent's child keeps its namespace and is listed as remaining.
TEST_F(ModuleCreationRoad, AnUnprovenIdKeepsItsNamespace) {
  const auto admin = test::root_user_context("mc_unproven", true);
  // The namespace is defined straight in the database, so no module row ever points to it.
  test::expect_ok(test::root_sql(test::TestDatabase{}, "DEFINE NAMESPACE mcstranger;"));
  const auto got = use_tool_call(admin, "delete_module", "root",
                                 {{"child", "mcstranger"}, {"confirm_name", "X"}, {"confirm_incarnation", "y"}});
  // An incomplete cleanup is still a successful tool call; the caller learns of it from `status`
  // and `remaining`, not from an error.
  ASSERT_TRUE(got) << shown(got);
  const auto receipt = njson::parse(*got);
  EXPECT_EQ(receipt["status"], "incomplete_cleanup");
  EXPECT_EQ(receipt["remaining"], njson::array({"namespace:mcstranger:ownership_unproven"}));
  // There is no registry row to read a name from, and the receipt must not echo the `X` that was
  // passed as confirmation.
  EXPECT_TRUE(receipt["name"].is_null());
  EXPECT_TRUE(namespaces().contains("mcstranger"));
  // The deletion left the namespace in place on purpose, so the test removes it from the database
  // itself.
  test::expect_ok(test::root_sql(test::TestDatabase{}, "REMOVE NAMESPACE mcstranger;"));
}

}  // namespace
}  // namespace kavro::tool_kit
