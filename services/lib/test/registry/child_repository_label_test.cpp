// Labelling a child's repository in the registry and in its parent's own
// child list, on the database front.

#include "registry/child_repository_label.hpp"

#include <gtest/gtest.h>

#include "kernel_fixture.hpp"
#include "registry_client.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::registry {
namespace {

using module::ModuleId;
using test::run;

test::TestDatabase define_database(std::string ns, std::string db) {
  test::TestDatabase where{std::move(ns), std::move(db)};
  test::define_strict_database(where);
  return where;
}

nlohmann::json repository_of(const test::TestDatabase& where, std::string_view child) {
  return test::expect_ok(
             test::root_sql(where, "RETURN type::record('module', '" + std::string(child) + "').repository;"))
      .back();
}

TEST(ChildRepositoryLabel, WritesTheRegistryAndTheParentListing) {
  const auto system = test::fresh_database();
  test::TempDir root;
  test::load_kernel(system, root.path());
  test::expect_ok(test::root_sql(system, R"(
    CREATE module:root;
    CREATE module:`lbl-parent` SET parent = module:root;
    CREATE module:`lbl-bare` SET parent = module:root;
    CREATE module:c SET parent = module:`lbl-parent`;
    CREATE module:d SET parent = module:root;
    CREATE module:e SET parent = module:`lbl-bare`;
  )"));
  // The parent's own child list: a `module` table in its namespace, database
  // named by the stage. The bare parent has no such table.
  const auto listing = define_database("lbl-parent", "main");
  test::expect_ok(
      test::root_sql(listing, "DEFINE TABLE module SCHEMALESS; CREATE module:c SET parent = module:`lbl-parent`;"));
  const auto bare = define_database("lbl-bare", "main");

  auto config = test::registry_config(system);
  auto client = test::registry_client(system);
  auto label = [&](std::string parent, std::string child, std::string text, config::EnvConfig cfg) {
    return run(label_child_repository(client, std::move(cfg), ModuleId(std::move(parent)), ModuleId(std::move(child)),
                                      "main", std::move(text)));
  };
  // Nothing listens here: a call that never opens a parent connection works.
  auto unreachable = config;
  unreachable.surreal_endpoint = "http://127.0.0.1:1";

  ASSERT_TRUE(label("root", "d", " \thttps://example.org/d.git\u3000", unreachable));
  EXPECT_EQ(repository_of(system, "d"), "https://example.org/d.git");

  ASSERT_TRUE(label("root", "d", " \t ", unreachable));  // writes nothing
  EXPECT_EQ(repository_of(system, "d"), "https://example.org/d.git");

  auto both = label("lbl-parent", "c", "https://example.org/c.git", config);
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(repository_of(system, "c"), "https://example.org/c.git");
  EXPECT_EQ(repository_of(listing, "c"), "https://example.org/c.git");

  // A child under another parent, or none at all: unchanged, no error.
  ASSERT_TRUE(label("root", "c", "https://example.org/wrong.git", unreachable));
  EXPECT_EQ(repository_of(system, "c"), "https://example.org/c.git");
  ASSERT_TRUE(label("root", "nobody", "https://example.org/n.git", unreachable));

  // A parent database without a child list gets no write.
  auto bare_label = label("lbl-bare", "e", "https://example.org/e.git", config);
  ASSERT_TRUE(bare_label) << bare_label.error().text();
  EXPECT_EQ(repository_of(system, "e"), "https://example.org/e.git");
  EXPECT_TRUE(test::expect_ok(test::root_sql(bare, "INFO FOR DB;")).back()["tables"].empty());

  // The registry is written first; an unreachable parent listing is reported
  // and leaves the label there only.
  auto half = label("lbl-parent", "c", "https://example.org/c2.git", unreachable);
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().text().starts_with("database: child repository label could not reach the parent listing: "))
      << half.error().text();
  EXPECT_EQ(repository_of(system, "c"), "https://example.org/c2.git");
  EXPECT_EQ(repository_of(listing, "c"), "https://example.org/c.git");
}

TEST(ChildRepositoryLabel, ARegistryFailureWritesNothing) {
  auto where = test::fresh_database();
  // A registry whose repository field refuses the text.
  test::expect_ok(
      test::root_sql(where,
                     "DEFINE TABLE module SCHEMAFULL; DEFINE FIELD parent ON module TYPE option<record<module>>;"
                     "DEFINE FIELD repository ON module TYPE option<int>;"
                     "CREATE module:x SET parent = module:root;"));
  auto r = run(label_child_repository(test::registry_client(where), test::registry_config(where), ModuleId("root"),
                                      ModuleId("x"), "main", "https://example.org/x.git"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("database: child repository label could not update the registry listing: "))
      << r.error().text();
}

}  // namespace
}  // namespace kavro::registry
