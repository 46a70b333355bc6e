// Every DEFINE FIELD of the kernel schema against the definition the engine
// renders for it in INFO FOR TABLE (golden/kernel_field_renderings.json,
// captured from the front with golden/capture_kernel_renderings.py): the
// rendering scans cleanly and says what the source says, so re-applying an
// unchanged schema never halts on a false finding.

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "json/reader.hpp"
#include "schema_apply/additive_gate.hpp"
#include "schema_apply/assert_compare.hpp"
#include "schema_apply/field_clauses.hpp"
#include "schema_apply/root_account_form.hpp"
#include "schema_apply/source_files.hpp"
#include "source_dir.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;

const stdfs::path kSource = kavro::test::source_dir();

TEST(KernelRenderings, EveryKernelFieldScansAndComparesEqual) {
  auto golden =
      json::read(test::read_file(kSource / "services/lib/test/schema_apply/golden/kernel_field_renderings.json"));
  ASSERT_TRUE(golden);
  std::map<std::pair<std::string, std::string>, DefineFieldClauses> live;
  for (const auto& table : golden->members()) {
    for (const auto& field : table.value.members()) {
      const auto scan = scan_define_field_clauses(field.value.as_string());
      ASSERT_TRUE(scan.issues.empty()) << field.value.as_string() << ": " << scan.issues[0].message;
      ASSERT_EQ(scan.definitions.size(), 1u) << field.value.as_string();
      const auto& d = scan.definitions[0];
      EXPECT_EQ(d.table, table.name);
      live[{d.table, d.field}] = d;
    }
  }
  auto files = list_schema_sources(kSource / "module-template/system/database/schema");
  ASSERT_TRUE(files);
  std::size_t compared = 0;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& file : *files) {
    const auto scan = scan_define_field_clauses(test::read_file(file));
    EXPECT_TRUE(scan.issues.empty()) << file << ": " << (scan.issues.empty() ? "" : scan.issues[0].message);
    for (const auto& source : scan.definitions) {
      SCOPED_TRACE(source.table + "." + source.field);
      const auto it = live.find({source.table, source.field});
      ASSERT_NE(it, live.end());
      const auto& rendered = it->second;
      ASSERT_EQ(rendered.type_clause.has_value(), source.type_clause.has_value());
      if (source.type_clause) {
        EXPECT_EQ(type_alternatives(canonical_type_text(*rendered.type_clause)),
                  type_alternatives(canonical_type_text(*source.type_clause)))
            << *rendered.type_clause << " vs " << *source.type_clause;
      }
      EXPECT_TRUE(asserts_equivalent(rendered.assert_clause, source.assert_clause))
          << rendered.assert_clause.value_or("<none>") << " vs " << source.assert_clause.value_or("<none>");
      EXPECT_TRUE(is_additive_field_change(rendered.type_clause, rendered.assert_clause, source.type_clause,
                                           source.assert_clause));
      seen.insert(it->first);
      ++compared;
    }
  }
  EXPECT_GT(compared, 0u);
  // What the sources do not define is what the engine adds by itself: the
  // element field of every array field.
  for (const auto& [key, unused] : live) {
    if (!seen.contains(key)) {
      EXPECT_TRUE(key.second.ends_with(".*")) << key.first << "." << key.second;
    }
  }
}

// A database that carries the kernel's earlier module.parent guard (as the
// engine rendered it) takes the current source through the additive gate:
// the guard now lets a module database hold copies of registry rows.
TEST(KernelRenderings, TheModuleParentGuardWidensThroughTheGate) {
  const std::string live_type = "none | record<module>";
  const std::string live_assert =
      "{ IF $this.id = (module:root) { THROW 'module:root parent must be NONE' }; IF $value = $this.id { THROW "
      "'module.parent cannot point to itself' }; IF !record::exists($value) { THROW 'module.parent must exist' }; "
      "RETURN true; }";
  const auto scan = scan_define_field_clauses(
      test::read_file(kSource / "module-template/system/database/schema/020_tables/67_module/010_table.surql"));
  const auto parent = std::ranges::find_if(scan.definitions, [](const auto& d) { return d.field == "parent"; });
  ASSERT_NE(parent, scan.definitions.end());
  EXPECT_TRUE(is_additive_field_change(live_type, live_assert, parent->type_clause, parent->assert_clause));
  // Not the other way round, and not for any other change of the guard.
  EXPECT_FALSE(is_additive_field_change(parent->type_clause, parent->assert_clause, live_type, live_assert));
  auto other = *parent->assert_clause;
  other.replace(other.find("session::ns() != 'root'"), 23, "true");
  EXPECT_FALSE(is_additive_field_change(live_type, live_assert, parent->type_clause, other));
}

// A root the local stack placed with an earlier build
// (golden/earlier_root_account_renderings.json: its account tables as the
// engine rendered them, before the home module assertion read the stored
// link as itself) takes what its sync is now given for the kernel files
// through the additive gate: the kernel files with the root's own form laid
// over them.
TEST(KernelRenderings, AnEarlierRootTakesItsAccountFormThroughTheGate) {
  auto golden = json::read(
      test::read_file(kSource / "services/lib/test/schema_apply/golden/earlier_root_account_renderings.json"));
  ASSERT_TRUE(golden);
  std::map<std::pair<std::string, std::string>, DefineFieldClauses> live;
  for (const auto& table : golden->members()) {
    for (const auto& field : table.value.members()) {
      const auto scan = scan_define_field_clauses(field.value.as_string());
      ASSERT_EQ(scan.definitions.size(), 1u) << field.value.as_string();
      live[{table.name, field.name}] = scan.definitions[0];
    }
  }
  const auto schema = kSource / "module-template/system/database/schema";
  std::map<std::string, std::string> sources;
  auto files = list_schema_sources(schema);
  ASSERT_TRUE(files);
  for (const auto& file : *files) {
    sources.emplace("database/schema/" + file.lexically_relative(schema).generic_string(), test::read_file(file));
  }
  const auto laid = lay_root_account_form(sources);
  std::size_t compared = 0;
  for (const auto& [key, text] : sources) {
    const auto at = laid.find(key);
    for (const auto& next : scan_define_field_clauses(at != laid.end() ? at->second : text).definitions) {
      const auto was = live.find({next.table, next.field});
      if (was == live.end()) continue;
      SCOPED_TRACE(next.table + "." + next.field);
      EXPECT_TRUE(is_additive_field_change(was->second.type_clause, was->second.assert_clause, next.type_clause,
                                           next.assert_clause))
          << was->second.assert_clause.value_or("<none>") << " -> " << next.assert_clause.value_or("<none>");
      ++compared;
    }
  }
  EXPECT_EQ(compared, live.size());
  // The home module's earlier assertion widens to the later one, not back.
  const auto& home = live.at({"user", "home_module"});
  EXPECT_FALSE(is_additive_field_change(home.type_clause,
                                        std::string("$value = $before OR $value = NONE OR record::exists($value)"),
                                        home.type_clause, home.assert_clause));
}

// A database whose connections carry the earlier ask/allow rule takes the
// use-rule field through the gate: the rule names are an added alternative.
TEST(KernelRenderings, TheUseRuleOfConnectionsWidensThroughTheGate) {
  const std::string live_type = "string";
  const std::string live_assert = "$value INSIDE ['ask', 'allow']";
  const auto scan = scan_define_field_clauses(
      test::read_file(kSource / "module-template/system/database/schema/020_tables/bot_mcp.surql"));
  const auto rule = std::ranges::find_if(scan.definitions,
                                         [](const auto& d) { return d.table == "bot_mcp" && d.field == "use_rule"; });
  ASSERT_NE(rule, scan.definitions.end());
  EXPECT_TRUE(is_additive_field_change(live_type, live_assert, rule->type_clause, rule->assert_clause));
  EXPECT_FALSE(is_additive_field_change(rule->type_clause, rule->assert_clause, live_type, live_assert));
}

}  // namespace
}  // namespace kavro::schema_apply
