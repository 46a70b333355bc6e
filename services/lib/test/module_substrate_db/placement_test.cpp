// Child placement and the cleanup of a deleted child against the database
// front and the schema-sync tool: a child placed from a local source gets its
// registry row, namespace, database with the kernel schema, repository
// directory with its git state, and is activated, chained under its parent
// and admitted from it; a failure at each step leaves no half-placed child;
// the cleanup removes what placement made.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../config/env_guard.hpp"
#include "child_source_world.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "file_helpers.hpp"
#include "json/writer.hpp"
#include "kernel_fixture.hpp"
#include "log/logger.hpp"
#include "module_files/module_identity.hpp"
#include "module_substrate/child_retirement.hpp"
#include "module_substrate/delete_childless.hpp"
#include "module_substrate/placement.hpp"
#include "registry/admission_route.hpp"
#include "registry/child_repository_label.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"
#include "run_awaitable.hpp"
#include "standard_app_source.hpp"
#include "temp_dir.hpp"

namespace kavro::module_substrate {
namespace {

namespace stdfs = std::filesystem;
using test::run;
using test::TestDatabase;

struct World {
  test::EnvGuard env;
  TestDatabase system_where = test::fresh_database();
  std::string stage;
  // Private to this process too: namespaces and stages repeat in another run
  // of the program, with a front of its own, at the same time.
  test::TempDir dir;
  stdfs::path base;
  stdfs::path module_root;
  stdfs::path generations;
  test::ChildSourceWorld source;
  db::DbClient system;

  World()
      : stage(next_stage()),
        base(dir.path() / "place"),
        module_root(base / "root"),
        generations(base / "child-generations"),
        source((stdfs::create_directories(module_root), test::make_child_source(base))),
        system(test::connect_test_client(system_where, module_root.string())) {
    env.set("DERUVUDIRA_BINARY", DERUVUDIRA_PROGRAM);
    test::define_strict_database(system_where);
    test::load_kernel(system_where, module_root);
    sql("CREATE module:root SET name = 'Root', key = 'root', enabled = true;");
  }
  ~World() {
    std::error_code ignored;
    stdfs::remove_all(base, ignored);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  static std::string next_stage() {
    static std::atomic<int> counter{0};
    return fmt::format("stage{}", counter.fetch_add(1));
  }

  nlohmann::json sql(std::string_view text) { return test::expect_ok(test::root_sql(system_where, text)).back(); }

  ChildPlacementRequest request(std::string key, std::string parent = "root") {
    return ChildPlacementRequest{
        system,
        stage,
        module::ModuleId(std::move(parent)),
        "Child " + key,
        key,
        PreparedChildSource{{{"dist/index.html", "<p>" + key + "</p>"}}, source.source, source.package},
        test::test_env_config(system_where, module_root.string()),
        source.kernel_contract,
        module_root.string(),
        source.source_repository,
        source.served_source_file,
        generations};
  }

  std::expected<StagedChild, error::LibError> place(ChildPlacementRequest r) {
    return run(place_child_module(std::move(r)));
  }

  // A placement the test builds on; its failure ends the test.
  StagedChild place_ok(ChildPlacementRequest r) {
    auto placed = place(std::move(r));
    if (!placed) throw std::runtime_error(placed.error().text());
    return std::move(*placed);
  }

  nlohmann::json rows_with_key(std::string_view key) {
    return sql(fmt::format("SELECT VALUE record::id(id) FROM module WHERE key = '{}';", key));
  }

  registry::RegistrySnapshot snapshot() {
    auto s = run(registry::read_registry_rows(module::ModuleId("root"), system));
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
  }
};

nlohmann::json child_sql(const World& w, const std::string& child, std::string_view text) {
  return test::expect_ok(test::root_sql(TestDatabase{child, w.stage}, text)).back();
}

void clean_up(const DeleteChildlessInput& input, CleanupLines& lines) {
  auto op = [](DeleteChildlessInput in, CleanupLines* out) -> boost::asio::awaitable<int> {
    co_await delete_childless_module(std::move(in), *out);
    co_return 0;
  };
  (void)run(op(input, &lines));
}

// The phases a placement logs, in order, with the placement's outcome.
struct Observed {
  std::expected<StagedChild, error::LibError> placed;
  std::vector<std::string> phases;
};
Observed place_observed(World& w, ChildPlacementRequest r) {
  // The test main installs the logger at warn; the phases are info events.
  log::set_filter(*log::LogFilter::parse("warn,kavro_lib::module_substrate=info"));
  testing::internal::CaptureStderr();
  auto placed = w.place(std::move(r));
  const std::string log_text = testing::internal::GetCapturedStderr();
  log::set_filter(*log::LogFilter::parse("warn"));
  std::vector<std::string> phases;
  for (std::size_t at = log_text.find("phase="); at != std::string::npos; at = log_text.find("phase=", at + 1)) {
    phases.push_back(log_text.substr(at + 6, log_text.find_first_of(" \n", at) - at - 6));
  }
  return {std::move(placed), std::move(phases)};
}

// The parent's own child list: id, name, key, parent id, enabled, incarnation.
nlohmann::json child_list(const World& w, const std::string& parent) {
  return child_sql(
      w, parent,
      "SELECT record::id(id) AS id, name, key, record::id(parent) AS parent, enabled, incarnation FROM module "
      "ORDER BY id;");
}

constexpr std::string_view kNowhere = "http://127.0.0.1:1";

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PlaceChildModule, PlacesActivatesChainsAndAdmitsAChildOfTheRoot) {
  World w;
  auto [placed, phases] = place_observed(w, w.request("docs"));
  ASSERT_TRUE(placed) << placed.error().text();
  const auto& id = placed->child.module.text();

  // The registry row: active, under the root, with the release it came from.
  const auto row = w.sql(fmt::format("SELECT * FROM ONLY module:`{}`;", id));
  EXPECT_EQ(row["enabled"], true);
  EXPECT_EQ(row["key"], "docs");
  EXPECT_EQ(row["name"], "Child docs");
  EXPECT_EQ(row["parent"], "module:root");
  EXPECT_EQ(row["incarnation"], placed->child.incarnation.text());
  const auto release = row["initial_release"].get<std::string>();
  EXPECT_EQ(release.size(), 64u);

  // Its database: the kernel schema applied, its service principal, no users.
  const auto tables = child_sql(w, id, "INFO FOR DB;")["tables"];
  for (const char* table : {"module_service", "user", "repo_node", "module"})
    EXPECT_TRUE(tables.contains(table)) << table;
  const auto services = child_sql(w, id, "SELECT module_id, stage, service, enabled FROM module_service;");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]["module_id"], id);
  EXPECT_EQ(services[0]["service"], "DEDIDIV");
  EXPECT_EQ(child_sql(w, id, "RETURN count(SELECT id FROM user);"), 0);

  // Its repository directory with the release, the seeds, its identity and git state.
  const auto dir = stdfs::canonical(w.module_root) / "system/modules/docs";
  EXPECT_EQ(placed->directory, dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* file : {"system/declaration.json", "system/database/kernel-contract.json", "README.md",
                           "system/database/schema/020_tables/module_service.surql"}) {
    EXPECT_TRUE(stdfs::is_regular_file(dir / file)) << file;
  }
  EXPECT_EQ(module_files::check_module_identity(dir, id, placed->child.incarnation.text()).kind,
            module_files::IdentityCheck::Kind::kMatches);
  EXPECT_EQ(test::read_file(dir / "system/database/kernel-contract.json"), w.source.kernel_contract);
  EXPECT_TRUE(stdfs::exists(dir / ".kavro/module-git/git/HEAD"));
  EXPECT_TRUE(stdfs::is_regular_file(w.generations / id / "descriptor.json"));

  // Chained under the root and admitted from it; not the other way round.
  const auto snapshot = w.snapshot();
  auto child = registry::lookup_registry_module(snapshot, module::ModuleId(id));
  ASSERT_TRUE(child);
  auto chain = registry::resolve_module_chain(snapshot, *child);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_EQ(chain->front().key, "docs");
  auto root = registry::lookup_registry_module(snapshot, module::ModuleId("root"));
  ASSERT_TRUE(root);
  EXPECT_TRUE(registry::admission_route(snapshot, *root, *child));
  EXPECT_FALSE(registry::admission_route(snapshot, *child, *root));

  // Every phase once, in order.
  EXPECT_EQ(phases,
            (std::vector<std::string>{"identity_reserved", "database_provisioned", "generation_installed",
                                      "staged_readback", "repo_created", "kernel_applied", "services_provisioned",
                                      "first_entry_ready", "activation_confirmed", "parent_projection_confirmed"}));
}

// A grandchild lies under its parent's directory and is listed in the
// parent's own child list, under the lifetime the registry minted for it.
TEST(PlaceChildModule, AGrandchildIsPlacedUnderItsParentAndListedInItsChildList) {
  World w;
  auto parent = w.place(w.request("team"));
  ASSERT_TRUE(parent) << parent.error().text();
  const auto& parent_id = parent->child.module.text();
  auto [child, phases] = place_observed(w, w.request("notes", parent_id));
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "parent_projection_confirmed");
  const auto& id = child->child.module.text();
  EXPECT_EQ(child->directory, parent->directory / "system/modules/notes");
  EXPECT_TRUE(stdfs::is_regular_file(child->directory / "system/declaration.json"));

  const auto row = w.sql(fmt::format("SELECT enabled, record::id(parent) AS parent FROM ONLY module:`{}`;", id));
  EXPECT_EQ(row, (nlohmann::json{{"enabled", true}, {"parent", parent_id}}));
  EXPECT_EQ(child_list(w, parent_id), nlohmann::json::array({{{"id", id},
                                                              {"name", "Child notes"},
                                                              {"key", "notes"},
                                                              {"parent", parent_id},
                                                              {"enabled", true},
                                                              {"incarnation", child->child.incarnation.text()}}}));

  // The creating tool labels the child's repository next, in the registry
  // and in the parent's child list.
  auto labelled = run(registry::label_child_repository(
      w.system, test::test_env_config(w.system_where, w.module_root.string()), module::ModuleId(parent_id),
      module::ModuleId(id), w.stage, "https://example.org/notes.git"));
  ASSERT_TRUE(labelled) << labelled.error().text();
  EXPECT_EQ(child_sql(w, parent_id, fmt::format("RETURN module:`{}`.repository;", id)),
            "https://example.org/notes.git");

  const auto snapshot = w.snapshot();
  auto lifetime = registry::lookup_registry_module(snapshot, module::ModuleId(id));
  ASSERT_TRUE(lifetime);
  auto chain = registry::resolve_module_chain(snapshot, *lifetime);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].key, "team");
  EXPECT_EQ((*chain)[1].key, "notes");
  EXPECT_TRUE(registry::admission_route(snapshot, parent->child, *lifetime));
  EXPECT_FALSE(registry::admission_route(snapshot, *lifetime, parent->child));
}

// Each case breaks the parent's side of a grandchild's placement. Before the
// reservation nothing is written; once the child is enabled it stays placed
// and the error says its listing is unconfirmed.
TEST(PlaceChildModule, FailuresOnTheParentsSide) {
  struct Case {
    std::string_view name;
    std::function<void(World&, const std::string&, ChildPlacementRequest&)> arrange;
    std::string want;  // the error text starts with it
    bool child_stays;
  };
  const Case cases[] = {
      {"parent database unreachable",
       [](World&, const std::string&, auto& r) { r.config.surreal_endpoint = std::string(kNowhere); },
       // The connection failure's whole shown text, its own prefix included.
       "database: http: error sending request for url (http://127.0.0.1:1/signin)", false},
      {"parent without a child list",
       [](World& w, const std::string& parent, auto&) { child_sql(w, parent, "REMOVE TABLE module;"); },
       "database: parent lacks its local child-list schema", false},
      {"listing refused",
       [](World& w, const std::string& parent, auto&) {
         child_sql(w, parent,
                   "DEFINE EVENT refuse_listing ON module WHEN $event = 'CREATE' THEN { THROW 'listing refused' };");
       },
       "database: child activated but local web app projection is unconfirmed: database: SurrealDB query error: "
       "\"Error while processing event refuse_listing: An error occurred: listing refused\"",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const auto parent = w.place_ok(w.request("team"));
    const auto parent_id = parent.child.module.text();
    auto r = w.request("notes", parent_id);
    c.arrange(w, parent_id, r);
    auto [child, phases] = place_observed(w, std::move(r));
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().text().starts_with(c.want)) << child.error().text();
    EXPECT_EQ(std::ranges::count(phases, "parent_projection_confirmed"), 0);

    const auto held = w.sql("SELECT VALUE enabled FROM module WHERE key = 'notes';");
    const auto directory = parent.directory / "system/modules/notes";
    if (c.child_stays) {
      EXPECT_EQ(phases.back(), "activation_confirmed");
      EXPECT_EQ(held, nlohmann::json::array({true}));
      EXPECT_TRUE(stdfs::is_regular_file(directory / "system/declaration.json"));
      EXPECT_EQ(child_list(w, parent_id), nlohmann::json::array());
    } else {
      EXPECT_TRUE(phases.empty());
      EXPECT_EQ(held, nlohmann::json::array());
      EXPECT_FALSE(stdfs::exists(directory));
      std::vector<std::string> generations;
      for (const auto& entry : stdfs::directory_iterator(w.generations)) {
        generations.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(generations, std::vector<std::string>{parent_id});
    }
  }
}

// An unfinished earlier placement of the key under this parent left a
// disabled row and its directory: both are cleared and the key is placed
// afresh. A directory that does not record that row's identity is no
// leftover of it and stays, and the placement is refused.
TEST(PlaceChildModule, LeftoversOfAnUnfinishedPlacementOfTheKeyAreCleared) {
  const struct {
    std::string_view name;
    std::string_view recorded;  // the identity the directory records, if any
    bool placed;
  } cases[] = {{"the leftover's own directory", "left", true},
               {"a directory of another module", "someone", false},
               {"a directory that records nothing", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.sql(
        fmt::format("CREATE module:left SET key = 'docs', parent = module:root, enabled = false, "
                    "initial_release = '{}';",
                    std::string(64, 'c')));
    const auto lifetime = w.sql("RETURN <string>(SELECT VALUE incarnation FROM ONLY module:left);").get<std::string>();
    const auto directory = w.module_root / "system/modules/docs";
    test::write_file(directory / "stale.txt", "stale");
    if (!c.recorded.empty()) {
      ASSERT_TRUE(module_files::write_module_identity(directory, c.recorded, lifetime));
    }
    auto placed = w.place(w.request("docs"));
    if (c.placed) {
      ASSERT_TRUE(placed) << placed.error().text();
      EXPECT_EQ(w.rows_with_key("docs"), nlohmann::json::array({placed->child.module.text()}));
      EXPECT_FALSE(stdfs::exists(placed->directory / "stale.txt"));
    } else {
      ASSERT_FALSE(placed);
      EXPECT_TRUE(placed.error().text().starts_with("database: The module files already hold a folder at "))
          << placed.error().text();
      EXPECT_EQ(test::read_file(directory / "stale.txt"), "stale");
    }
  }
}

// Two placements of one key under one parent at the same time: one places,
// the other is refused, and the refused one removes neither the other's
// reservation nor its directory.
TEST(PlaceChildModule, TwoPlacementsOfOneKeyAtOnce) {
  World w;
  auto both = [](World* world) -> boost::asio::awaitable<std::vector<std::expected<StagedChild, error::LibError>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto one = place_child_module(world->request("docs"));
    auto two = place_child_module(world->request("docs"));
    auto [a, b] = co_await (std::move(one) && std::move(two));
    std::vector<std::expected<StagedChild, error::LibError>> out;
    out.push_back(std::move(a));
    out.push_back(std::move(b));
    co_return out;
  };
  auto outcomes = run(both(&w));
  const auto& winner = outcomes[0] ? outcomes[0] : outcomes[1];
  const auto& loser = outcomes[0] ? outcomes[1] : outcomes[0];
  ASSERT_TRUE(winner) << winner.error().text();
  ASSERT_FALSE(loser);
  EXPECT_EQ(
      loser.error().text(),
      "database: a module with key `docs` already exists. Choose a new name. The standard app was not installed.");
  EXPECT_EQ(w.rows_with_key("docs"), nlohmann::json::array({winner->child.module.text()}));
  EXPECT_EQ(w.sql("RETURN (SELECT VALUE enabled FROM ONLY module:" + winner->child.module.text() + ");"), true);
  EXPECT_TRUE(stdfs::is_regular_file(winner->directory / "system/declaration.json"));
}

// A stage is spliced into the database definition, so only an address token
// passes.
TEST(PlaceChildModule, AStageThatIsNoAddressTokenIsRefused) {
  for (std::string_view stage : {"main; REMOVE NAMESPACE root", "Stage", "", "9stage"}) {
    SCOPED_TRACE(stage);
    World w;
    auto r = w.request("docs");
    r.stage = std::string(stage);
    auto placed = w.place(std::move(r));
    ASSERT_FALSE(placed);
    EXPECT_TRUE(w.rows_with_key("docs").empty());
    EXPECT_FALSE(stdfs::exists(w.module_root / "system/modules"));
  }
}

// Each case breaks one step of a placement of the key "docs" under the
// root; afterwards no row holds the key, no child directory and no
// generation of this placement remain (the namespace may: it is not
// removed on failure).
TEST(PlaceChildModule, AFailureAtEachStepLeavesNoHalfPlacedChild) {
  struct Case {
    std::string_view name;
    std::function<void(World&, ChildPlacementRequest&)> arrange;
    std::string want;  // the error text starts with it
  };
  const Case cases[] = {
      {"kernel contract differs from the source", [](World&, auto& r) { r.kernel_contract += " "; },
       "database: child kernel bytes do not match the declared commit"},
      {"key root", [](World&, auto& r) { r.key = "root"; }, "database: invalid child module target"},
      {"key held by an enabled module",
       [](World& w, auto&) { w.sql("CREATE module:other SET key = 'docs', parent = module:root, enabled = true;"); },
       "database: a module with key `docs` already exists. Choose a new name."},
      {"parent unknown", [](World&, auto& r) { r.parent = module::ModuleId("nowhere"); },
       "database: parent lacks its local child-list schema"},
      {"directory already there",
       [](World& w, auto&) { test::write_file(w.module_root / "system/modules/docs/keep.txt", "mine"); },
       "database: The module files already hold a folder at system/modules/docs, where this module's files would go. "
       "Choose another name, or, to use this one, move that folder out of the module files first: it may hold the "
       "files of an earlier module of this name, which a database reset forgets but leaves on the disk."},
      // An unfinished placement of the key elsewhere in the tree proves
      // nothing about the directory at this parent's path.
      {"directory already there, a leftover of the key under another parent",
       [](World& w, auto&) {
         w.sql(
             fmt::format("CREATE module:team SET key = 'team', parent = module:root, enabled = true;"
                         "CREATE module:left SET key = 'docs', parent = module:team, enabled = false, "
                         "initial_release = '{}';",
                         std::string(64, 'c')));
         test::write_file(w.module_root / "system/modules/docs/keep.txt", "mine");
       },
       "database: a module with key `docs` already exists. Choose a new name."},
      {"generations root is a file", [](World& w, auto&) { test::write_file(w.generations, "x"); },
       "database: child generation parent: "},
      {"module databases unreachable", [](World&, auto& r) { r.config.surreal_endpoint = std::string(kNowhere); },
       "database: connect bare submodule target: "},
      {"legacy folder in the package", [](World&, auto& r) { r.prepared_source->files["tools/run.sh"] = "echo"; },
       "database: module layout is mixed: "},
      {"schema the guard refuses",
       [](World&, auto& r) {
         r.prepared_source->files["system/database/schema/990_extra/broken.surql"] =
             "DEFINE TABLE broken SCHEMALESS;\n";
       },
       "database: static schema guards refused: "},
      {"a user seeded into the new database",
       [](World&, auto& r) {
         r.prepared_source->files["system/database/seed/010_user.surql"] =
             "CREATE user:seeded SET email = 'seed@example.test', home_key = 'seed';\n";
       },
       "database: SurrealDB query error: \"An error occurred: new child must have zero users\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto r = w.request("docs");
    c.arrange(w, r);
    const bool directory_was_there = stdfs::exists(w.module_root / "system/modules/docs");
    auto placed = w.place(std::move(r));
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().text().starts_with(c.want)) << placed.error().text();

    const auto held = w.rows_with_key("docs");
    const bool elsewhere = c.name == "directory already there, a leftover of the key under another parent";
    if (c.name == "key held by an enabled module") {
      EXPECT_EQ(held, nlohmann::json::array({"other"}));
    } else if (elsewhere) {
      // Another parent's reservation is another placement's to clear.
      EXPECT_EQ(held, nlohmann::json::array({"left"}));
    } else {
      EXPECT_TRUE(held.empty()) << held.dump();
    }
    EXPECT_EQ(w.sql("SELECT VALUE record::id(id) FROM module WHERE enabled = false;"),
              elsewhere ? nlohmann::json::array({"left"}) : nlohmann::json::array());
    if (directory_was_there) {
      EXPECT_EQ(test::read_file(w.module_root / "system/modules/docs/keep.txt"), "mine");
    } else {
      EXPECT_FALSE(stdfs::exists(w.module_root / "system/modules/docs"));
    }
    if (stdfs::is_directory(w.generations)) {
      EXPECT_TRUE(test::tree_of(w.generations).empty());
    }
  }
}

// A folder already where the child's files would go is refused before the
// child's web app is built, the longest step of a placement (a reset's
// leftover folder was refused only after it): here a package whose web app
// could not be built stands in for the build, and is never reached.
TEST(PlaceChildModule, AFolderAlreadyThereIsRefusedBeforeTheChildsWebAppIsBuilt) {
  World w;
  // The standard package, without the web app its build needs.
  const auto core = w.source.source_repository / "repo/modules/core";
  for (const auto& [path, bytes] : w.source.package) test::write_file(core / path, bytes);
  test::write_file(w.module_root / "system/modules/docs/keep.txt", "mine");
  auto r = w.request("docs");
  r.prepared_source.reset();
  auto placed = w.place(std::move(r));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().text(),
            "database: The module files already hold a folder at system/modules/docs, where this module's files would "
            "go. Choose another name, or, to use this one, move that folder out of the module files first: it may "
            "hold the files of an earlier module of this name, which a database reset forgets but leaves on the "
            "disk.");
  EXPECT_TRUE(w.rows_with_key("docs").empty());
  EXPECT_EQ(test::read_file(w.module_root / "system/modules/docs/keep.txt"), "mine");
}

// Without a prepared source the child gets the release source's core
// package, whose web app is built in real bubblewrap with the offline store
// and goes into the child's release.
TEST(PlaceChildModule, TheStandardAppIsPlacedWithItsWebAppBuilt) {
  test::accept_installed_bwrap();
  test::require_real_toolchain();
  World w;
  const auto core = w.source.source_repository / "repo/modules/core";
  w.env.set("KAVRO_WEB_APP_TOOLCHAIN", test::provide_standard_app(w.source, w.base / "toolchain").string());
  w.env.set("KAVRO_WEB_APP_BUILDS", (w.base / "builds").string());
  // A temp folder of this test's own: programs running beside it make
  // workspaces of the same name in the shared one.
  const auto temp = w.base / "tmp";
  stdfs::create_directories(temp);
  w.env.set("TMPDIR", temp.string());

  auto r = w.request("docs");
  r.prepared_source.reset();
  auto placed = w.place(std::move(r));
  ASSERT_TRUE(placed) << placed.error().text();
  const auto id = placed->child.module.text();
  EXPECT_EQ(w.sql("RETURN (SELECT VALUE enabled FROM ONLY module:" + id + ");"), true);
  EXPECT_NE(test::read_file(w.generations / id / "descriptor.json").find("dist/index.html"), std::string::npos);
  EXPECT_TRUE(stdfs::is_regular_file(placed->directory / "system/web-app/package.json"));
  // The workspace is gone.
  for (const auto& e : stdfs::directory_iterator(temp)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("kavro-child-web-app-")) << e.path();
  }

  // A package without a web app is refused before anything is reserved.
  stdfs::remove_all(core / "system/web-app");
  auto without = w.request("bare");
  without.prepared_source.reset();
  auto bare = w.place(std::move(without));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "database: child has no web-app/package.json. The standard app was not installed.");
  EXPECT_TRUE(w.rows_with_key("bare").empty());
}

TEST(DeleteChildlessModule, RemovesWhatPlacementMadeAndASecondRunFindsNothing) {
  World w;
  auto child = w.place(w.request("notes"));
  ASSERT_TRUE(child) << child.error().text();
  const auto& id = child->child.module.text();

  // The deleting tool's own half: the registry row goes first.
  w.sql(fmt::format("DELETE module:`{}`;", id));
  DeleteChildlessInput input{w.system,
                             test::test_env_config(w.system_where, w.module_root.string()),
                             w.stage,
                             module::ModuleId(id),
                             "notes",
                             module::ModuleId("root"),
                             child->child.incarnation.text(),
                             w.module_root,
                             w.generations,
                             std::nullopt,
                             false};
  CleanupLines lines;
  clean_up(input, lines);
  const auto aside = child->directory.parent_path() / (".kavro-deleted-" + id);
  // The folder as the root module's files name it.
  EXPECT_EQ(lines.cleaned, (std::vector<std::string>{"repo:system/modules/.kavro-deleted-" + id, "generation:" + id,
                                                     "namespace:" + id}));
  EXPECT_TRUE(lines.remaining.empty()) << lines.remaining.front();
  EXPECT_FALSE(stdfs::exists(child->directory));
  EXPECT_FALSE(stdfs::exists(aside));
  EXPECT_FALSE(stdfs::exists(w.generations / id));
  EXPECT_FALSE(test::expect_ok(test::root_sql(TestDatabase{}, "INFO FOR ROOT;")).back()["namespaces"].contains(id));

  CleanupLines again;
  clean_up(input, again);
  EXPECT_EQ(again.cleaned, (std::vector<std::string>{"namespace:" + id}));
  EXPECT_TRUE(again.remaining.empty());

  // The same key can be placed again once the leftovers are gone.
  auto replaced = w.place(w.request("notes"));
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_NE(replaced->child.module.text(), id);
}

// The cleanup of a grandchild, whose row sits in its parent's child list:
// a parent database it cannot reach or a deletion it refuses is reported,
// one that reads as "not found" counts as gone; every other item is still
// removed. Without a key the cleanup takes it from the child list.
TEST(DeleteChildlessModule, TheRowInTheParentsChildListIsClearedOrReported) {
  struct Case {
    std::string_view name;
    std::function<void(World&, const std::string& parent, DeleteChildlessInput&)> arrange;
    std::function<std::vector<std::string>(const std::string& parent, const std::string& child)> remaining;
    bool row_stays;
  };
  const auto none = [](const std::string&, const std::string&) { return std::vector<std::string>{}; };
  const Case cases[] = {
      {"cleared, key taken from the child list", [](World&, const std::string&, auto& in) { in.key.reset(); }, none,
       false},
      {"parent database unreachable",
       [](World&, const std::string&, auto& in) { in.config.surreal_endpoint = std::string(kNowhere); },
       [](const std::string& parent, const std::string&) {
         return std::vector<std::string>{"parent_projection:connect:" + parent};
       },
       true},
      {"deletion refused",
       [](World& w, const std::string& parent, auto&) {
         child_sql(w, parent, "DEFINE EVENT keep ON module WHEN $event = 'DELETE' THEN { THROW 'listing kept' };");
       },
       [](const std::string&, const std::string& child) {
         return std::vector<std::string>{
             "parent_projection:module:" + child +
             ":database: SurrealDB query error: \"Error while processing event keep: An error occurred: "
             "listing kept\""};
       },
       true},
      {"deletion refused as not found",
       [](World& w, const std::string& parent, auto&) {
         child_sql(w, parent, "DEFINE EVENT keep ON module WHEN $event = 'DELETE' THEN { THROW 'Row NOT Found' };");
       },
       none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const auto parent_id = w.place_ok(w.request("team")).child.module.text();
    const auto child = w.place_ok(w.request("notes", parent_id));
    const auto id = child.child.module.text();
    w.sql(fmt::format("DELETE module:`{}`;", id));  // the deleting tool's own half

    DeleteChildlessInput input{w.system,
                               test::test_env_config(w.system_where, w.module_root.string()),
                               w.stage,
                               module::ModuleId(id),
                               "notes",
                               module::ModuleId(parent_id),
                               child.child.incarnation.text(),
                               w.module_root,
                               w.generations,
                               std::nullopt,
                               false};
    c.arrange(w, parent_id, input);
    CleanupLines lines;
    clean_up(input, lines);

    std::vector<std::string> cleaned;
    if (!c.row_stays) cleaned.push_back("parent_projection:module:" + id);
    cleaned.push_back("repo:system/modules/.kavro-deleted-" + id);
    cleaned.push_back("generation:" + id);
    cleaned.push_back("namespace:" + id);
    EXPECT_EQ(lines.cleaned, cleaned);
    EXPECT_EQ(lines.remaining, c.remaining(parent_id, id));
    EXPECT_EQ(child_list(w, parent_id).size(), c.row_stays ? 1u : 0u);
    EXPECT_FALSE(stdfs::exists(child.directory));
    if (!c.row_stays) {
      // Nothing is left to find, the key no longer either.
      CleanupLines again;
      clean_up(input, again);
      EXPECT_EQ(again.cleaned, std::vector<std::string>{"namespace:" + id});
      EXPECT_TRUE(again.remaining.empty());
    }
  }
}

std::expected<DeleteChildlessReceipt, error::LibError> retire(World& w, const std::string& parent,
                                                              const std::string& child, std::string name,
                                                              std::string incarnation) {
  DeleteChildlessInput input{w.system,
                             test::test_env_config(w.system_where, w.module_root.string()),
                             w.stage,
                             module::ModuleId(child),
                             std::nullopt,
                             module::ModuleId(parent),
                             "",
                             w.module_root,
                             w.generations,
                             std::nullopt,
                             false};
  return run(retire_child_module(std::move(input), ChildRetirement{std::move(name), std::move(incarnation)}));
}

TEST(RetireChildModule, AModuleWithChildrenIsRefusedAndAChildlessOneIsDeleted) {
  World w;
  auto parent = w.place(w.request("team"));
  ASSERT_TRUE(parent) << parent.error().text();
  const auto parent_id = parent->child.module.text();
  const auto parent_inc = parent->child.incarnation.text();
  auto notes = w.place(w.request("notes", parent_id));
  ASSERT_TRUE(notes) << notes.error().text();
  const auto child_id = notes->child.module.text();
  const auto child_inc = notes->child.incarnation.text();

  struct Refusal {
    std::string_view name;
    std::string parent, child, confirm_name, confirm_incarnation, want;
  };
  const Refusal refusals[] = {
      {"has children", "root", parent_id, "Child team", parent_inc,
       "database: has_children: refuse deletion while any child module exists under this target (including "
       "disabled children)"},
      {"root", "root", "root", "Root", parent_inc, "database: root_protected: the Root module cannot be deleted"},
      {"wrong parent", "root", child_id, "Child notes", child_inc,
       "database: parent_mismatch: that module is not a child of the admitted parent"},
      {"wrong name", parent_id, child_id, "Notes", child_inc,
       "database: confirmation_mismatch: confirm_name must equal the module's exact current name"},
      {"wrong lifetime", parent_id, child_id, "Child notes", parent_inc,
       "database: confirmation_mismatch: confirm_incarnation must equal the module's exact current lifetime"},
      {"no confirmation", parent_id, child_id, "", child_inc,
       "database: confirmation_required: pass confirm_name and confirm_incarnation matching the exact target "
       "lifetime"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto got = retire(w, r.parent, r.child, r.confirm_name, r.confirm_incarnation);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.want);
  }
  EXPECT_EQ(w.sql("RETURN count(SELECT id FROM module WHERE enabled = true);"), 3);
  EXPECT_TRUE(stdfs::exists(parent->directory / "system/modules/notes"));

  // The grandchild first, then its parent, now childless.
  auto child = retire(w, parent_id, child_id, "Child notes", child_inc);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(child->status, "deleted");
  // The grandchild's folder as its parent's files name it, not the root's.
  EXPECT_EQ(child->lines.cleaned,
            (std::vector<std::string>{"registry:module:" + child_id, "parent_projection:module:" + child_id,
                                      "repo:system/modules/.kavro-deleted-" + child_id, "generation:" + child_id,
                                      "namespace:" + child_id}));
  EXPECT_TRUE(child->lines.remaining.empty()) << child->lines.remaining.front();
  EXPECT_FALSE(stdfs::exists(parent->directory / "system/modules/notes"));
  EXPECT_EQ(child_list(w, parent_id), nlohmann::json::array());

  auto team = retire(w, "root", parent_id, "Child team", parent_inc);
  ASSERT_TRUE(team) << team.error().text();
  EXPECT_EQ(json::write_compact(delete_childless_receipt_json(*team)),
            fmt::format(R"({{"child":"{0}","cleaned":["registry:module:{0}","repo:{1}","generation:{0}",)"
                        R"("namespace:{0}"],"key":"team","module":"root","name":"Child team","recovery":)"
                        R"("Restoration requires an instance backup. This operation does not create a recycle bin.",)"
                        R"("remaining":[],"status":"deleted"}})",
                        parent_id, "system/modules/.kavro-deleted-" + parent_id));
  EXPECT_EQ(w.sql("SELECT VALUE record::id(id) FROM module;"), nlohmann::json::array({"root"}));
  EXPECT_FALSE(stdfs::exists(parent->directory));

  // Nothing proves the id was ever the root's child any more, and nothing
  // of it is left.
  auto again = retire(w, "root", parent_id, "Child team", parent_inc);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->status, "already_absent");
  EXPECT_TRUE(again->lines.cleaned.empty());
  EXPECT_TRUE(again->lines.remaining.empty());
}

// Without a registry row, the namespace and files of an id go only when its
// generation or the parent's own child list names this parent.
TEST(RetireChildModule, WithoutARowOnlyAProvenChildIsCleanedUp) {
  World w;
  auto team = w.place(w.request("team"));
  ASSERT_TRUE(team) << team.error().text();
  const auto team_id = team->child.module.text();
  auto notes = w.place(w.request("notes", team_id));
  ASSERT_TRUE(notes) << notes.error().text();
  const auto notes_id = notes->child.module.text();
  const auto namespaces = [] {
    return test::expect_ok(test::root_sql(TestDatabase{}, "INFO FOR ROOT;")).back()["namespaces"];
  };

  // Another parent's child, named from the root: its row is dropped by hand,
  // but its generation names team, so nothing of it is touched from here.
  w.sql("DELETE module:" + notes_id + ";");
  auto foreign = retire(w, "root", notes_id, "Child notes", notes->child.incarnation.text());
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_EQ(foreign->status, "incomplete_cleanup");
  EXPECT_EQ(foreign->lines.remaining, (std::vector<std::string>{"namespace:" + notes_id + ":ownership_unproven"}));
  EXPECT_TRUE(foreign->lines.cleaned.empty());
  EXPECT_TRUE(namespaces().contains(notes_id));
  EXPECT_TRUE(stdfs::exists(notes->directory));

  // From its own parent the generation proves it.
  auto own = retire(w, team_id, notes_id, "Child notes", notes->child.incarnation.text());
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->status, "deleted");
  EXPECT_FALSE(namespaces().contains(notes_id));

  // A namespace that was never a module of this tree stays.
  test::expect_ok(test::root_sql(TestDatabase{}, "DEFINE NAMESPACE strangerns;"));
  auto stranger = retire(w, "root", "strangerns", "Anything", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_TRUE(stranger) << stranger.error().text();
  EXPECT_EQ(stranger->lines.remaining, (std::vector<std::string>{"namespace:strangerns:ownership_unproven"}));
  EXPECT_TRUE(namespaces().contains("strangerns"));
  test::expect_ok(test::root_sql(TestDatabase{}, "REMOVE NAMESPACE strangerns;"));
}

}  // namespace
}  // namespace kavro::module_substrate
