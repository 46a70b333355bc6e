// The legacy-layout rule of a child package and the path that holds a
// child's directory.

#include "module_substrate/placement.hpp"

#include <gtest/gtest.h>

#include "kernel/kernel_schema.hpp"

namespace kavro::module_substrate {
namespace {

TEST(CheckPackageLayout, RefusesEveryLegacyLeftover) {
  struct Case {
    std::string_view name;
    std::vector<std::string> paths;
    std::string want;  // empty: passes
  };
  // The cases fix which refusal wins: declaration.json alone at the root counts as mixed, not as
  // incomplete, and incomplete is left for a package that has neither declaration.
  const Case cases[] = {
      {"module layout", {"system/declaration.json", "README.md", "modules/x/y"}, ""},
      {"snapshots are no leftover", {"system/declaration.json", "database/snapshots/s1"}, ""},
      {"leftover tool",
       {"system/declaration.json", "README.md", "tools/run.sh"},
       "database: module layout is mixed: leftover tools/run.sh"},
      {"only the old declaration",
       {"declaration.json"},
       "database: module layout is mixed: declaration.json at the module root"},
      {"both declarations",
       {"declaration.json", "system/declaration.json"},
       "database: module layout is mixed: both declaration.json and system/declaration.json"},
      {"no declaration", {"system/web-app/package.json"}, "database: module layout is incomplete: no declaration.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> files;
    // Each file holds the same "x", so the verdicts here can come only from the paths.
    for (const auto& p : c.paths) files[p] = "x";
    auto got = check_package_layout(files);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      // Stops the test at a package wrongly accepted, since error() may not be read from a result
      // that holds a value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(ModulesDirectoryOf, ParentOrRefusal) {
  EXPECT_EQ(*modules_directory_of("/srv/m/system/modules/kid"), "/srv/m/system/modules");
  // Neither path has a parent other than itself: parent_path() gives "" for "" and "/" for "/", so
  // an unchecked parent would come back as if it were a modules directory.
  for (const char* bad : {"", "/"}) {
    SCOPED_TRACE(bad);
    auto got = modules_directory_of(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "database: child leftover path lost its modules directory");
  }
}

TEST(ModuleServiceSchema, AddsOnlyWhenAbsent) {
  std::map<std::string, std::string> files;
  module_service_schema(files);
  const auto path = std::string("system/database/schema/020_tables/module_service.surql");
  // Checked before the lookup below, because operator[] would insert an empty entry for a missing
  // path.
  ASSERT_TRUE(files.contains(path));
  EXPECT_EQ(files[path], kernel::MODULE_SERVICE_SCHEMA);
  // A package that brings its own file at this path keeps it: the second call must leave "mine" in
  // place.
  files[path] = "mine";
  module_service_schema(files);
  EXPECT_EQ(files[path], "mine");
}

}  // namespace
}  // namespace kavro::module_substrate
