// An explicit migration on the front: the preview's hash, the apply that
// acts only on it, the replay, and the refusals of a stale hash, an edited
// file and a target that came back.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "apply_module.hpp"
#include "json/writer.hpp"
#include "schema_apply/migration_run.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;
using test::write_file;
using test_support::Module;

// Takes one migration, the removal of table old, through preview, confirmation, replay and
// refusal, and then through a transaction that fails. Migrating applies a schema containing the
// table, then deletes its source and writes m1.json, so the table lives on in the database only.
// run() without a confirmation previews and returns a hash, and run() with that hash applies. The
// steps of the first test depend on each other, since each starts from the database and files the
// previous one left.
constexpr std::string_view kDropOld = R"({"format":1,"remove":[{"kind":"table","name":"old"}]})";

struct Migrating : Module {
  Migrating() {
    write_file(
        root / "database/schema/020_old.surql",
        "DEFINE TABLE old SCHEMALESS PERMISSIONS FULL COMMENT 'old';\nDEFINE FIELD a ON old TYPE int COMMENT 'a';\n");
    if (auto r = apply(); !r) throw std::runtime_error(r.error().text());
    // Gives the table a row, so the migration removes a table that holds data.
    sql("CREATE old:1 SET a = 1;");
    stdfs::remove(root / "database/schema/020_old.surql");
    write_file(root / "database/migrations/m1.json", std::string(kDropOld));
  }
  // An empty confirm asks for a preview. The incarnation feeds into the confirmation hash, so a
  // preview and its apply must pass the same one.
  std::expected<json::Value, error::LibError> run(std::optional<std::string> confirm,
                                                  std::optional<std::string> incarnation = std::nullopt) {
    return test::run(apply_schema_migration(client, root, "m1", std::move(confirm), std::move(incarnation)));
  }
  // Returns compact JSON text, so a boolean reads as "false" and a string keeps its quotes. The
  // member must exist, because the result of find is dereferenced unchecked.
  static std::string member(const json::Value& v, std::string_view name) { return json::write_compact(*v.find(name)); }
};

TEST(MigrationRun, PreviewApplyReplayAndRefusals) {
  Migrating m;
  auto preview = m.run(std::nullopt);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(Migrating::member(*preview, "applied"), "false");
  const std::string hash = preview->find("confirmation")->as_string();
  EXPECT_EQ(hash.size(), 64u);
  // The first 20 characters end just after the key's colon, so the check fixes the key order
  // without depending on the hash value.
  EXPECT_EQ(Migrating::member(*preview, "remove").substr(0, 20), R"([{"definition_hash":)");
  EXPECT_NE(Migrating::member(*preview, "remove").find(R"("kind":"table","name":"old","table":null)"),
            std::string::npos);
  // Nothing written, and the same state gives the same hash; another incarnation another.
  EXPECT_FALSE(m.sql("INFO FOR DB;")[0]["tables"].contains("__kavro_schema_migration"));
  EXPECT_EQ(m.run(std::nullopt)->find("confirmation")->as_string(), hash);
  EXPECT_NE(m.run(std::nullopt, "incarnation-2")->find("confirmation")->as_string(), hash);

  // Has the same length as a real hash, so only its value is wrong.
  auto stale = m.run(std::string(64, '0'));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "schema_migration: refused: confirmation does not match current file/target state");
  // A refused confirmation must leave the table in place.
  EXPECT_TRUE(m.sql("INFO FOR DB;")[0]["tables"].contains("old"));

  auto applied = m.run(hash);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(Migrating::member(*applied, "applied"), "true");
  EXPECT_EQ(Migrating::member(*applied, "replayed"), "false");
  // Three statements give three results: after[0] is the database info, after[1] the migration
  // record and after[2] the ledger keys left for the table and its fields.
  const auto after = m.sql(
      "INFO FOR DB; SELECT migration, identity_hash, confirmation FROM __kavro_schema_migration; "
      "SELECT VALUE key FROM __entity WHERE string::ends_with(key, ':old') OR string::starts_with(key, 'field:old:');");
  EXPECT_FALSE(after[0]["tables"].contains("old"));
  ASSERT_EQ(after[1].size(), 1u);
  EXPECT_EQ(after[1][0]["migration"], "m1");
  EXPECT_EQ(after[1][0]["confirmation"], hash);
  EXPECT_EQ(after[1][0]["identity_hash"].get<std::string>(), applied->find("identity_hash")->as_string());
  EXPECT_EQ(after[2].dump(), "[]");

  // Once the migration is recorded, a call with no confirmation and one with the old hash return
  // the same replay answer.
  for (const auto& confirm : {std::optional<std::string>(), std::optional<std::string>(hash)}) {
    auto replay = m.run(confirm);
    ASSERT_TRUE(replay) << replay.error().text();
    EXPECT_EQ(json::write_compact(*replay), R"({"applied":true,"identity_hash":")" +
                                                applied->find("identity_hash")->as_string() +
                                                R"(","migration":"m1","replayed":true})");
  }

  m.sql("DEFINE TABLE old SCHEMALESS;");
  auto reappeared = m.run(std::nullopt);
  ASSERT_FALSE(reappeared);
  EXPECT_EQ(reappeared.error().message(), "schema_migration: refused: completed migration target has reappeared");
  // Removes the table again so that the next refusal can only come from the edited file.
  m.sql("REMOVE TABLE old;");

  // A trailing newline leaves the JSON meaning the same, yet it is refused, so the recorded
  // identity covers the file's exact text.
  write_file(m.root / "database/migrations/m1.json", std::string(kDropOld) + "\n");
  auto edited = m.run(std::nullopt);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), "schema_migration: refused: applied migration content/target changed");
}

TEST(MigrationRun, AFailedTransactionLeavesEverythingAsItWas) {
  Migrating m;
  auto preview = m.run(std::nullopt);
  ASSERT_TRUE(preview) << preview.error().text();
  // A unique index that the migration ledger will clash with: the record
  // written inside the transaction fails, so the removal is undone too.
  m.sql(
      "DEFINE TABLE __kavro_schema_migration SCHEMAFULL; DEFINE FIELD migration ON __kavro_schema_migration TYPE int;");
  // Previews again because the database has changed since the first preview; the hash must match
  // the state that the apply will see.
  auto preview2 = m.run(std::nullopt);
  ASSERT_TRUE(preview2) << preview2.error().text();
  // The migration field accepts only an int, so recording the id "m1" fails after the hash has
  // been accepted.
  auto failed = m.run(preview2->find("confirmation")->as_string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with(
      "database: schema_migration: migration m1 failed; ordered operations: begin, table::old definition witness"))
      << failed.error().text();
  // Both the table and its ledger row must survive, since losing only one would leave the ledger
  // out of step with the database.
  const auto after = m.sql("INFO FOR DB; SELECT VALUE key FROM __entity WHERE key = 'table::old';");
  EXPECT_TRUE(after[0]["tables"].contains("old"));
  EXPECT_EQ(after[1].dump(), R"(["table::old"])");
}

}  // namespace
}  // namespace kavro::schema_apply
