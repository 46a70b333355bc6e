// apply_schema's coded failure texts and the members a successful apply takes
// over from the pipeline's reports.

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "module_tools/apply_schema.hpp"
#include "module_tools/apply_schema_operands.hpp"

namespace kavro::module_tools {
namespace {

// Pins the exact texts that callers of apply_schema see, and the JSON a successful apply collects.
// Raw failure text goes through classify_apply_failure, where the first matching rule decides, or
// through migration_failed_error, which lets refusals through and replaces the rest with one fixed
// sentence. The path test needs real folders on disk, while the others work on strings and JSON
// alone. The result test applies several reports to one object in turn, so its calls depend on
// their order.
constexpr std::string_view kPlanRefused =
    "apply_schema: refused: the schema plan was refused before sync. Inspect the selected module. This is not "
    "success and does not invent rollback.";
constexpr std::string_view kTimedOut =
    "apply_schema: timed_out: DeruvudIra timed out; inspect the selected module before retrying";
// Says that nothing was synced, which holds for a dry-run alone; the apply text below must warn of
// effects already committed instead.
constexpr std::string_view kDryRunAdvice =
    "the database could not parse the source during dry-run. The dry-run halted before schema sync. This is not "
    "success and does not invent rollback.";
constexpr std::string_view kApplyAdvice =
    "the database could not parse the source during apply. Inspect the definition and the selected database before "
    "retrying; earlier effects may already be committed. This is not success and does not invent rollback.";

// Several inputs would fit more than one rule, so moving a rule in the classifier can change an
// answer without any text changing. One example is a dry-run failure that also says "halted": it
// must give the generic text, not the refused plan.
TEST(ClassifyApplyFailure, RulesInOrder) {
  // Common start of the syntax error answers; the file, the position and the advice for the phase
  // follow in that order, and the first two may be absent.
  const std::string syntax = "apply_schema: apply_failed: schema_syntax_error: ";
  const std::string file = "database/schema/010_tables/user.surql";
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases{
      {"extension halt kept whole without the database prefix",
       "database: Schema apply halted: the reserved extension area (900_extension/) is ADDITIVE-ONLY.",
       "apply_schema: refused: Schema apply halted: the reserved extension area (900_extension/) is ADDITIVE-ONLY."},
      {"other halt gets the fixed text", "database: Schema apply halted: a DEFINE lacks its COMMENT clause",
       std::string(kPlanRefused)},
      {"static guards", "static schema guards refused: x", "apply_schema: refused: x"},
      {"path not UTF-8", "database: module schema path is not UTF-8",
       "apply_schema: project_unavailable: schema path is not UTF-8"},
      {"no project", "database: module has no DeruvudIra project here",
       "apply_schema: project_unavailable: this admitted module has no DeruvudIra project"},
      {"tool failure beats the halted rule", "DeruvudIra dry-run failed; runtime apply halted before schema sync. boom",
       generic_apply_failure()},
      {"dry-run syntax error with file and arrow position",
       "DeruvudIra dry-run failed; schema file './" + file + "': Parse error: unexpected token\n   --> [3:14]\n",
       syntax + file + ":3:14: " + std::string(kDryRunAdvice)},
      {"apply syntax error names the apply phase",
       "DeruvudIra apply failed: schema file '" + file + "': Parse error\r\n  --> [3:14]\r\n",
       syntax + file + ":3:14: " + std::string(kApplyAdvice)},
      {"bad arrow positions are skipped",
       "DeruvudIra apply failed: Parse error\n--> [0:5]\n--> [1234567:1]\n--> [2:9]\n",
       syntax + "line 2 column 9: " + std::string(kApplyAdvice)},
      {"arrow without bracket ends the search", "DeruvudIra apply failed: Parse error\n--> [3:14\nnear at 5:6",
       syntax + std::string(kApplyAdvice)},
      {"position after the last at", "DeruvudIra apply failed: Parse error at 1:1 and at 12:7.",
       syntax + "line 12 column 7: " + std::string(kApplyAdvice)},
      {"blank inside the at position", "DeruvudIra apply failed: Parse error at 12: 7",
       syntax + std::string(kApplyAdvice)},
      {"file outside the schema folder is no prefix",
       "DeruvudIra apply failed: schema file 'database/seed/a.surql': Parse error", syntax + std::string(kApplyAdvice)},
      {"database parse wording", "database: DeruvudIra apply failed: There was a problem with the database: Parse",
       syntax + std::string(kApplyAdvice)},
      {"non-DEFINE with file", "DeruvudIra apply failed: error applying " + file + ": contains a non-DEFINE statement",
       "apply_schema: apply_failed: schema_source_invalid: " + file +
           ": schema files accept DEFINE statements only. Remove executable migration statements from schema "
           "source. Retire owned objects with an authored database/migrations/<id>.json plan, previewed and "
           "confirmed through apply_schema migration or kavro apply --migration."},
      {"namespace definition", "DeruvudIra dry-run failed; contains DEFINE NAMESPACE/DATABASE",
       "apply_schema: apply_failed: schema_source_invalid: namespace and database definitions are outside this "
       "module's schema apply."},
      {"unsupported definition", "DeruvudIra dry-run failed; contains an unsupported DEFINE statement",
       "apply_schema: apply_failed: schema_source_invalid: DeruvudIra does not support this schema definition."},
      {"function argument type", "DeruvudIra apply failed: Incorrect arguments for function string::len()",
       "apply_schema: apply_failed: schema_type_error: the database rejected a function argument type. Inspect the "
       "source definition and the selected database before retrying; earlier effects may already be committed."},
      {"unauthorized", "DeruvudIra apply failed: HTTP status client error (401 Unauthorized) for url",
       "apply_schema: apply_failed: authentication_failed: the database rejected an apply connection. Inspect "
       "migration state and connection readiness before retrying."},
      {"tool timed out", "DeruvudIra apply failed: sync timed out", std::string(kTimedOut)},
      {"short text never stripped", "timed out", std::string(kTimedOut)},
      {"pack lock", "database: schema apply: the pack lock is unreadable",
       "apply_schema: refused: schema apply: the pack lock is unreadable"},
      {"stranding probe", "schema apply: the stranding probe failed",
       "apply_schema: refused: schema apply: the stranding probe failed"},
      {"wrong tool version", "database: DeruvudIra v1.0.0-beta.1 is required, found 0.9",
       "apply_schema: tool_unavailable: DeruvudIra v1.0.0-beta.1 is required"},
      {"anything else", "database: connection reset", generic_apply_failure()},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which rule broke.
  for (const auto& c : cases) EXPECT_EQ(classify_apply_failure(c.in), c.want) << c.name;
}

TEST(MigrationFailedError, RefusalsPassOthersAreFixed) {
  const std::string fixed =
      "apply_schema: migration_failed: could not read or verify the selected migration; inspect its file and "
      "current state before retrying";
  // The "database: " prefix is removed and "apply_schema: " put in front; the refusal itself stays
  // word for word.
  EXPECT_EQ(
      migration_failed_error("database: schema_migration: refused: selected module input or database unavailable"),
      "apply_schema: schema_migration: refused: selected module input or database unavailable");
  // The bare "schema_migration:" start is not enough to pass as a refusal, so the detail is
  // replaced.
  EXPECT_EQ(migration_failed_error("schema_migration:x"), fixed);
  EXPECT_EQ(migration_failed_error("io: broken"), fixed);
  // Guards the literal in this test, which the two checks above tie to the function's output.
  EXPECT_EQ(fixed.size(), 131U);
}

TEST(SchemaPathText, OnlyANonUtf8DirectoryFails) {
  // The process id keeps test programs running at the same time out of each other's folders.
  const auto base = std::filesystem::temp_directory_path() / ("apply_schema_path_" + std::to_string(::getpid()));
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the "e" of
  // "ema" would join \xff.
  const auto bad = base / std::string(
                              "sch\xff"
                              "ema");
  // The folder must exist, since the check below shows that a missing path with the same bad byte
  // is not reported.
  std::filesystem::create_directories(bad);
  EXPECT_EQ(schema_path_text(bad), "apply_schema: project_unavailable: schema path is not UTF-8");
  EXPECT_EQ(schema_path_text(base), std::nullopt);
  // This path was not created, so the bad byte alone gives no error.
  EXPECT_EQ(schema_path_text(base / std::string("gone\xff")), std::nullopt);
  std::filesystem::remove_all(base);
}

// Each call edits the same object: removed names are appended, while a later stored_data string
// replaces the earlier one.
TEST(ApplyResult, RemovalsAndNoticeMerge) {
  auto result = nlohmann::json{{"applied", true}, {"module", "root"}};
  removed_objects_json(nlohmann::json::parse(R"({"removed":["a"],"stored_data":"first","unpacked":true})"), result);
  removed_objects_json(nlohmann::json::parse(R"({"removed":["b","c"],"stored_data":"second"})"), result);
  // Wrong types are ignored: the number 7 leaves "second" in place, and an empty list adds
  // nothing.
  removed_objects_json(nlohmann::json::parse(R"({"removed":[],"stored_data":7,"unpacked":"yes"})"), result);
  // A report that is not an object must leave the result untouched instead of throwing.
  removed_objects_json(nlohmann::json(nullptr), result);
  removed_objects_json(nlohmann::json::array({1}), result);
  // The string "true" does not count; the notice needs the boolean.
  add_unpacked_notice(nlohmann::json::parse(R"({"unpacked":"true"})"), result);
  // Compared before the real notice is added, so this also shows that the first report's unpacked
  // flag was not copied by the merge.
  EXPECT_EQ(result.dump(), R"({"applied":true,"module":"root","removed":["a","b","c"],"stored_data":"second"})");
  add_unpacked_notice(nlohmann::json::parse(R"({"unpacked":true})"), result);
  // Pins the length of the notice, so a change to its wording shows up here.
  EXPECT_EQ(result["unpacked_notice"].get<std::string>().size(), 122U);
  EXPECT_FALSE(result.contains("unpacked"));
}

}  // namespace
}  // namespace kavro::module_tools
