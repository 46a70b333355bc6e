#include <gtest/gtest.h>

#include "conversion/capture_gate.hpp"
#include "json/reader.hpp"
#include "session/repo_bucket_rebind.hpp"
#include "session/service_session.hpp"

namespace kavro::session {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::read(text);
  if (!v) throw std::runtime_error("bad test json");
  return std::move(*v);
}

TEST(ServicePrincipalRowsTest, ExactlyOneEnabledAdministratorWithASimpleId) {
  struct Case {
    std::string_view name, reply, want;  // want: the id, or the error text
  };
  const std::vector<Case> cases = {
      {"one row", R"([{"id":"module_service:dedidiv","enabled":true,"is_admin":true}])", "module_service:dedidiv"},
      {"not an array", R"({"id":"module_service:x"})",
       R"(target module principal lookup failed: target service lookup returned non-array value: {"id":"module_service:x"})"},
      {"no row", "[]",
       "target module principal lookup failed: module `alpha` stage `s1` has no exact DEDIDIV service principal"},
      {"two rows",
       R"([{"id":"module_service:a","enabled":true,"is_admin":true},{"id":"module_service:b","enabled":true,"is_admin":true}])",
       "target module principal lookup failed: module `alpha` stage `s1` has more than one exact DEDIDIV service "
       "principal"},
      {"enabled missing", R"([{"id":"module_service:a","is_admin":true}])",
       "target module principal lookup failed: enabled is missing or not a bool"},
      {"is_admin a text", R"([{"id":"module_service:a","enabled":true,"is_admin":"true"}])",
       "target module principal lookup failed: is_admin is missing or not a bool"},
      {"not an administrator", R"([{"id":"module_service:a","enabled":true,"is_admin":false}])",
       "module session principal is inactive"},
      {"disabled", R"([{"id":"module_service:a","enabled":false,"is_admin":true}])",
       "module session principal is inactive"},
      {"id not a text", R"([{"id":5,"enabled":true,"is_admin":true}])",
       "target module principal lookup failed: id is missing or not a string"},
      {"a user record", R"([{"id":"user:dedidiv","enabled":true,"is_admin":true}])",
       "target module principal lookup failed: target service lookup returned non-module_service record "
       "`user:dedidiv`"},
      {"an empty token", R"([{"id":"module_service:","enabled":true,"is_admin":true}])",
       "target module principal lookup failed: target service lookup returned non-module_service record "
       "`module_service:`"},
      {"a token with a dot", R"([{"id":"module_service:a.b","enabled":true,"is_admin":true}])",
       "target module principal lookup failed: target service lookup returned non-module_service record "
       "`module_service:a.b`"},
      // A generated id with a leading digit comes back quoted.
      {"a quoted generated id", R"([{"id":"module_service:⟨700we2e5l09cng0gv6zq⟩","enabled":true,"is_admin":true}])",
       "module_service:⟨700we2e5l09cng0gv6zq⟩"},
      {"a quoted token with a dot", R"([{"id":"module_service:`a.b`","enabled":true,"is_admin":true}])",
       "target module principal lookup failed: target service lookup returned non-module_service record "
       "`module_service:`a.b``"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_service_principal_rows("alpha", "s1", parse(c.reply));
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

TEST(ServiceRevalidationTest, TheRootAndEveryChainModuleInOrder) {
  registry::RegistrySnapshot snapshot;
  snapshot.root = module::ModuleId("root");
  const module::ModuleRef root{module::ModuleId("root"), module::ModuleIncarnation("r-1")};
  const module::ModuleRef alpha{module::ModuleId("alpha"), module::ModuleIncarnation("a-1")};
  snapshot.modules[root.module] = registry::RegistryModuleEntry{root, "root", std::nullopt, true};
  snapshot.modules[alpha.module] = registry::RegistryModuleEntry{alpha, "alpha", root, true};

  auto root_only = build_service_revalidation(snapshot, root.module, {});
  ASSERT_TRUE(root_only);
  EXPECT_EQ(root_only->text,
            "BEGIN TRANSACTION;\n"
            "LET $module_0 = SELECT incarnation, parent, parent_incarnation, enabled FROM ONLY "
            "type::record('module', $module_0_id);\n"
            "IF $module_0 = NONE\nOR $module_0.enabled != true\nOR <string>$module_0.incarnation != "
            "$module_0_incarnation {\nTHROW 'module identity changed or is disabled before admission';\n};\n"
            "IF $module_0.parent != NONE OR $module_0.parent_incarnation != NONE {\nTHROW 'module root shape changed "
            "before admission';\n};\n"
            "COMMIT TRANSACTION;\n");
  EXPECT_EQ(root_only->bindings, (std::vector<std::pair<std::string, std::string>>{{"module_0_id", "root"},
                                                                                   {"module_0_incarnation", "r-1"}}));

  auto child = build_service_revalidation(snapshot, root.module, {registry::ChainEntry{alpha, "alpha"}});
  ASSERT_TRUE(child);
  EXPECT_NE(child->text.find("THROW 'module parent lifetime changed before admission'"), std::string::npos);
  EXPECT_EQ(child->bindings.size(), 6u);
  EXPECT_EQ(child->bindings.back(), (std::pair<std::string, std::string>{"module_1_parent_incarnation", "r-1"}));

  const module::ModuleRef ghost{module::ModuleId("ghost"), module::ModuleIncarnation("g-1")};
  EXPECT_FALSE(build_service_revalidation(snapshot, root.module, {registry::ChainEntry{ghost, "ghost"}}));
}

TEST(RepoBucketRebindTest, OnlyTheKnownShapeIsRewritten) {
  struct Case {
    std::string_view name, prior, want;
  };
  const std::vector<Case> cases = {
      {"read-only, double quotes", R"(DEFINE BUCKET repo READONLY BACKEND "file:/m/modules/a" PERMISSIONS FULL)",
       "DEFINE BUCKET OVERWRITE repo READONLY BACKEND $modern_backend PERMISSIONS FULL"},
      {"writable, single quotes", "DEFINE BUCKET repo BACKEND 'file:/m/modules/a' PERMISSIONS FULL",
       "DEFINE BUCKET OVERWRITE repo BACKEND $modern_backend PERMISSIONS FULL"},
      {"an escaped quote inside", R"(DEFINE BUCKET repo BACKEND "file:/m/\"x\" PERMISSIONS NONE" PERMISSIONS NONE)",
       "DEFINE BUCKET OVERWRITE repo BACKEND $modern_backend PERMISSIONS NONE"},
      {"no permissions", R"(DEFINE BUCKET repo BACKEND "file:/m/modules/a")", kUnrecognizedRepoBucket},
      {"no closing quote", R"(DEFINE BUCKET repo BACKEND "file:/m PERMISSIONS FULL)", kUnrecognizedRepoBucket},
      {"text before permissions", R"(DEFINE BUCKET repo BACKEND "file:/m" COMMENT 'x' PERMISSIONS FULL)",
       kUnrecognizedRepoBucket},
      {"another bucket", R"(DEFINE BUCKET repos BACKEND "file:/m" PERMISSIONS FULL)", kUnrecognizedRepoBucket},
      {"no backend", "DEFINE BUCKET repo PERMISSIONS FULL", kUnrecognizedRepoBucket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rebind_repo_bucket_ddl(c.prior);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(RepoBucketRebindTest, DirectoriesFollowTheChainKeys) {
  const module::ModuleRef a{module::ModuleId("a"), module::ModuleIncarnation("1")};
  const module::ModuleRef b{module::ModuleId("b"), module::ModuleIncarnation("2")};
  const registry::ModuleChain chain{{a, "docs"}, {b, "notes"}};
  EXPECT_EQ(module_repo_directory("/m", chain, false), "/m/system/modules/docs/system/modules/notes");
  EXPECT_EQ(module_repo_directory("/m", chain, true), "/m/modules/docs/modules/notes");
}

}  // namespace
}  // namespace kavro::session

namespace kavro::session {
namespace {

TEST(CaptureLimitsTest, SettingsAboveTheCeilingsAreCapped) {
  limit_settings::FilesLimits files;
  files.snapshot_depth_max = 5000;
  files.snapshot_files_max = 2000000;
  files.snapshot_entries_max = 9000000;
  auto capped = conversion::capped_capture_limits(files);
  EXPECT_EQ(capped.limits.snapshot_depth_max, 2048u);
  EXPECT_EQ(capped.limits.snapshot_files_max, 1000000u);
  EXPECT_EQ(capped.limits.snapshot_entries_max, 4000000u);
  EXPECT_EQ(capped.entries_allowance, 4000000u);
  files.snapshot_depth_max = 3;
  files.snapshot_files_max = 4;
  files.snapshot_entries_max = 5;
  capped = conversion::capped_capture_limits(files);
  EXPECT_EQ(capped.limits.snapshot_depth_max, 3u);
  EXPECT_EQ(capped.limits.snapshot_files_max, 4u);
  EXPECT_EQ(capped.entries_allowance, 5u);
}

}  // namespace
}  // namespace kavro::session
