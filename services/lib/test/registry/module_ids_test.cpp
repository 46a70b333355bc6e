// Module ids on the real front: the registry refuses a new row whose id no
// module address can carry, and still reads the rows such ids were stored in
// before: upper-case ones as modules, the rest left out without failing the
// read for every other module.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db_front.hpp"
#include "file_helpers.hpp"
#include "kernel_fixture.hpp"
#include "registry/module_lookup.hpp"
#include "registry/registry_snapshot.hpp"
#include "registry_client.hpp"
#include "run_awaitable.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"

namespace kavro::registry {
namespace {

constexpr std::string_view kIdRule =
    "module id must be 1 to 64 characters of a-z, 0-9, _ and -, the first a letter or a digit";

std::string first_result(const nlohmann::json& answer) {
  return answer.is_array() && !answer.empty() ? answer[0]["result"].dump() : answer.dump();
}

TEST(ModuleIds, NewRowsTakeOnlyAddressableIdsAndStoredOnesStayReadable) {
  const auto where = test::fresh_database();
  test::TempDir module_root;
  test::load_kernel(where, module_root.path());
  test::expect_ok(test::root_sql(where,
                                 "CREATE module:root SET name = 'Root'; "
                                 "CREATE module:docs SET parent = module:root;"));

  struct Case {
    std::string_view name, id;  // the record id as SurrealQL writes it
    bool refused;
  };
  const Case cases[] = {
      {"lower case", "module:notes", false},
      {"leading digit", "module:`9lives`", false},
      {"hyphen and low line", "module:`a-b_c`", false},
      {"64 characters", "type::record('module', string::repeat('m', 64))", false},
      {"upper case", "module:Docs", true},
      {"all capitals", "module:DOCS", true},
      {"65 characters", "type::record('module', string::repeat('m', 65))", true},
      {"leading hyphen", "module:`-a`", true},
      {"leading low line", "module:_a", true},
      {"blank inside", "module:`my docs`", true},
      {"letter outside ASCII", "module:`d\u00f6cs`", true},
      {"number", "module:7", true},
      {"array", "module:['a']", true},
      {"object", "module:{ a: 1 }", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view verb : {"CREATE", "UPSERT"}) {
      SCOPED_TRACE(verb);
      const auto sql = fmt::format("{} {} SET parent = module:root, key = 'k{}';", verb, c.id, n++);
      const auto answer = test::root_sql(where, sql);
      const bool ok = answer.is_array() && !answer.empty() && answer[0]["status"] == "OK";
      EXPECT_EQ(!ok, c.refused) << first_result(answer);
      if (c.refused) {
        EXPECT_NE(first_result(answer).find(kIdRule), std::string::npos) << first_result(answer);
      }
      if (ok) test::expect_ok(test::root_sql(where, fmt::format("DELETE {};", c.id)));
    }
  }

  // Rows stored before the rule existed: the rule goes for a moment, as it
  // was absent on an older stack.
  test::expect_ok(test::root_sql(where, R"(
    REMOVE EVENT module_id_form ON module;
    CREATE module:Docs SET parent = module:root, key = 'upper';
    CREATE module:lower SET parent = module:Docs, key = 'below-upper';
    CREATE module:`my docs` SET parent = module:root, key = 'blank';
    CREATE module:under SET parent = module:`my docs`, key = 'below-blank';
    CREATE module_grant:g1 SET issuer = module:root, grantee = module:Docs, target = module:docs;
    CREATE module_grant:g2 SET issuer = module:root, grantee = module:`my docs`, target = module:docs;
  )"));
  test::expect_ok(test::root_sql(
      where, test::read_file(test::source_dir() /
                             "module-template/system/database/schema/020_tables/67_module/020_events.surql")));

  const auto client = test::registry_client(where);
  auto snapshot = test::run(read_registry_rows(ModuleId("root"), client));
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : snapshot->modules) ids.push_back(id.text());
  EXPECT_EQ(ids, (std::vector<std::string>{"Docs", "docs", "lower", "root"}));
  EXPECT_EQ(snapshot->modules.at(ModuleId("Docs")).key, "upper");
  EXPECT_EQ(snapshot->modules.at(ModuleId("lower")).parent->module.text(), "Docs");
  ASSERT_EQ(snapshot->grants.size(), 1u);
  EXPECT_EQ(snapshot->grants[0].grantee.module.text(), "Docs");
  // Addressed by its key path like any other module.
  auto path = resolve_child_key_path(*snapshot, {"upper", "below-upper"});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->back().text(), "lower");

  // A stored row keeps taking updates: the rule is about new ids only.
  test::expect_ok(
      test::root_sql(where, "UPDATE module:Docs SET name = 'Upper'; UPDATE module:`my docs` SET name = 'B';"));
}

}  // namespace
}  // namespace kavro::registry
