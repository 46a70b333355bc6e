// The guarded removal statements one transaction is built from: exact text
// for the shapes that differ (function, dotted field, present table, the bot
// readme mirror, the pack_install hashes) and the one refusal.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json_text.hpp"
#include "schema_apply/removal_script.hpp"

namespace kavro::schema_apply {
namespace {

// What one call appends: the statement text, and a label for each statement in the same order.
struct Built {
  std::string text;
  std::vector<std::string> operations;
};

// The defaults describe an object with no table metadata, no owner rows and no replacement event.
// A null `definition` stands for an object the database does not have. `index` becomes the suffix
// of the script's variables, such as `$info2`, which keeps several removals in one transaction
// apart.
Built build(std::size_t index, const SchemaEntityKey& key, const json::Value& definition,
            const json::Value& metadata = json::Value(), const std::vector<json::Value>& owners = {},
            std::string_view replacement = {}) {
  Built b;
  auto target = entity_key_text(key);
  EXPECT_TRUE(target);
  auto ok = append_removal_script(b.text, b.operations, index, key, *target, definition, metadata, owners, replacement);
  EXPECT_TRUE(ok) << ok.error().text();
  return b;
}

TEST(RemovalScript, FunctionWithOneOwnerRow) {
  // The `id` does not reach the script: only `ns`, `key` and `val` are compared, the same columns
  // the SELECT returns, written with sorted keys.
  const auto owner = test::json_value(
      R"({"id":"x","key":"function::fn::greet","ns":"schema","val":{"source_path":"database/schema/a.surql"}})");
  // The definition and the ownership are both compared before anything is removed, and a THROW in
  // either cancels the transaction. The catalogue lookup uses "greet" without the "fn::" that the
  // REMOVE statement needs.
  const auto b = build(2, {EntityKind::kFunction, "fn::greet", {}},
                       json::Value::string("DEFINE FUNCTION fn::greet() {}"), json::Value(), {owner});
  EXPECT_EQ(
      b.text,
      "LET $info2 = (INFO FOR DB);\n"
      "IF $info2.functions[\"greet\"] != \"DEFINE FUNCTION fn::greet() {}\" { THROW 'schema_migration definition "
      "changed'; };\n"
      "IF (SELECT ns,key,val FROM __entity WHERE (ns='schema' OR string::starts_with(ns,'schema@')) AND (key = "
      "\"function::fn::greet\") ORDER BY ns,key) != "
      "[{\"key\":\"function::fn::greet\",\"ns\":\"schema\",\"val\":{\"source_path\":\"database/schema/a.surql\"}}] "
      "{ THROW 'schema_migration ownership changed'; };\n"
      "REMOVE FUNCTION IF EXISTS fn::\u27e8greet\u27e9;\n"
      "DELETE __entity WHERE ns = \"schema\" AND key = \"function::fn::greet\";\n"
      "LET $after2 = (INFO FOR DB);\n"
      "IF $after2.functions[\"greet\"] != NONE { THROW 'schema_migration removal postcondition failed'; };\n");
  // Seven labels for the seven statements above: two reads, three checks, the removal and the
  // cleanup of the owner row.
  EXPECT_EQ(b.operations, (std::vector<std::string>{
                              "function::fn::greet definition witness", "function::fn::greet definition admission",
                              "function::fn::greet ownership admission", "function::fn::greet removal",
                              "function::fn::greet exact tracking cleanup", "postcondition info",
                              "function::fn::greet absence postcondition"}));
}

TEST(RemovalScript, ObjectNamesScopesAndLookups) {
  struct Case {
    SchemaEntityKey key;
    std::string_view remove;
    std::string_view lookup;
  };
  // Names are written in two ways. In statements each segment is bracketed on its own, so
  // `address.city` becomes two bracketed parts and the "$" of a parameter stays outside. In
  // lookups the name is one plain string key, without "$" or "fn::". Fields and indexes are looked
  // up through their table's INFO, the other kinds through the database's.
  const Case cases[] = {
      {{EntityKind::kField, "address.city", "person"},
       "REMOVE FIELD IF EXISTS \u27e8address\u27e9.\u27e8city\u27e9 ON TABLE \u27e8person\u27e9;",
       "$info0.fields[\"address.city\"] != NONE"},
      {{EntityKind::kParam, "$limit", {}}, "REMOVE PARAM IF EXISTS $\u27e8limit\u27e9;", "$info0.params[\"limit\"]"},
      {{EntityKind::kFunction, "fn::a::b", {}},
       "REMOVE FUNCTION IF EXISTS fn::\u27e8a\u27e9::\u27e8b\u27e9;",
       "$info0.functions[\"a::b\"]"},
      {{EntityKind::kAccess, "api", {}},
       "REMOVE ACCESS IF EXISTS \u27e8api\u27e9 ON DATABASE;",
       "LET $info0 = (INFO FOR DB);\nIF $info0.accesses[\"api\"]"},
      {{EntityKind::kIndex, "i", "t"},
       "REMOVE INDEX IF EXISTS \u27e8i\u27e9 ON TABLE \u27e8t\u27e9;",
       "LET $info0 = (INFO FOR TABLE \u27e8t\u27e9);"},
      {{EntityKind::kTable, "old", {}}, "REMOVE TABLE IF EXISTS \u27e8old\u27e9;\n", "$after0.tables[\"old\"]"},
  };
  for (const auto& c : cases) {
    // With a null definition the script expects the lookup to give NONE, so it still refuses if
    // the object has appeared in the meantime.
    const auto b = build(0, c.key, json::Value());
    EXPECT_NE(b.text.find(c.remove), std::string::npos) << b.text;
    EXPECT_NE(b.text.find(c.lookup), std::string::npos) << b.text;
    // No owner rows: compared with the empty list, nothing deleted.
    EXPECT_NE(b.text.find(") != [] { THROW 'schema_migration ownership changed'"), std::string::npos) << b.text;
    EXPECT_EQ(b.text.find("DELETE __entity"), std::string::npos);
  }
}

TEST(RemovalScript, FieldValuesAreClearedAndProvenGone) {
  // Stored values are cleared by a statement of their own, limited to rows that have one, and then
  // checked. LIMIT 1 is enough for the check, since a single remaining row already disproves it.
  const auto b = build(1, {EntityKind::kField, "address.city", "person"}, json::Value::string("DEFINE FIELD …"));
  EXPECT_NE(
      b.text.find("\nUPDATE \u27e8person\u27e9 UNSET \u27e8address\u27e9.\u27e8city\u27e9 WHERE "
                  "\u27e8address\u27e9.\u27e8city\u27e9 != NONE RETURN NONE;\n"
                  "IF array::len(SELECT VALUE id FROM \u27e8person\u27e9 WHERE \u27e8address\u27e9.\u27e8city\u27e9 "
                  "!= NONE LIMIT 1) != 0 { THROW 'schema_migration stored field values remain'; };\n"),
      std::string::npos)
      << b.text;
  // This field has a second copy inside `body`. Both are unset, and the OR catches rows holding
  // just one of them; the check afterwards covers both places as well.
  const auto hashes = build(0, {EntityKind::kField, "file_hashes", "pack_install"}, json::Value());
  EXPECT_NE(hashes.text.find(
                "UNSET \u27e8file_hashes\u27e9, \u27e8body\u27e9.\u27e8file_hashes\u27e9 WHERE \u27e8file_hashes\u27e9 "
                "!= NONE OR \u27e8body\u27e9.\u27e8file_hashes\u27e9 != NONE RETURN NONE"),
            std::string::npos);
  EXPECT_NE(hashes.text.find(
                "WHERE \u27e8file_hashes\u27e9 != NONE OR \u27e8body\u27e9.\u27e8file_hashes\u27e9 != NONE LIMIT 1"),
            std::string::npos);
}

TEST(RemovalScript, PresentTableCarriesItsMetadataAndOwnsItsChildren) {
  // Members are deliberately out of order. The expected text has them sorted at both levels, so
  // the comparison does not depend on the order in which the metadata arrived.
  const auto metadata = test::json_value(R"({"fields":{"b":"x","a":"y"},"events":{}})");
  const auto b = build(0, {EntityKind::kTable, "person", {}}, json::Value::string("DEFINE TABLE person"), metadata);
  EXPECT_NE(
      b.text.find("LET $children0 = (INFO FOR TABLE \u27e8person\u27e9);\n"
                  "IF $children0 != {\"events\":{},\"fields\":{\"a\":\"y\",\"b\":\"x\"}} { THROW 'schema_migration "
                  "table metadata changed'; };\n"),
      std::string::npos)
      << b.text;
  // Removing a table also claims the tracking rows of its fields, indexes and events. The colon
  // after "person" in these prefixes keeps out the rows of a table such as "person2".
  EXPECT_NE(b.text.find("(key = \"table::person\" OR string::starts_with(key,\"field:person:\") OR "
                        "string::starts_with(key,\"index:person:\") OR string::starts_with(key,\"event:person:\"))"),
            std::string::npos)
      << b.text;
  // A present table adds these two steps right after the definition witness and admission, so a
  // changed child stops the script before the removal.
  EXPECT_EQ(b.operations[2], "table child metadata");
  EXPECT_EQ(b.operations[3], "table metadata admission");
}

TEST(RemovalScript, BotReadmeProvesItsAuthorityAndReinstallsTheGuard) {
  const SchemaEntityKey readme{EntityKind::kField, "readme", "bot"};
  // Without a replacement text the script leaves the event alone and only adds the loop over the
  // rows.
  const auto bare = build(0, readme, json::Value());
  const auto loop_at = bare.text.find("FOR $row IN (SELECT id, key, readme FROM bot) {\n");
  ASSERT_NE(loop_at, std::string::npos);
  // The loop selects `readme`, so it has to run while the field still exists.
  EXPECT_LT(loop_at, bare.text.find("REMOVE FIELD"));
  EXPECT_EQ(bare.text.find("REMOVE EVENT"), std::string::npos);
  EXPECT_NE(bare.text.find("\t\t\t\tTHROW 'bot readme authority is unresolved: unequal ' + $row.key;\n"),
            std::string::npos);

  // The event goes just before the field and returns only after the values have been cleared and
  // checked, so the clearing UPDATE runs without it. Both steps sit in the same script, so the
  // table is not left without its guard once the script has completed.
  const auto guarded = build(0, readme, json::Value(), json::Value(), {}, "DEFINE EVENT g ON bot THEN {};\n");
  const auto event_at = guarded.text.find(
      "REMOVE EVENT IF EXISTS \u27e8refuse_unauthorised_bot_instructions\u27e9 ON TABLE "
      "\u27e8bot\u27e9;\nREMOVE FIELD");
  ASSERT_NE(event_at, std::string::npos);
  // The replacement ends with its own line feed; only the block's follows.
  EXPECT_NE(guarded.text.find("stored field values remain'; };\nDEFINE EVENT g ON bot THEN {};\n\nLET $after0"),
            std::string::npos)
      << guarded.text;
  // A replacement beside any other removal is ignored.
  const auto other = build(0, {EntityKind::kField, "name", "bot"}, json::Value(), json::Value(), {}, "DEFINE EVENT g;");
  EXPECT_EQ(other.text.find("DEFINE EVENT g"), std::string::npos);
  EXPECT_EQ(other.text.find("FOR $row"),
            std::string::npos);  // absence-marker: structural (a script built from fixed text)
}

TEST(RemovalScript, DefinitionMustBeTextOrNull) {
  std::string text;
  std::vector<std::string> ops;
  const SchemaEntityKey key{EntityKind::kTable, "t", {}};
  // The definition is the JSON number 5. Only a string or null is accepted, because the value is
  // compared with the text that INFO reports.
  auto r =
      append_removal_script(text, ops, 0, key, *entity_key_text(key), test::json_value("5"), json::Value(), {}, {});
  // Has to be an ASSERT: reading `error()` from a successful result is undefined.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "schema_migration: refused: non-string schema definition");
}

}  // namespace
}  // namespace kavro::schema_apply
