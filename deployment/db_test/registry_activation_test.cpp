// Registry activation against the database front: a root and two children
// staged, placed on disk, given their DEDIDIV principals and enabled; a rerun
// writes nothing; what a rerun must refuse.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "deployment/dedidiv_principal.hpp"
#include "deployment/initial_registry.hpp"
#include "deployment/local_target.hpp"
#include "deployment/registry_activation.hpp"
#include "kernel_fixture.hpp"
#include "release_fixture.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::deployment {
namespace {

namespace stdfs = std::filesystem;
using kavro::test::run;
using kavro::test::TestDatabase;

// This one constant goes into every placement and is also the path the first test looks for inside
// each generation directory, so the two cannot drift apart.
constexpr std::string_view kServed = "dist/index.html";

// Every entry below `root` with its mode, inode and size: an equal second
// look saw nothing written.
std::map<std::string, std::string> disk_snapshot(const stdfs::path& root) {
  // Keys are paths relative to `root` in a sorted map, so the order in which the directory walk
  // yields entries has no effect on a comparison.
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The inode gives away a file replaced by one of equal content, and the mtime one rewritten in
    // place; of the mtime only the nanosecond part is kept. Since lstat is used, a symbolic link
    // is recorded as itself and not as its target.
    out[stdfs::relative(e.path(), root).string()] =
        fmt::format("{:o}/{}/{}/{}", st.st_mode, st.st_ino, st.st_size, st.st_mtim.tv_nsec);
  }
  return out;
}

// Fixture for one tree of three modules: a system database that holds the registry, and for each
// module a database, a release and places on disk of its own. Nothing is staged or activated in
// SetUp; each test brings the registry to the state it needs.
class RegistryActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is shared by all tests of the process: the first to run gets `stage0`, the next
    // `stage1`.
    static std::atomic<int> counter{0};
    // Module databases live in namespace = module id, so every test takes a
    // stage of its own.
    stage = fmt::format("stage{}", counter.fetch_add(1));
    ::chmod(tmp.path().c_str(), 0700);
    stdfs::create_directories(tmp.path() / "targets");
    stdfs::create_directories(tmp.path() / "s1");
    ::chmod((tmp.path() / "s1").c_str(), 0700);
    system_where = kavro::test::fresh_database();
    kavro::test::load_kernel(system_where, tmp.path());
    system = kavro::test::connect_test_client(system_where, tmp.path().string());
    // placement() reads `stage` and `tmp`, so it can run only after both are set up above.
    root = placement("root", std::nullopt);
    // The order matters to the tests, which go by index: children[0] is beta and children[1] is
    // alpha.
    children.push_back(placement("beta", "root"));
    children.push_back(placement("alpha", "root"));
  }

  // Sets up the module's database first (namespace = id, database = stage, kernel loaded) and
  // connects the client to it last. The release is made from text holding the id, for example
  // `<p>beta</p>`, so the modules do not share one content.
  InitialModulePlacement placement(const std::string& id, std::optional<std::string> parent) {
    const TestDatabase where{id, stage};
    kavro::test::define_strict_database(where);
    kavro::test::load_kernel(where, tmp.path());
    auto release = std::make_shared<const PreparedRelease>(testing::make_release("<p>" + id + "</p>", id));
    // A reference into the object that `release` owns; the local shared pointer keeps it valid
    // while the placement is filled.
    const auto& release_id = release->descriptor.release_id;
    return InitialModulePlacement{id,
                                  std::move(parent),
                                  stage,
                                  tmp.path() / "targets" / id,
                                  release_id,
                                  {},
                                  id,
                                  id,
                                  release_id,
                                  tmp.path() / "s1" / id,
                                  std::string(kServed),
                                  release,
                                  kavro::test::connect_test_client(where, tmp.path().string())};
  }

  // Passes the fixture's own root and children every time, so a second call within a test is a
  // rerun with the same input.
  std::expected<void, error::LibError> activate() {
    return run(activate_module_registry(system, kRootGenerationLimits, root, children));
  }

  // Reads the table directly instead of through the code under test. The ordering by id lets two
  // results be compared as whole arrays, and back() takes the result of the last statement.
  nlohmann::json registry_rows() {
    return kavro::test::expect_ok(kavro::test::root_sql(system_where, "SELECT * FROM module ORDER BY id;")).back();
  }
  // The query has no filter on purpose of counting: a second principal, or one written for another
  // module or stage, shows up as an extra row.
  nlohmann::json service_rows(const std::string& id) {
    return kavro::test::expect_ok(kavro::test::root_sql(TestDatabase{id, stage}, "SELECT * FROM module_service;"))
        .back();
  }
  std::map<std::string, nlohmann::json> all_service_rows() {
    std::map<std::string, nlohmann::json> out;
    for (const auto* id : {"root", "alpha", "beta"}) out[id] = service_rows(id);
    return out;
  }

  // Declared first and so destroyed last, after the clients and placements below that were made
  // with its paths.
  kavro::test::TempDir tmp;
  std::string stage;
  // `system_where` is for the tests' direct SQL, while `system` is the client handed to the code
  // under test; both mean the same database.
  TestDatabase system_where;
  db::DbClient system;
  InitialModulePlacement root;
  std::vector<InitialModulePlacement> children;
};

TEST_F(RegistryActivation, FirstRunEnablesTheTreeAndARerunWritesNothing) {
  ASSERT_TRUE(activate().has_value());

  const auto rows = registry_rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["enabled"], true) << row.dump();
    // Both sides are booleans: the root must have no parent, whether the field is missing or null,
    // and each other row must have one.
    const bool is_root = row["id"] == "module:root";
    EXPECT_EQ(row.contains("parent") && !row["parent"].is_null(), !is_root) << row.dump();
  }
  for (const auto& [id, services] : all_service_rows()) {
    // An assertion and not an expectation, because the lines below index the first element.
    ASSERT_EQ(services.size(), 1u) << id;
    EXPECT_EQ(services[0]["service"], "DEDIDIV");
    EXPECT_EQ(services[0]["module_id"], id);
    EXPECT_EQ(services[0]["stage"], stage);
    EXPECT_EQ(services[0]["enabled"], true);
    EXPECT_EQ(services[0]["is_admin"], true);
  }
  for (const auto* p : {&root, &children[0], &children[1]}) {
    auto active = read_local_boundary(p->local_root);
    // Two layers are checked: the outer one says that the read succeeded, the inner one that a
    // boundary is there at all.
    ASSERT_TRUE(active.has_value() && active->has_value()) << p->module_id;
    // The active boundary must be the generation directory of the very release the placement
    // selected, with the served file in it.
    EXPECT_EQ(**active, generation_dir(p->local_root, p->selected_release));
    EXPECT_TRUE(stdfs::is_regular_file(**active / kServed));
  }

  // Taken after the first run and before the second. It covers `s1`, where the modules' local
  // roots lie, and not `targets`.
  const auto disk = disk_snapshot(tmp.path() / "s1");
  const auto services = all_service_rows();
  auto again = activate();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(registry_rows(), rows);
  EXPECT_EQ(all_service_rows(), services);
  EXPECT_EQ(disk_snapshot(tmp.path() / "s1"), disk);
}

TEST_F(RegistryActivation, StagedRegistryIsCompletedByTheNextRun) {
  // Built from the same placements that activate() uses, so the tree staged by hand here equals
  // the one the later run works with.
  std::vector<InitialTreeModule> kids;
  for (const auto& c : children) kids.push_back(tree_module_of(c));
  auto tree = build_initial_tree(tree_module_of(root), kids);
  ASSERT_TRUE(tree.has_value());
  auto staged = run(stage_initial_registry(system, *tree));
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  EXPECT_FALSE(staged->enabled);
  ASSERT_EQ(staged->rows.size(), 3u);
  EXPECT_FALSE(staged->rows.at("root").parent.has_value());
  // The parent is compared with the root's whole module reference, incarnation included, and not
  // just with its id.
  EXPECT_EQ(staged->rows.at("alpha").parent, staged->rows.at("root").module);
  EXPECT_EQ(staged->rows.at("beta").parent, staged->rows.at("root").module);
  const auto rows = registry_rows();
  for (const auto& row : rows) EXPECT_EQ(row["enabled"], false);

  auto restaged = run(stage_initial_registry(system, *tree));
  ASSERT_TRUE(restaged.has_value());
  // Staging again must hand back the same incarnations; a principal made for an earlier one would
  // otherwise no longer match its module.
  EXPECT_EQ(restaged->rows, staged->rows);
  EXPECT_EQ(registry_rows(), rows);

  // One principal already there, as a run that stopped half-way leaves it.
  ServiceIdentity alpha{staged->rows.at("alpha").module, stage};
  // children[1] is alpha, so the principal lands in the database that belongs to its module.
  ASSERT_TRUE(run(provision_dedidiv_principal(children[1].system, alpha)).has_value());

  auto done = activate();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  for (const auto& row : registry_rows()) EXPECT_EQ(row["enabled"], true);
  // Exactly one row each: alpha's principal was taken over and not doubled, and the other two were
  // created.
  for (const auto& [id, services] : all_service_rows()) EXPECT_EQ(services.size(), 1u) << id;
}

TEST_F(RegistryActivation, RootRowAloneIsCompletedWithItsChildren) {
  // What a staging leaves when it stops between its root and its children.
  kavro::test::expect_ok(kavro::test::root_sql(
      system_where, "CREATE module:root SET enabled = false, initial_release = '" + root.selected_release + "';"));
  // The planted row names the release this tree selects, which makes it completable; with a
  // different release the run ends as in RegistryOfAnotherTreeIsRefused.
  auto done = activate();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  const auto rows = registry_rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row["enabled"], true);
}

TEST_F(RegistryActivation, BatchThatDoesNotCommitIsReportedAndRepeated) {
  // The event throws on an update that leaves a module enabled. Creating the rows as disabled does
  // not trigger it, so the run gets through staging and fails at the enabling step.
  kavro::test::expect_ok(
      kavro::test::root_sql(system_where,
                            "DEFINE EVENT refuse_enable ON module WHEN $event = 'UPDATE' AND $after.enabled = true "
                            "THEN { THROW 'enabling refused'; };"));
  auto refused = activate();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "database: initial activation returned without enabling the tree");
  // The failed batch must leave no row enabled, not even one of the tree.
  for (const auto& row : registry_rows()) EXPECT_EQ(row["enabled"], false);

  // With the event gone, the same call picks up the rows left by the refused run and finishes
  // them.
  kavro::test::expect_ok(kavro::test::root_sql(system_where, "REMOVE EVENT refuse_enable ON module;"));
  auto done = activate();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  for (const auto& row : registry_rows()) EXPECT_EQ(row["enabled"], true);
}

TEST_F(RegistryActivation, ActivatedRegistryNeverRecreatesARemovedRoot) {
  ASSERT_TRUE(activate().has_value());
  // Only the files go; the registry still says that beta is enabled.
  stdfs::remove_all(children[0].local_root);  // beta
  auto again = activate();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "database: activated local S1 target is absent");
  // The refusal must not have put the directory back as a side effect.
  EXPECT_FALSE(stdfs::exists(children[0].local_root));
}

TEST_F(RegistryActivation, RegistryOfAnotherTreeIsRefused) {
  // The row has the right id but an initial release of 64 letters `a`, which is not the one
  // selected for the root.
  kavro::test::expect_ok(kavro::test::root_sql(
      system_where, "CREATE module:root SET enabled = false, initial_release = string::repeat('a', 64);"));
  auto refused = activate();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "database: root registry does not exactly equal the selected initial tree");
  // Still the planted row alone: no child was added beside it, and the next line shows that the
  // disk was not touched either.
  EXPECT_EQ(registry_rows().size(), 1u);
  EXPECT_FALSE(stdfs::exists(root.local_root));
}

TEST_F(RegistryActivation, PrincipalIsProvidedOnceAndRechecked) {
  // The incarnation is made up, and this test stages no registry: provisioning works from the
  // module's database and the given identity alone.
  const module::ModuleRef alpha{module::ModuleId("alpha"),
                                module::ModuleIncarnation("0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c")};
  const auto& alpha_db = children[1].system;
  auto first = run(provision_dedidiv_principal(alpha_db, ServiceIdentity{alpha, stage}));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, (ServiceIdentity{alpha, stage}));
  // The second call finds the row and returns it; the count below proves that no other was
  // written.
  auto second = run(provision_dedidiv_principal(alpha_db, ServiceIdentity{alpha, stage}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(service_rows("alpha").size(), 1u);

  // Scoped to another namespace or database, or without stored credentials:
  // refused before anything is read.
  auto bearer = alpha_db;
  bearer.credentials.reset();
  auto other_stage = alpha_db;
  other_stage.database = "elsewhere";
  // Each client breaks one part of the guard: beta's has the wrong namespace, `other_stage` the
  // wrong database, and `bearer` has no stored credentials.
  for (const auto* client : {&children[0].system, &other_stage, &bearer}) {
    auto refused = run(provision_dedidiv_principal(*client, ServiceIdentity{alpha, stage}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "database: service provisioning requires the exact target system database");
  }

  EXPECT_TRUE(run(recheck_dedidiv_principal(alpha_db, ServiceIdentity{alpha, stage}, *first)).has_value());
  kavro::test::expect_ok(kavro::test::root_sql(TestDatabase{"alpha", stage}, "DELETE module_service;"));
  // The recheck reports the loss and does not create the principal again, unlike provisioning.
  auto gone = run(recheck_dedidiv_principal(alpha_db, ServiceIdentity{alpha, stage}, *first));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "database: DEDIDIV principal for `alpha` disappeared");
}

TEST_F(RegistryActivation, AdmissionCheckAppliesTheScopeRule) {
  ASSERT_TRUE(activate().has_value());
  std::vector<InitialTreeModule> kids;
  for (const auto& c : children) kids.push_back(tree_module_of(c));
  auto tree = build_initial_tree(tree_module_of(root), kids);
  // The check needs the registry as it stands after activation, so it is read back here instead of
  // being built by hand.
  auto registry = run(read_initial_registry(system, *tree));
  ASSERT_TRUE(registry.has_value() && registry->has_value());

  // Beta's client is offered for alpha: the module is in the registry, so the refusal comes from
  // the scope rule.
  auto wrong = run(check_service_admission(system, children[0].system, **registry, "root", "alpha", stage));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(),
            "database: module service admission failed: module session bootstrap namespace mismatch: expected "
            "`alpha`, got `beta`");
  // `gamma` was never part of the tree, and the look into the given registry comes before any
  // read, so its message wins.
  auto omitted = run(check_service_admission(system, children[1].system, **registry, "root", "gamma", stage));
  ASSERT_FALSE(omitted.has_value());
  EXPECT_EQ(omitted.error().text(), "database: activated registry omitted `gamma`");
}

}  // namespace
}  // namespace kavro::deployment
