// kavro-place serving the modules of a registry held on the database front:
// module web apps under the placed root, their scripts with the provisioned
// probe of each module's own database, the registry's refusals, first
// requests while the database is down, and the serve-export mode's identity
// proof. curl is the client.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "deployment/local_target.hpp"
#include "deployment/proven_placement.hpp"
#include "kernel_fixture.hpp"
#include "lasting_front.hpp"
#include "place_client.hpp"
#include "release_fixture.hpp"
#include "run_awaitable.hpp"
#include "runtime/place_env.hpp"
#include "serve/module_serving.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;
using Env = std::map<std::string, std::string>;
using testing::curl;
using testing::wait_listening;

constexpr std::string_view kRootIncarnation = "0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c";

// The front keeps its data across a restart, which the test of first
// requests while the database is down needs.
[[maybe_unused]] auto* const kLastingFront = ::testing::AddGlobalTestEnvironment(new test::LastingFront);

void write_file(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string index_of(std::string_view module) { return "<!doctype html><title>" + std::string(module) + "</title>\n"; }

// What a GET of `target` answers: the location of a redirect, else the body.
struct Answered {
  std::string target;
  int status;
  std::string location_or_body;
};

void expect_answers(int port, const std::vector<Answered>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = curl(port, "GET", c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(a.header("location"), c.location_or_body);
    } else {
      EXPECT_EQ(a.body, c.location_or_body);
    }
  }
}

class ModuleServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.path().c_str(), 0700);
    module_root = tmp.path() / "root";
    placement = module_root / ".kavro-placement";
    stdfs::create_directories(placement);
    ::chmod(placement.c_str(), 0700);
    port = test::free_port();
    static int counter = 0;
    database = "serve" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    registry = test::TestDatabase{"root", database};
    test::define_strict_database(registry);
    test::load_kernel(registry, module_root);
    // Root; enabled children a and sib; a disabled child; a grandchild b
    // under a.
    test::expect_ok(test::root_sql(registry, R"(
      CREATE module:root SET name = 'Root';
      CREATE module:a SET parent = module:root, name = 'Alpha "A" team';
      CREATE module:sib SET parent = module:root;
      CREATE module:off SET parent = module:root, enabled = false;
      CREATE module:b SET parent = module:a;
    )"));
    const auto inc = test::expect_ok(test::root_sql(registry, "RETURN <string>module:a.incarnation;"));
    a_incarnation = inc.back().get<std::string>();

    const std::string root_inc(kRootIncarnation);
    const deployment::BoundaryFile boundary{1, "root", "root", root_inc, "main", "root@" + root_inc + "/main"};
    auto placed = deployment::restore_prepared_release(placement / "root-placement", boundary,
                                                       deployment::testing::make_release(index_of("root")),
                                                       "dist/index.html", deployment::kRootGenerationLimits);
    ASSERT_TRUE(placed) << placed.error().text();
    // a as child placement leaves it; b with a built app but no descriptor,
    // which only an export serves; sib with an app of its own.
    const auto children = placement / "child-generations";
    write_file(children / "a" / "descriptor.json", "{}");
    write_file(children / "a" / "dist" / "index.html", index_of("a"));
    write_file(children / "a" / "dist" / "assets" / "a.js", "a();\n");
    write_file(children / "b" / "dist" / "index.html", index_of("b"));
    write_file(children / "sib" / "descriptor.json", "{}");
    write_file(children / "sib" / "dist" / "index.html", index_of("sib"));
  }

  Env database_env() const {
    const auto& front = test::db_front();
    return Env{{"MODULE_ROOT", module_root.string()},
               {"SURREAL_ENDPOINT", front.endpoint},
               {"SURREAL_USER", front.user},
               {"SURREAL_PASS", front.pass},
               {"SURREAL_DATABASE", database},
               {"KAVRO_MCP_URL", "http://127.0.0.1:9"},
               {"KAVRO_WEB_BIND", "127.0.0.1:" + std::to_string(port)}};
  }

  Env serve_env() const {
    auto env = database_env();
    env["KAVRO_PUBLIC_ORIGIN"] = "https://app.test";
    env["MCP_OAUTH_CLIENT_ID"] = "kavro-web";
    return env;
  }

  Env export_env() const {
    auto env = database_env();
    env["KAVRO_EXPORT_MODULE"] = " a ";
    env["KAVRO_EXPORT_INCARNATION"] = a_incarnation;
    env["KAVRO_EXPORT_KEY"] = "a";
    env["KAVRO_CHILD_GENERATIONS"] = (placement / "child-generations").string();
    return env;
  }

  std::unique_ptr<test::ServiceProcess> start(const std::vector<std::string>& args, const Env& env) {
    auto p = std::make_unique<test::ServiceProcess>(KAVRO_PLACE_PROGRAM, args, env, tmp.path().string());
    EXPECT_TRUE(wait_listening(port)) << p->output();
    return p;
  }

  std::pair<std::string, int> run_to_end(const std::vector<std::string>& args, const Env& env) {
    test::ServiceProcess p(KAVRO_PLACE_PROGRAM, args, env, tmp.path().string());
    const int status = p.wait_exit(std::chrono::seconds(180));
    return {p.output(), status};
  }

  std::string provisioned_line() {
    const auto script = curl(port, "GET", "/modules/a/config.js");
    EXPECT_EQ(script.status, 200);
    const auto at = script.body.find("  provisioned: ");
    if (at == std::string::npos) return "(none)";
    return script.body.substr(at + 15, script.body.find('\n', at) - at - 15);
  }

  test::TempDir tmp;
  stdfs::path module_root;
  stdfs::path placement;
  std::string database;
  test::TestDatabase registry;
  std::string a_incarnation;
  int port = 0;
};

TEST_F(ModuleServing, ModulesUnderTheRoot) {
  auto p = start({"serve"}, serve_env());

  const std::vector<Answered> cases = {
      {"/modules/a", 302, "/modules/a/"},
      {"/modules/a?x=1", 302, "/modules/a/?x=1"},
      // The mount redirect names the mount, never the received path: "//"
      // in front would make it a link to another host.
      {"//modules/a", 302, "/modules/a/"},
      {"//modules//a?x=1", 302, "/modules/a/?x=1"},
      {"/modules/a/", 200, index_of("a")},
      {"/modules//a//", 200, index_of("a")},
      {"/modules/a/settings/x", 200, index_of("a")},
      {"/modules/a/assets/a.js", 200, "a();\n"},
      {"/modules/a/missing.js", 404, ""},
      {"/modules/a/auth/callback?code=1&state=2", 302, "/modules/a/#/auth/callback?code=1&state=2"},
      {"/modules/a/auth/callback", 302, "/modules/a/#/auth/callback"},
      {"/modules/sib/", 200, index_of("sib")},
      // b's app has no descriptor: under the root it has no web app.
      {"/modules/a/modules/b/settings/x", 302, "/#"},
      {"/modules/a/modules/b/app.js", 404, ""},
      {"/modules/off/", 403, ""},
      {"/modules/b/", 403, ""},  // a key, but not of a child of the root
      {"/modules/nope/settings", 302, "/#"},
      {"/modules/nope/x.js", 404, ""},
      {"/modules", 200, index_of("root")},
  };
  expect_answers(port, cases);

  // The script names a's module id; provisioned follows a's own database.
  const auto script = curl(port, "GET", "/modules/a/config.js");
  EXPECT_EQ(script.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(script.header("cache-control"), "no-store");
  // It names the module as people named it too, for the page before the
  // sign-in (a row made without a name is named by its id).
  EXPECT_NE(script.body.find("  moduleTarget: \"a\",\n  moduleName: \"Alpha \\\"A\\\" team\",\n"), std::string::npos)
      << script.body;
  EXPECT_NE(curl(port, "GET", "/modules/sib/config.js").body.find("  moduleName: \"sib\",\n"), std::string::npos);
  EXPECT_NE(script.body.find("/api/app/a/rpc"), std::string::npos) << script.body;
  const test::TestDatabase a_db{"a", database};
  EXPECT_EQ(provisioned_line(), "false,");  // no such database yet
  test::define_strict_database(a_db);
  EXPECT_EQ(provisioned_line(), "false,");
  test::expect_ok(test::root_sql(a_db, "DEFINE TABLE user SCHEMAFULL;"));
  EXPECT_EQ(provisioned_line(), "true,");
  // Seen once, remembered: the table's removal is not asked about again.
  test::expect_ok(test::root_sql(a_db, "REMOVE TABLE user;"));
  EXPECT_EQ(provisioned_line(), "true,");
  EXPECT_EQ(curl(port, "HEAD", "/modules/a/config.js").body, "");
  p->signal(SIGTERM);
  p->wait_exit();
}

TEST_F(ModuleServing, FirstRequestsWhileTheDatabaseIsDownGet503) {
  auto p = start({"serve"}, serve_env());
  // Both first requests arrive, side by side, once the front has stopped and
  // are answered before it starts again. The front is restarted from this
  // thread: its process ends with the thread that started it.
  std::pair<int, int> first, second;
  test::restart_db_front([&] {
    auto asked = [this](std::string target) {
      return std::async(std::launch::async, [this, target] {
        const int status = curl(port, "GET", target).status;
        const int root = curl(port, "GET", "/").status;  // the root's own files need no database
        return std::pair(status, root);
      });
    };
    auto a = asked("/modules/a/");
    auto b = asked("/modules/a/settings");
    first = a.get();
    second = b.get();
  });
  EXPECT_EQ(first, std::pair(503, 200));
  EXPECT_EQ(second, std::pair(503, 200));
  const auto later = curl(port, "GET", "/modules/a/");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, index_of("a"));
  p->signal(SIGTERM);
  p->wait_exit();
}

TEST_F(ModuleServing, ExportServesOnlyTheProvenModule) {
  // The identity must be the registry's byte for byte; the module id is
  // trimmed and checked first.
  struct Refusal {
    std::string name;
    std::string variable, value;
    std::string output;
  };
  const std::string disagrees = "Error: export destination identity disagrees with its prepared registry\n";
  const Refusal refusals[] = {
      {"incarnation with a trailing space", "KAVRO_EXPORT_INCARNATION", a_incarnation + " ", disagrees},
      {"key of a grandchild", "KAVRO_EXPORT_KEY", "b", disagrees},
      {"key of another child", "KAVRO_EXPORT_KEY", "sib", disagrees},
      {"key with a slash", "KAVRO_EXPORT_KEY", "a/", disagrees},
      {"module with a capital", "KAVRO_EXPORT_MODULE", "A", "Error: invalid module address `A`\n"},
      {"no such module", "KAVRO_EXPORT_MODULE", "ghost", "Error: unknown module `ghost`\n"},
      {"bind", "KAVRO_WEB_BIND", "localhost:1",
       "Error: export bind\n\nCaused by:\n    invalid socket address syntax\n"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto env = export_env();
    env[r.variable] = r.value;
    auto [output, status] = run_to_end({"serve-export"}, env);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, r.output);
  }
  {
    auto env = export_env();
    env.erase("SURREAL_DATABASE");
    auto [output, status] = run_to_end({"serve-export"}, env);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output,
              "Error: missing required environment variable SURREAL_DATABASE\n\nCaused by:\n    environment variable "
              "not found\n");
  }

  auto p = start({"serve-export"}, export_env());
  const std::vector<Answered> cases = {
      {"/", 302, "/modules/a/"},
      {"/config.js", 302, "/modules/a/"},
      {"/settings/x", 302, "/modules/a/"},
      {"/modules/a/", 200, index_of("a")},
      {"/modules/a/callback?code=1", 302, "/modules/a/#/callback?code=1"},
      // Below the export a built dist is enough.
      {"/modules/a/modules/b/", 200, index_of("b")},
      {"/modules/sib/", 403, ""},
      {"/modules/nope/settings", 302, "/modules/a/#"},
  };
  expect_answers(port, cases);
  const auto script = curl(port, "GET", "/modules/a/config.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.body.find("  provisioned: true,\n"), std::string::npos) << script.body;
  EXPECT_EQ(p->output(), "");
  p->signal(SIGTERM);
  p->wait_exit();
}

// The probe's three answers: a database that cannot be reached is
// "undefined", a name that cannot be a module's is false without asking.
TEST(ProvisionedProbe, UnreachableIsAbsentAndMalformedIsFalse) {
  serve::AppServerState state;
  state.serving.env =
      runtime::with_database(runtime::local_env_config("root", "secret", "http://127.0.0.1:9", "/nonexistent"), "main");
  EXPECT_EQ(test::run(serve::module_provisioned(state, "a")), std::nullopt);
  EXPECT_EQ(test::run(serve::module_provisioned(state, "A")), std::optional<bool>(false));
  state.serving.env.surreal_database = "9main";
  EXPECT_EQ(test::run(serve::module_provisioned(state, "a")), std::optional<bool>(false));
  // Once seen provisioned, never asked again.
  state.provisioned_modules.ids.insert("a");
  EXPECT_EQ(test::run(serve::module_provisioned(state, "a")), std::optional<bool>(true));
}

}  // namespace
}  // namespace kavro::place
