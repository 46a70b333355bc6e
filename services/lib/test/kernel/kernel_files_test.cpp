// The kernel file set as the library knows it and as the module template
// holds it, and how it applies to a fresh module database.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "kernel/kernel_schema.hpp"
#include "kernel_test_fixture.hpp"
#include "password_hash.hpp"

namespace kavro::test {
namespace {

using kernel::KERNEL_REGISTRY_TEXTS;
using kernel::KERNEL_SCHEMA_FILES;
using kernel::KERNEL_SCHEMA_PATHS;

using test::read_file;

constexpr std::string_view kFullPrefix = "database/schema/";

TEST(KernelFiles, PathListIsSortedUniqueAndMatchesTheTemplate) {
  EXPECT_TRUE(std::ranges::is_sorted(KERNEL_SCHEMA_PATHS));
  EXPECT_EQ(std::ranges::adjacent_find(KERNEL_SCHEMA_PATHS), KERNEL_SCHEMA_PATHS.end());
  const auto on_disk = kernel_schema_relative_paths();
  const std::vector<std::string> listed(KERNEL_SCHEMA_PATHS.begin(), KERNEL_SCHEMA_PATHS.end());
  // Exactly the kernel paths, no other .surql file in the folder.
  EXPECT_EQ(on_disk, listed);
  for (const auto path : KERNEL_SCHEMA_PATHS) EXPECT_TRUE(kernel::is_kernel_schema_path(path)) << path;
  for (const auto* other : {"", "020_tables/user.surql", "020_tables/user/", "database/schema/030_buckets/repo.surql",
                            "030_buckets/repo.surq", "040_events/zz.surql"}) {
    EXPECT_FALSE(kernel::is_kernel_schema_path(other)) << other;
  }
}

TEST(KernelFiles, CarriedTextsAreTheTemplateFiles) {
  std::set<std::string_view> seen;
  for (const auto& file : KERNEL_SCHEMA_FILES) {
    SCOPED_TRACE(std::string(file.path));
    ASSERT_TRUE(file.path.starts_with(kFullPrefix));
    const auto relative = file.path.substr(kFullPrefix.size());
    EXPECT_TRUE(kernel::is_kernel_schema_path(relative));
    EXPECT_TRUE(seen.insert(relative).second) << "carried twice";
    EXPECT_FALSE(file.text.empty());
    EXPECT_EQ(file.text, read_file(kernel_schema_dir() / relative));
    EXPECT_EQ(kernel::carried_kernel_text(file.path), file.text);
  }
  // module_service is a registry text with a path, not a carried file.
  EXPECT_FALSE(seen.contains("020_tables/module_service.surql"));
  EXPECT_TRUE(kernel::carried_kernel_text("database/schema/020_tables/bot.surql").empty());
}

TEST(KernelFiles, RegistrySlotsAndTheModuleServiceSeed) {
  const auto dir = kernel_schema_dir();
  EXPECT_EQ(kernel::MODULE_SERVICE_SCHEMA_PATH, "database/schema/020_tables/module_service.surql");
  EXPECT_EQ(kernel::MODULE_SERVICE_SCHEMA, read_file(dir / "020_tables/module_service.surql"));
  EXPECT_EQ(KERNEL_REGISTRY_TEXTS[0], kernel::MODULE_SERVICE_SCHEMA);
  EXPECT_EQ(KERNEL_REGISTRY_TEXTS[1], kernel::MODULE_SERVICE_SCHEMA);
  EXPECT_EQ(KERNEL_REGISTRY_TEXTS[3], read_file(dir / "020_tables/user/020_home.surql"));
  EXPECT_EQ(KERNEL_REGISTRY_TEXTS[4], read_file(dir / "040_events/root_user.surql"));
  EXPECT_EQ(KERNEL_REGISTRY_TEXTS[5], read_file(dir / "020_tables/67_module/010_table.surql"));
  EXPECT_EQ(KERNEL_REGISTRY_TEXTS[6], read_file(dir / "020_tables/67_module/020_events.surql"));
  EXPECT_EQ(KERNEL_REGISTRY_TEXTS[7], read_file(dir / "020_tables/68_module_grant/010_table.surql"));
  // The registry form of the account table replaces what is stored.
  EXPECT_NE(KERNEL_REGISTRY_TEXTS[2].find("DEFINE TABLE OVERWRITE user SCHEMAFULL"), std::string_view::npos);
  EXPECT_NE(KERNEL_REGISTRY_TEXTS[2].find("DEFINE ACCESS OVERWRITE module_session"), std::string_view::npos);
}

// Everything the database reports about its schema: the database's own
// definitions and those of every table.
nlohmann::json schema_snapshot(KernelTest& t) {
  nlohmann::json snapshot;
  snapshot["db"] = t.root_value("INFO FOR DB;");
  for (const auto& [table, _] : snapshot["db"]["tables"].items()) {
    snapshot["tables"][table] = t.root_value("INFO FOR TABLE `" + table + "`;");
  }
  return snapshot;
}

using KernelApply = KernelTest;

// SetUp has applied every file once, in path order, and failed on any error.
TEST_F(KernelApply, SecondApplyChangesNothing) {
  const auto before = schema_snapshot(*this);
  ASSERT_TRUE(before["db"]["tables"].contains("user"));
  ASSERT_TRUE(before["db"]["buckets"].contains("repo"));
  for (const auto& [relative, text] : kernel_source(module_root())) {
    const auto answer = root_raw(text);
    for (const auto& statement : answer) {
      // A plain DEFINE of what exists is refused by the engine, and that
      // refusal is the whole effect; OVERWRITE and IF EXISTS forms succeed.
      if (statement.value("status", "") == "OK") continue;
      const std::string result = statement.value("result", "");
      EXPECT_TRUE(result.starts_with("The ") && result.find("' already exists") != std::string::npos)
          << relative << ": " << statement.dump();
    }
  }
  EXPECT_EQ(schema_snapshot(*this), before);
}

// Keys reach the disk as they are written: the engine's file backend would
// lower-case them, and a README.md would land as readme.md, where nothing
// that reads the module looks for it.
TEST_F(KernelApply, BucketIsBackedByTheModuleRootAndKeepsTheCaseOfKeys) {
  const auto info = root_value("INFO FOR DB;");
  const std::string bucket = info["buckets"]["repo"];
  EXPECT_NE(bucket.find("BACKEND 'file:" + module_root().string() + "?lowercase_paths=false'"), std::string::npos)
      << bucket;
  root("file::put(f\"repo:/Notes/MixedCaseProbe.md\", 'hello');");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(module_root() / "Notes")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"MixedCaseProbe.md"});
  EXPECT_EQ(root_value("RETURN <string> file::get(f\"repo:/Notes/MixedCaseProbe.md\");"), "hello");
}

TEST(KernelRegistry, TextsApplyInSlotOrderAndBindRootAccounts) {
  // The registry lives in the root namespace; the database name keeps tests apart.
  static int counter = 0;
  TestDatabase where{"root", "registry_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)};
  define_strict_database(where);
  // The params the account fields read, then the slots in order.
  expect_ok(root_sql(where, read_file(kernel_schema_dir() / "005_params/user_defaults.surql")));
  for (size_t slot = 0; slot < KERNEL_REGISTRY_TEXTS.size(); ++slot) {
    if (slot == 1) continue;  // the same text as slot 1
    SCOPED_TRACE("slot " + std::to_string(slot + 1));
    expect_ok(root_sql(where, KERNEL_REGISTRY_TEXTS[slot]));
  }
  // Only the root module's lifetime can admit root accounts.
  expect_ok(root_sql(where,
                     "CREATE module:root SET name = 'Root'; "
                     "CREATE user:admin SET name = 'Admin', email = 'admin@example.com', is_admin = true, "
                     "password_hash = " +
                         quick_password_hash_sql("admin-password") + ";"));
  const auto token = record_signin(where, "user", {{"email", "admin@example.com"}, {"password", "admin-password"}});
  ASSERT_TRUE(token);
  auto answer =
      token_sql(where, *token,
                "CREATE user:ann SET name = 'Ann', email = 'ann@example.com', password_hash = 'x' RETURN NONE;"
                "SELECT home_module, home_module_incarnation, root_subject, module_incarnation, "
                "must_reset_password FROM ONLY user:ann;");
  const auto results = expect_ok(answer.body);
  const auto incarnation = expect_ok(root_sql(where, "RETURN module:root.incarnation;"))[0];
  const auto& ann = results[1];
  EXPECT_EQ(ann["home_module"], "module:root");
  EXPECT_EQ(ann["home_module_incarnation"], incarnation);
  EXPECT_EQ(ann["module_incarnation"], incarnation);
  EXPECT_EQ(ann["root_subject"], "user:ann");
  EXPECT_EQ(ann["must_reset_password"], false);

  // Reassigning the home module is allowed; an unrelated update after the
  // home module was recreated under the same address is refused.
  expect_ok(root_sql(where, "CREATE module:other SET parent = module:root;"));
  answer = token_sql(where, *token, "UPDATE user:ann SET home_module = module:other;");
  EXPECT_EQ(KernelTest::first_error(answer), "");
  expect_ok(root_sql(where, "DELETE module:other; CREATE module:other SET parent = module:root;"));
  answer = token_sql(where, *token, "UPDATE user:ann SET timezone = 'Europe/Oslo';");
  EXPECT_NE(KernelTest::first_error(answer).find("user home-module lifetime changed without explicit reassignment"),
            std::string::npos)
      << answer.body.dump();

  // The registry is no module's child list: a lifetime a system session
  // gives a child of the root is not taken.
  expect_ok(root_sql(where,
                     "CREATE module:given SET parent = module:root, "
                     "incarnation = u'0190a1b2-0000-7000-8000-000000000002';"));
  EXPECT_NE(expect_ok(root_sql(where, "RETURN <string>module:given.incarnation;"))[0],
            "0190a1b2-0000-7000-8000-000000000002");

  // With the root module disabled, no root account can be admitted.
  expect_ok(root_sql(where, "UPDATE module:root SET enabled = false;"));
  answer =
      token_sql(where, *token, "CREATE user:bob SET name = 'Bob', email = 'bob@example.com', password_hash = 'x';");
  EXPECT_NE(KernelTest::first_error(answer).find("root account admission requires an active root module"),
            std::string::npos)
      << answer.body.dump();
}

}  // namespace
}  // namespace kavro::test
