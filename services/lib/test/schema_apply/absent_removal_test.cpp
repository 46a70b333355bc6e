// Which ledger rows the absent removal plans, the missing-path walk, the
// retired-audience census answer, and the bot readme mirror's pure pieces.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "json/reader.hpp"
#include "schema_apply/absent_removal.hpp"
#include "schema_apply/bot_readme.hpp"
#include "schema_apply/kernel_owned.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;
using test::write_file;

// Builds one ledger row as JSON text. The doubled braces are fmt escapes for literal ones.
// Arguments are inserted without JSON escaping, so they must hold no quotes or backslashes. An
// empty hash selects the default of 64 lowercase hex digits, so an empty stored hash can't be
// expressed through this helper.
std::string row(std::string_view ns, std::string_view key, std::string_view path, std::string_view hash = {}) {
  const std::string h = hash.empty() ? std::string(64, 'c') : std::string(hash);
  return fmt::format(R"({{"ns":"{}","key":"{}","val":{{"source_path":"{}","file_hash":"{}","statement_hash":"{}"}}}})",
                     ns, key, path, h, std::string(64, 'd'));
}

// A row is planned for removal only if its source file is gone and nothing else speaks for the
// object. Most cases change one detail of the row "table::gone" from gone.surql, so a wrong answer
// points to the rule that broke.
TEST(AbsentRemoval, CandidatesAreRowsOfGoneFilesThatNothingDefines) {
  test::TempDir dir;
  const auto project = dir.path();
  write_file(project / "database/schema/kept.surql", "DEFINE TABLE kept;\n");
  // An ordinary file, used below as if it were a folder. A path beneath it can't exist, yet it
  // does not count as gone.
  write_file(project / "database/schema/file.surql", "");
  // Defines a field on the table `still`, not the table itself. That is enough to keep the row
  // "table::still" from being planned.
  const DefinedSet defined{{"field", "a", "still"}};
  const auto kernel = compiled_kernel_contract();
  // The prefix is matched against a whole folder name: 900_extension/acme/ is left alone, while
  // 900_extension/acmex/ and 900_extension/other/ are planned as usual.
  const std::vector<std::string> prefixes{"acme"};
  struct Case {
    std::string row;
    std::string planned;  // target text, or empty for none
  };
  // Rows that are malformed or out of scope yield no plan: a scoped namespace, a single colon, an
  // empty name, an unsupported kind, a path with "..", another extension, or a hash in capitals. A
  // function needs its fn:: prefix, so "function::greet" is passed over while "function::fn::f" is
  // planned.
  const Case cases[] = {
      {row("schema", "table::gone", "database/schema/gone.surql"), "table::gone"},
      {row("schema", "field:t:a.b", "database/schema/sub/dir/gone.surql"), "field:t:a.b"},
      {row("schema", "function::fn::f", "database/schema/gone.surql"), "function::fn::f"},
      {row("schema", "table::gone", "database/schema/kept.surql"), ""},
      {row("schema", "table::gone", "database/schema/file.surql/x.surql"), ""},
      {row("schema@scope", "table::gone", "database/schema/gone.surql"), ""},
      {row("schema", "table:gone", "database/schema/gone.surql"), ""},
      {row("schema", "table::", "database/schema/gone.surql"), ""},
      {row("schema", "analyzer::a", "database/schema/gone.surql"), ""},
      {row("schema", "table::gone", "database/schema/../gone.surql"), ""},
      {row("schema", "table::gone", "database/schema/gone.sql"), ""},
      {row("schema", "table::gone", "database/schema/gone.surql", std::string(64, 'C')), ""},
      {row("schema", "table::__x", "database/schema/gone.surql"), ""},
      {row("schema", "table::repo_node", "database/schema/gone.surql"), ""},
      {row("schema", "table::still", "database/schema/gone.surql"), ""},
      {row("schema", "function::greet", "database/schema/gone.surql"), ""},
      {row("schema", "table::p", "database/schema/900_extension/acme/p.surql"), ""},
      {row("schema", "table::p", "database/schema/900_extension/acmex/p.surql"), "table::p"},
      {row("schema", "table::p", "database/schema/900_extension/other/p.surql"), "table::p"},
  };
  for (const auto& c : cases) {
    auto got = absent_removal_candidate(*json::read(c.row), project, defined, kernel, prefixes);
    // The outer result reports failure and the inner optional reports whether there is a
    // candidate. A row that is passed over must be a success without a candidate, even when it is
    // malformed.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got ? (*got)->target.text() : std::string(), c.planned) << c.row;
    if (*got) {
      EXPECT_EQ((*got)->source.substr(0, 16), "database/schema/");
    }
  }
}

// Zero and no answer must stay distinct: a count of 0 is a real result, while an empty list, a
// negative or fractional count, or a wrong shape gives nothing. A caller can then avoid reading a
// broken answer as an empty table.
TEST(AbsentRemoval, CensusAnswers) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {{"[]", std::nullopt},
                                                                             {R"([{"count":3}])", 3},
                                                                             {R"([{"count":0}])", 0},
                                                                             {R"([{"count":-1}])", std::nullopt},
                                                                             {R"([{"count":1.5}])", std::nullopt},
                                                                             {R"({"count":3})", std::nullopt},
                                                                             {"[3]", std::nullopt},
                                                                             {"null", std::nullopt}};
  for (const auto& [answer, count] : cases) EXPECT_EQ(census_count(*json::read(answer)), count) << answer;
}

// The table comes first in the input and must come out last. Removing a table in SurrealDB takes
// its fields and indexes with it, so removals of those have to run before it.
TEST(AbsentRemoval, PlansSortTablesLastAndTableChecksCoverChildren) {
  std::vector<PlannedRemoval> ops;
  for (const SchemaEntityKey& key : std::initializer_list<SchemaEntityKey>{{EntityKind::kTable, "a", {}},
                                                                           {EntityKind::kField, "x", "a"},
                                                                           {EntityKind::kFunction, "fn::f", {}},
                                                                           {EntityKind::kIndex, "i", "a"}}) {
    ops.push_back(PlannedRemoval{key, *entity_key_text(key), "database/schema/a.surql", {}});
  }
  sort_for_removal(ops);
  std::vector<std::string> order;
  for (const auto& op : ops) order.push_back(op.target.text());
  EXPECT_EQ(order, (std::vector<std::string>{"index:a:i", "field:a:x", "function::fn::f", "table::a"}));
  // With `a` occupied, the check fails for the index on it (ops[0]) as well as for the table
  // itself (ops[3]). The function (ops[2]) belongs to no table and passes. The indexes rely on the
  // sorted order checked above.
  const std::set<std::string, std::less<>> occupied{"a"};
  EXPECT_FALSE(schema_object_table_check(occupied, ops[0]));
  EXPECT_FALSE(schema_object_table_check(occupied, ops[3]));
  EXPECT_TRUE(schema_object_table_check(occupied, ops[2]));
}

// A path is absent only when the walk meets a name that does not exist, at the end or in a parent
// folder. A file standing where a folder is needed, or a ".." in the path, answers false, so doubt
// never leads to a removal.
TEST(AbsentRemoval, MissingPathWalk) {
  test::TempDir dir;
  write_file(dir.path() / "d/file.surql", "");
  const std::pair<std::string_view, bool> cases[] = {{"d/file.surql", false}, {"d/gone.surql", true},
                                                     {"gone/x.surql", true},  {"d/file.surql/x", false},
                                                     {"d/../gone", false},    {"d", false}};
  for (const auto& [path, absent] : cases) EXPECT_EQ(*source_path_absent(dir.path(), path), absent) << path;
}

// Keys are lowercase letters and digits with single hyphens between them, 1 to 80 characters long.
// The lengths 80 and 81 pin both sides of the upper limit.
TEST(BotReadme, KeysAndLabels) {
  for (std::string_view key : {"a", "a-b", "a1-b2-c3"}) EXPECT_TRUE(is_bot_key(key)) << key;
  const std::string long_key(81, 'a');
  for (std::string_view key : std::initializer_list<std::string_view>{"A", "a_b", "-a", "a-", "a--b", "", long_key}) {
    EXPECT_FALSE(is_bot_key(key)) << key;
  }
  EXPECT_TRUE(is_bot_key(std::string(80, 'a')));
  // A key that is not a string falls back to the id, shown as JSON with its quotes. An empty
  // string key does not fall back, although an id is there. The \n is a JSON escape, so that key
  // holds a real line break once parsed.
  const std::pair<std::string_view, std::string_view> labels[] = {{R"({"key":"k","id":"bot:x"})", "k"},
                                                                  {R"({"key":5,"id":"bot:x"})", "\"bot:x\""},
                                                                  {R"({"key":"","id":"bot:x"})", "unknown"},
                                                                  {R"({"key":"a\nb"})", "unknown"},
                                                                  {"[1]", "unknown"},
                                                                  {"{}", "unknown"}};
  for (const auto& [row, label] : labels) EXPECT_EQ(bot_row_label(*json::read(row)), label) << row;
}

// Covers first how the shipped event is found, then how a declared administrator policy blocks the
// work. Both parts use the same project folder, so the later steps depend on the files left by the
// earlier ones.
TEST(BotReadme, ShippedGuardAndDeclaredPolicy) {
  test::TempDir dir;
  const auto root = dir.path();
  write_file(root / "database/deruvudira.toml", "");
  write_file(root / "database/schema/010.surql", "DEFINE TABLE bot;\n");
  // The schema defines the table but no such event yet, which is a valid answer of nothing and not
  // an error.
  EXPECT_EQ(*shipped_instruction_guard(root), std::nullopt);
  const auto guard_file = root / "database/schema/040_events/bot.surql";
  // Each call overwrites the same file, so the texts below are judged one at a time and never add
  // up.
  const auto shipped = [&](std::string_view text) {
    write_file(guard_file, std::string(text));
    return shipped_instruction_guard(root).value();
  };
  // The answer is the bare statement with its semicolon; the comment line above it is dropped.
  EXPECT_EQ(shipped("-- guard\nDEFINE EVENT refuse_unauthorised_bot_instructions ON bot WHEN true THEN {};\n"),
            "DEFINE EVENT refuse_unauthorised_bot_instructions ON bot WHEN true THEN {};");
  EXPECT_EQ(shipped("REMOVE EVENT refuse_unauthorised_bot_instructions ON bot;\n"), std::nullopt);
  // Two definitions of the event give no answer, rather than the first or the last one.
  EXPECT_EQ(shipped("DEFINE EVENT refuse_unauthorised_bot_instructions ON bot THEN {};\n"
                    "DEFINE EVENT OVERWRITE refuse_unauthorised_bot_instructions ON bot THEN {};\n"),
            std::nullopt);
  EXPECT_EQ(shipped("DEFINE EVENT other ON bot THEN {};\n"), std::nullopt);

  // There is no database/admin folder at this point, so no policy is declared and the check
  // passes.
  EXPECT_TRUE(check_declared_instruction_policy(root));
  write_file(root / "database/admin/010_guard.surql",
             "-- KAVRO ADMIN OVERRIDE event refuse_unauthorised_bot_instructions ON bot\n"
             "DEFINE EVENT OVERWRITE refuse_unauthorised_bot_instructions ON bot THEN {} COMMENT 'local';\n");
  // Puts a shipped definition back, since the last text written here defined another event. Its
  // COMMENT differs from the administrator's, and the check now refuses, naming the
  // administrator's file.
  write_file(guard_file, "DEFINE EVENT refuse_unauthorised_bot_instructions ON bot THEN {} COMMENT 'guard';\n");
  auto declared = check_declared_instruction_policy(root);
  ASSERT_FALSE(declared);
  EXPECT_EQ(
      declared.error().message(),
      "schema_migration: refused: bot readme mirror was not cleared: declared administrator instruction policy in "
      "database/admin/010_guard.surql requires a policy-preserving migration before retiring bot.readme");
}

}  // namespace
}  // namespace kavro::schema_apply
