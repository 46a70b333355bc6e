#include "schema_guard/schema_guard.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "kernel_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_guard {
namespace {

namespace stdfs = std::filesystem;
using testing::put;

constexpr std::string_view kStopped = "Apply stopped before the static checks.";

// One module tree per test: database/schema with one clean source.
class SchemaGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { put(schema(), "010_tables.surql", "DEFINE TABLE note SCHEMAFULL COMMENT 'Notes';\n"); }
  stdfs::path db() const { return tmp_.path() / "database"; }
  stdfs::path schema() const { return db() / "schema"; }

  // The halt's message and exit status ("" and 0 on a pass).
  std::pair<std::string, int> run() {
    auto r = check_schema_sources(schema());
    return {r ? std::string() : r.error().message, exit_status(r)};
  }

 private:
  kavro::test::TempDir tmp_;
  testing::ScopedEnv no_switch_{"KAVRO_ALLOW_MISSING_COMMENT", nullptr};
};

TEST_F(SchemaGuardTest, ACleanTreePasses) { EXPECT_EQ(run(), (std::pair<std::string, int>{"", 0})); }

TEST_F(SchemaGuardTest, TheSchemaFolderMustExistAndBeAFolder) {
  stdfs::remove_all(schema());
  EXPECT_EQ(run(), (std::pair<std::string, int>{"schema apply: the schema directory is missing (" + schema().string() +
                                                    "). " + std::string(kStopped),
                                                1}));
  put(db(), "schema", "");
  EXPECT_EQ(run().first,
            "schema apply: the schema path is not a directory (" + schema().string() + "). " + std::string(kStopped));
}

TEST_F(SchemaGuardTest, ASourceThatIsNotUtf8Halts) {
  put(schema(), "020.surql", "DEFINE TABLE \xFF COMMENT 'x';");
  EXPECT_EQ(run(), (std::pair<std::string, int>{"schema apply: could not read " + (schema() / "020.surql").string() +
                                                    " (stream did not contain valid UTF-8). " + std::string(kStopped),
                                                1}));
}

TEST_F(SchemaGuardTest, ALinkUnderTheSchemaFolderHalts) {
  stdfs::create_directory_symlink(".", schema() / "loop");
  const auto [message, status] = run();
  EXPECT_EQ(message, "schema apply: a symbolic link under " + schema().string() + " is refused (" +
                         (schema() / "loop").string() + "); schema folders are walked without following links. " +
                         std::string(kStopped));
  EXPECT_EQ(status, 1);
}

TEST_F(SchemaGuardTest, ALinkedSeedOrAdminFolderHalts) {
  kavro::test::TempDir elsewhere;
  put(elsewhere.path(), "x.surql", "UPDATE note SET a = 1;\n");
  for (const char* name : {"seed", "admin"}) {
    SCOPED_TRACE(name);
    stdfs::create_directory_symlink(elsewhere.path(), db() / name);
    EXPECT_EQ(run(), (std::pair<std::string, int>{"schema apply: " + (db() / name).string() +
                                                      " is a symbolic link; schema folders are walked without "
                                                      "following links. " +
                                                      std::string(kStopped),
                                                  1}));
    stdfs::remove(db() / name);
  }
}

TEST_F(SchemaGuardTest, AnEmptySchemaHaltsAtTheSecretScan) {
  stdfs::remove(schema() / "010_tables.surql");
  EXPECT_EQ(run(), (std::pair<std::string, int>{"schema-secrets-lint: no .surql files found in scan target", 1}));
}

TEST_F(SchemaGuardTest, TheUserAccessRequiresTheKernelContractBeforeOtherChecks) {
  put(schema(), "020_access.surql",
      "DEFINE ACCESS user ON database TYPE RECORD COMMENT 'people';\nDEFINE PARAM $password VALUE 'hunter2';\n");
  const stdfs::path contract = db() / "kernel-contract.json";
  EXPECT_EQ(run(), (std::pair<std::string, int>{"schema apply: the kernel contract is missing (" + contract.string() +
                                                    "). The schema defines access `user` on DATABASE. " +
                                                    std::string(kStopped),
                                                1}));
  stdfs::create_directory(contract);
  EXPECT_EQ(run().first,
            "schema apply: the kernel contract is not a file (" + contract.string() + "). " + std::string(kStopped));
}

TEST_F(SchemaGuardTest, TheUserAccessInTheExtensionAreaRequiresNoContract) {
  put(schema(), "900_extension/a.surql", "DEFINE ACCESS user ON DATABASE TYPE RECORD COMMENT 'people';\n");
  EXPECT_EQ(run(), (std::pair<std::string, int>{"", 0}));
}

TEST_F(SchemaGuardTest, ASecretLiteralHaltsBeforeTheCommentRule) {
  put(schema(), "020.surql", "DEFINE TABLE bare;\nDEFINE PARAM $api_key VALUE 'abcdef' COMMENT 'k';\n");
  EXPECT_EQ(run(), (std::pair<std::string, int>{
                       "Schema apply halted: tracked SurrealQL definitions must not contain credential-shaped string "
                       "literals. Values are intentionally suppressed; findings are reported by file, line, and rule "
                       "only.\n"
                       "  - 020.surql:2 [named-secret-literal] possible inline secret literal\n"
                       "Fix: keep tracked secret parameters blank, bridge live values from the runtime secret source, "
                       "and reference parameters from stored definitions.\n",
                       1}));
}

TEST_F(SchemaGuardTest, ARemoveInTheExtensionAreaHalts) {
  put(schema(), "900_extension/a.surql", "REMOVE TABLE note;\n");
  EXPECT_EQ(run(),
            (std::pair<std::string, int>{
                "Schema apply halted: DEFINE-only schema source contains a top-level REMOVE that this package "
                "does not retire:\n"
                "  - database/schema/900_extension/a.surql:1: REMOVE TABLE note\n"
                "A reviewed REMOVE of an object this package no longer defines is admitted. DeruvudIra receives "
                "a DEFINE-only copy and the author's files stay in place. After sync, the removal runs when this "
                "module applied the object, and it is vacant when the object is absent, including fresh "
                "placement before an installed repository exists. This scan refuses a REMOVE under "
                "900_extension/ and a REMOVE that cannot be identified. A REMOVE of an object the schema still "
                "defines reaches the reviewed-removal preflight. Engine schema and another module's schema are "
                "refused when the removal runs. This refusal occurs before the database changes. extension "
                "files cannot REMOVE schema.",
                1}));
}

TEST_F(SchemaGuardTest, TheCommentHaltBecomesAWarningUnderTheSwitch) {
  put(schema(), "020.surql", "DEFINE TABLE bare;\n");
  EXPECT_EQ(run(), (std::pair<std::string, int>{
                       "Schema apply halted: every managed DEFINE must carry a COMMENT clause. A `--` line comment is "
                       "source-only and stripped from the live definition; a COMMENT clause is stored in the "
                       "definition and is the only schema documentation that surfaces in INFO FOR DB, the MCP "
                       "introspection. These DEFINE(s) have none:\n"
                       "  - DEFINE TABLE bare; (in 020.surql)\n"
                       "Fix: append COMMENT \"...\" before each statement's terminating `;` (it may follow "
                       "PERMISSIONS; SurrealDB accepts the trailing position and normalizes it). To apply now and "
                       "backfill immediately after, set KAVRO_ALLOW_MISSING_COMMENT=1.\n",
                       1}));

  testing::ScopedEnv on("KAVRO_ALLOW_MISSING_COMMENT", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(), (std::pair<std::string, int>{"", 0}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "schema-guard: 1 managed DEFINE(s) lack a COMMENT clause but KAVRO_ALLOW_MISSING_COMMENT=1 set — "
            "proceeding.\n");
}

TEST_F(SchemaGuardTest, AnAdminSecretHalts) {
  put(db(), "admin/o.surql", "DEFINE PARAM $token VALUE 'abcdef' COMMENT 'x';\n");
  EXPECT_EQ(run().first,
            "Schema apply halted: tracked SurrealQL definitions must not contain credential-shaped string literals. "
            "Values are intentionally suppressed; findings are reported by file, line, and rule only.\n"
            "  - database/admin/o.surql:1 [named-secret-literal] possible inline secret literal\n"
            "Fix: keep tracked secret parameters blank, bridge live values from the runtime secret source, and "
            "reference parameters from stored definitions.\n");
}

TEST_F(SchemaGuardTest, TheExtensionFenceHaltsWithCodeThree) {
  put(schema(), "900_extension/a.surql", "DEFINE TABLE OVERWRITE note COMMENT 'x';\nALTER TABLE note COMMENT 'y';\n");
  EXPECT_EQ(run(),
            (std::pair<std::string, int>{
                "Schema apply halted: the reserved extension area (900_extension/) is ADDITIVE-ONLY. An "
                "extension file may DEFINE NEW objects (including a new field/event/index attached to a managed "
                "core table), but it may never re-DEFINE, ALTER, or REMOVE a MANAGED object — that is a core "
                "change and belongs in the managed tree, reviewed. Two extension files may not define the same "
                "object. Violations:\n"
                "  - DEFINE TABLE note — re-DEFINEs a MANAGED object (extensions may only add NEW objects, never "
                "re-define managed ones — even a plain re-DEFINE is a destructive OVERWRITE) (in "
                "900_extension/a.surql)\n"
                "  - ALTER TABLE note — ALTERs an object (extensions are additive-only; ALTER is never allowed "
                "from the extension area) (in 900_extension/a.surql)\n"
                "Fix: build the feature ON the substrate — add NEW objects under 900_extension/, and route any "
                "genuine change to a managed core object through the managed tree. This guard is fail-closed "
                "with NO environment override.\n",
                3}));
}

TEST_F(SchemaGuardTest, AMalformedAdminOverrideHaltsWithCodeThree) {
  put(db(), "admin/o.surql",
      "-- KAVRO ADMIN OVERRIDE function fn::nope\nDEFINE FUNCTION OVERWRITE fn::nope() { "
      "RETURN 1; } COMMENT 'n';\n");
  EXPECT_EQ(run(), (std::pair<std::string, int>{
                       "Schema apply halted: an admin override must declare a managed function, event, or permission. "
                       "The file belongs in database/admin/. A file under 900_extension/ stays refused.\n"
                       "  - database/admin/o.surql: function fn::nope is not a shipped definition. A new object "
                       "belongs under 900_extension/\n",
                       3}));
}

TEST_F(SchemaGuardTest, DatabaseAuthorityHaltsWithCodeFour) {
  put(schema(), "020.surql",
      "DEFINE FUNCTION fn::grab() { RETURN (DEFINE USER x ON ROOT PASSWORD '' ROLES OWNER); } COMMENT 'g';\n");
  EXPECT_EQ(run(), (std::pair<std::string, int>{
                       "Schema apply halted: module schema and seed are confined to the module's own database. ACCESS "
                       "and USER are admitted only ON DATABASE. ROOT, NAMESPACE, a namespace, another database, and "
                       "USE are refused before the database changes. Files in database/admin/ are scanned the same "
                       "way.\n"
                       "  - database/schema/020.surql: DEFINE USER x ON ROOT\n",
                       4}));
}

TEST_F(SchemaGuardTest, SeedDdlHalts) {
  put(db(), "seed/sub/010.surql", "INSERT INTO note { id: 1 };\nIF true { REMOVE TABLE note };\n");
  put(db(), "seed/000.surql", "UPDATE note SET done = true;\n");
  EXPECT_EQ(run(), (std::pair<std::string, int>{
                       "Schema apply halted: a seed file carries schema DDL:\n"
                       "  - database/seed/010.surql\n"
                       "Seeds change rows. A package retires its own object with a reviewed REMOVE in "
                       "database/schema. Fresh placement accepts that removal when the object is absent, and "
                       "DeruvudIra receives a DEFINE-only copy. This refusal occurs before the database changes.",
                       1}));
}

TEST_F(SchemaGuardTest, TheKernelContractIsHeldAgainstTheManagedSchema) {
  put(schema(), "000_kernel.surql", testing::kernel_schema_surql());
  put(db(), "kernel-contract.json", testing::kernel_contract_json());
  EXPECT_EQ(run(), (std::pair<std::string, int>{"", 0}));

  put(db(), "kernel-contract.json",
      testing::kernel_contract_json("", "{\"name\": \"audit_trail\", \"fields\": [{\"name\": \"at\"}]}"));
  EXPECT_EQ(run(), (std::pair<std::string, int>{"kernel contract is not satisfied by managed schema:\n"
                                                "  - DEFINE TABLE audit_trail\n"
                                                "  - DEFINE FIELD at ON audit_trail",
                                                1}));
  put(db(), "kernel-contract.json", "{}");
  EXPECT_TRUE(run().first.starts_with("invalid kernel contract JSON: "));
}

}  // namespace
}  // namespace kavro::schema_guard
