// Reviewed REMOVE statements read from real source trees, their mapping onto
// entity keys, the kernel-owned set and the ledger ownership proof.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "json/reader.hpp"
#include "schema_apply/kernel_owned.hpp"
#include "schema_apply/ownership.hpp"
#include "schema_apply/reviewed_removes.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;
using test::write_file;

// Follows a REMOVE statement from a .surql tree on disk to the proof that its target may go.
// Statements are read into identities such as field:person:email, checked against what the schema
// sources still define and against engine-owned names, and then matched with ledger rows held as
// JSON. Refusals are compared by exact message, so rewording one breaks these tests. The string
// declared here is a well-formed file hash of 64 lowercase hex digits, which the ownership test
// varies to get bad rows.
const std::string kHash(64, 'a');

TEST(ReviewedRemoves, ReadsEveryRemoveInFileThenStatementOrder) {
  test::TempDir dir;
  const auto s = dir.path() / "schema";
  // b.surql is written before a.surql, so creation order would give the wrong result if the reader
  // did not sort.
  write_file(s / "b.surql", "REMOVE FIELD email ON TABLE person;\nREMOVE FUNCTION fn::greet;\n");
  write_file(s / "a.surql", "DEFINE TABLE x;\n-- REMOVE TABLE commented;\nREMOVE FIELD email ON person;\n");
  // A 900_extension directory below another directory is read like any other; the same name
  // directly under the schema root is refused further down.
  write_file(s / "sub/900_extension/x.surql", "REMOVE PARAM $limit;\n");
  auto read = read_explicit_removes(s);
  ASSERT_TRUE(read) << read.error().text();
  std::vector<std::string> ids;
  for (const auto& r : *read) ids.push_back(r.identity());
  // The REMOVE in a.surql comes first and the two from b.surql follow. "ON person" and "ON TABLE
  // person" give the same identity, and the repeat is kept rather than merged. An object without a
  // table leaves that slot empty, hence the double colon in param::$limit.
  EXPECT_EQ(ids, (std::vector<std::string>{"field:person:email", "field:person:email", "function::fn::greet",
                                           "param::$limit"}));
  // A missing schema directory counts as having no removes, not as an error.
  EXPECT_TRUE(read_explicit_removes(dir.path() / "missing")->empty());

  write_file(s / "900_extension/p/x.surql", "REMOVE TABLE t;\n");
  EXPECT_EQ(read_explicit_removes(s).error().message(),
            "schema_migration: refused: extension files cannot REMOVE schema");
  // The extension tree has to go first, or it would still be a reason to refuse when c.surql is
  // the file under test.
  stdfs::remove_all(s / "900_extension");
  write_file(s / "c.surql", "REMOVE FIELD;\n");
  EXPECT_EQ(read_explicit_removes(s).error().message(),
            "schema_migration: refused: explicit REMOVE could not be identified");
  // The byte 0xff is never valid UTF-8. It sits in a comment after a well-formed statement, yet
  // the whole file is refused.
  write_file(s / "c.surql", std::string("REMOVE TABLE t; -- \xff\n"));
  EXPECT_EQ(read_explicit_removes(s).error().message(), "schema_migration: refused: cannot read schema source");
}

TEST(ReviewedRemoves, HeadsMapOntoKeysOnlyAsTheyRender) {
  struct Case {
    std::string kind, name;
    std::optional<std::string> table;
    bool maps;
  };
  // A key needs the exact form the object renders in: a field needs its table, a table must not
  // carry one, functions need fn::, params need $, and access needs DATABASE in capitals. An
  // analyzer has no key, and neither does an event with a dot in its name.
  const Case cases[] = {
      {"field", "email", "person", true},
      {"field", "email", {}, false},
      {"table", "t", {}, true},
      {"table", "t", "x", false},
      {"function", "fn::greet", {}, true},
      {"function", "greet", {}, false},
      {"param", "$limit", {}, true},
      {"param", "limit", {}, false},
      {"access", "api", "DATABASE", true},
      {"access", "api", "database", false},
      {"access", "api", {}, false},
      {"analyzer", "a", {}, false},
      {"index", "i", "t", true},
      {"event", "e.x", "t", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entity_key_of_object(c.kind, c.name, c.table).has_value(), c.maps) << c.kind << " " << c.name;
  }
  // The double underscore counts at the start of the name once fn:: or $ is passed, or at the
  // start of the table. In the middle, as in a__b, it means nothing.
  EXPECT_TRUE(is_internal_entity("fn::__util", {}));
  EXPECT_TRUE(is_internal_entity("$__x", {}));
  EXPECT_TRUE(is_internal_entity("x", "__audit"));
  EXPECT_FALSE(is_internal_entity("a__b", {}));
  // Only field a on t is in the set, yet table t counts as defined too, because a definition on a
  // table implies the table.
  const DefinedSet defined{{"field", "a", "t"}};
  EXPECT_TRUE(is_defined_by("table", "t", {}, defined));
  EXPECT_TRUE(is_defined_by("field", "a", "t", defined));
  EXPECT_FALSE(is_defined_by("field", "b", "t", defined));
}

TEST(ReviewedRemoves, OfflineCheckRefusesEngineObjectsAndWhatIsStillDefined) {
  test::TempDir dir;
  const auto root = dir.path();
  write_file(root / "database/deruvudira.toml", "");
  write_file(root / "database/schema/010.surql", "DEFINE FIELD a ON t TYPE int;\n");
  // Each call overwrites 020.surql, so one case never sees the statements of another, while
  // 010.surql keeps defining field a on t throughout.
  const auto refusal = [&](std::string_view statement) {
    write_file(root / "database/schema/020.surql", std::string(statement));
    auto r = collect_explicit_removes(root);
    return r ? std::string("passed") : r.error().message();
  };
  // Field b may go although its table t is still in use, since only a is defined there.
  EXPECT_EQ(refusal("REMOVE TABLE old; REMOVE FIELD b ON t;"), "passed");
  EXPECT_EQ(refusal("REMOVE TABLE __entity;"), "schema_migration: refused: engine-owned object table::__entity");
  // repo_node has no leading underscores, so the naming rule alone would let it through; the
  // compiled contract tested below holds it.
  EXPECT_EQ(refusal("REMOVE TABLE repo_node;"), "schema_migration: refused: engine-owned object table::repo_node");
  // The field name is ordinary; its table makes it engine-owned.
  EXPECT_EQ(refusal("REMOVE FIELD x ON __audit;"), "schema_migration: refused: engine-owned object field:__audit:x");
  // A kind without an entity key is refused instead of being skipped.
  EXPECT_EQ(refusal("REMOVE ANALYZER body2;"),
            "schema_migration: refused: unsupported explicit REMOVE analyzer::body2");
  // No DEFINE TABLE t exists here; the field definition in 010.surql is enough to block the
  // removal.
  EXPECT_EQ(refusal("REMOVE TABLE t;"), "schema_migration: refused: reviewed schema still defines table::t");
  EXPECT_EQ(refusal("REMOVE FIELD a ON t;"), "schema_migration: refused: reviewed schema still defines field:t:a");
}

TEST(KernelOwnedSet, HoldsTheEngineSchemaAndTheContract) {
  const auto set = compiled_kernel_contract();
  const DefinedEntity held[] = {{"table", "repo_node", {}},
                                {"field", "dir", "repo_node"},
                                {"access", "module_session", "DATABASE"},
                                {"function", "fn::user_home", {}},
                                {"param", "$embedding_dims", {}},
                                {"table", "module_grant", {}},
                                {"field", "email", "user"},
                                {"field", "embedding_body", "repo_node"}};
  for (const auto& e : held) EXPECT_TRUE(set.contains(e)) << std::get<0>(e) << " " << std::get<1>(e);
  // Membership compares the table as well as kind and name: dir is held for repo_node, not for
  // repo_link.
  EXPECT_FALSE(set.contains(DefinedEntity{"field", "dir", "repo_link"}));
}

TEST(TargetOwnership, ExactlyOneWellFormedRowOfTheModule) {
  // Doubled braces are fmt escapes for literal JSON braces. The statement hash is fixed and well
  // formed, so a refusal comes from one of the four arguments.
  const auto row = [](std::string_view ns, std::string_view key, std::string_view path, const std::string& hash) {
    return fmt::format(
        R"({{"ns":"{}","key":"{}","val":{{"source_path":"{}","file_hash":"{}","statement_hash":"{}"}}}})", ns, key,
        path, hash, std::string(64, 'b'));
  };
  const auto table = *entity_key_text({EntityKind::kTable, "t", {}});
  // Joins the rows into a JSON array, adding a comma once the text is longer than the opening
  // bracket, and returns either the number of owned rows or the refusal text.
  const auto check = [&](const std::vector<std::string>& rows) {
    std::string text = "[";
    for (const auto& r : rows) text += (text.size() > 1 ? "," : "") + r;
    auto r = check_target_ownership(table, *json::read(text + "]"));
    return r ? std::to_string(r->size()) : r.error().message();
  };
  const auto good = row("schema", "table::t", "database/schema/t.surql", kHash);
  // The table row and the row for field:t:a are counted. field:tt:a belongs to table tt, so a
  // loose match on the letter t would give 3 instead of 2.
  EXPECT_EQ(check({good, row("schema", "field:t:a", "database/schema/t.surql", kHash),
                   row("schema", "field:tt:a", "database/schema/t.surql", kHash)}),
            "2");
  EXPECT_EQ(check({}), "schema_migration: refused: missing/ambiguous ownership for table::t");
  EXPECT_EQ(check({good, good}), "schema_migration: refused: missing/ambiguous ownership for table::t");
  // Each row spoils one thing: the namespace, a path that climbs with "..", a hash in capitals, or
  // a path outside database/schema/.
  for (const auto& bad : {row("schema@x", "table::t", "database/schema/t.surql", kHash),
                          row("schema", "table::t", "database/schema/../t.surql", kHash),
                          row("schema", "table::t", "database/schema/t.surql", std::string(64, 'A')),
                          row("schema", "table::t", "db/t.surql", kHash)}) {
    EXPECT_EQ(check({bad}), "schema_migration: refused: unverified selected-module ownership for table::t") << bad;
  }
  // One malformed child row refuses the whole target, even beside a good table row, and the
  // message names the table rather than the field.
  EXPECT_EQ(check({good, row("schema", "field:t:a", "database/schema/t.surql", "short")}),
            "schema_migration: refused: unverified selected-module ownership for table::t");
  EXPECT_EQ(check_target_ownership(table, json::Value()).error().message(),
            "schema_migration: refused: invalid ownership response");
}

}  // namespace
}  // namespace kavro::schema_apply
