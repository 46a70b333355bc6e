// Path index adoption: recognising the declared index and the missing table,
// census decoding, the plan and its refusals, and the checked transaction on
// the database front.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/repo_node_index_adoption.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "json/reader.hpp"
#include "json_text.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::db {
namespace {
namespace stdfs = std::filesystem;

// The accepted texts come first, then three near misses that each differ in one respect.
TEST(PathIndexAdoption, RecognisesTheDeclaredIndex) {
  EXPECT_TRUE(declares_unique_path_index(
      "-- x\nDEFINE INDEX repo_node_path_unique ON repo_node FIELDS dir, name, file_type UNIQUE COMMENT 'c';"));
  // OVERWRITE may stand between INDEX and the name, and tabs, newlines and even a no-break space
  // count as blanks.
  EXPECT_TRUE(declares_unique_path_index(
      "DEFINE\tINDEX OVERWRITE repo_node_path_unique\n  ON repo_node\n  FIELDS dir,\u00a0name, file_type\n  UNIQUE;"));
  // The name has to match whole; repo_node_path is only the beginning of it.
  EXPECT_FALSE(
      declares_unique_path_index("DEFINE INDEX repo_node_path ON repo_node FIELDS dir, name, file_type UNIQUE;"));
  // Without UNIQUE the index would not force one row per path, so it does not count as the
  // declaration.
  EXPECT_FALSE(
      declares_unique_path_index("DEFINE INDEX repo_node_path_unique ON repo_node FIELDS dir, name, file_type;"));
  // Keywords are matched in upper case only, although the database itself would accept this
  // statement.
  EXPECT_FALSE(
      declares_unique_path_index("define index repo_node_path_unique on repo_node fields dir, name, file_type unique"));
}

TEST(PathIndexAdoption, RecognisesTheMissingTable) {
  // Outer blanks, a prefix that may be repeated, and enclosing quotes are taken off before the
  // comparison.
  for (std::string_view yes :
       {"The table 'repo_node' does not exist", "  SurrealDB query error: The table 'repo_node' does not exist ",
        "SurrealDB query error:SurrealDB query error: \"The table 'repo_node' does not exist\""}) {
    EXPECT_TRUE(is_missing_repo_node_table(yes)) << yes;
  }
  // What remains has to be the exact sentence: another table's name, or one more word such as
  // "yet", makes it a different error that must not be read as a missing table.
  for (std::string_view no : {"The table 'repo_link' does not exist", "The table 'repo_node' does not exist yet", ""}) {
    EXPECT_FALSE(is_missing_repo_node_table(no)) << no;
  }
}

TEST(PathIndexAdoption, DecodesTheCensusStrictly) {
  auto ok = decode_path_census(
      test::json_value(R"([{"dir":"docs/","name":"a","file_type":"md","n":2,"ids":["repo_node:x","repo_node:y"]}])"));
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].ids, (std::vector<std::string>{"repo_node:x", "repo_node:y"}));
  struct Case {
    std::string_view json, want;
  };
  // Fields are checked in a fixed order and the first fault is reported: the third row lacks
  // everything after name but is refused for name. From the count on, the message can name the
  // path, here d/a. The last row claims two rows and lists one identity.
  const Case cases[] = {
      {R"({})", "repo_node path census was not a list"},
      {R"([1])", "repo_node path census omitted dir"},
      {R"([{"dir":"d/","name":1}])", "repo_node path census omitted name"},
      {R"([{"dir":"d/","name":"a","file_type":"md","n":-1,"ids":[]}])",
       "repo_node path census omitted the count for d/a"},
      {R"([{"dir":"d/","name":"a","file_type":"md","n":1,"ids":"x"}])",
       "repo_node path census omitted identities for d/a"},
      {R"([{"dir":"d/","name":"a","file_type":"md","n":1,"ids":[{"tb":"x"}]}])",
       "repo_node path census returned an identity that is not text: {\"tb\":\"x\"}"},
      {R"([{"dir":"d/","name":"a","file_type":"md","n":2,"ids":["repo_node:x"]}])",
       "repo_node path census count did not match identities for d/a"},
  };
  for (const auto& c : cases) {
    auto r = decode_path_census(test::json_value(c.json));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), "database: " + std::string(c.want));
  }
}

// Shortens the census rows below; the arguments follow the order of the PathCensusGroup fields.
PathCensusGroup group(std::string dir, std::string name, std::string ext, std::vector<std::string> ids) {
  return PathCensusGroup{std::move(dir), std::move(name), std::move(ext), std::move(ids)};
}

// Only a path with several rows needs moves, so LICENSE with its single row gets neither a serving
// answer nor a rename. For notes the index answers b2, so b2 keeps the name and the two others
// move.
TEST(PathIndexAdoption, PlansMovesToRetainedNames) {
  const std::vector<PathCensusGroup> census{
      group("docs/", "notes", "md", {"repo_node:a1", "repo_node:b2", "repo_node:c3"}),
      group("", "LICENSE", "", {"repo_node:l1"})};
  const ServingAnswers serving{{{"docs/", "notes", "md"}, {"repo_node:b2"}}};
  auto plan = plan_path_index_adoption(census, serving);
  ASSERT_TRUE(plan) << plan.error();
  // The new name is the old one, a dot and the key part of the identity: repo_node:a1 turns notes
  // into notes.a1, with dir and file_type unchanged. Each entry also carries the old path and the
  // row that was kept.
  EXPECT_EQ(*plan, (std::vector<RetainedRename>{{"repo_node:a1", "notes.a1", "docs/", "notes", "md", "repo_node:b2"},
                                                {"repo_node:c3", "notes.c3", "docs/", "notes", "md", "repo_node:b2"}}));
  // A path without an extension keeps an empty file_type.
  auto bare = plan_path_index_adoption({group("", "LICENSE", "", {"repo_node:x", "repo_node:y"})},
                                       {{{"", "LICENSE", ""}, {"repo_node:y"}}});
  ASSERT_TRUE(bare);
  // The key is added to the name and not to the empty file_type, so the result is LICENSE.x; y
  // stays because the index answered it.
  EXPECT_EQ((*bare)[0].new_name, "LICENSE.x");
}

// The plan is made only if the serving index names exactly one row and that row belongs to the
// group. In every other case the whole plan is refused, with the path in the message.
TEST(PathIndexAdoption, RefusesRatherThanChoose) {
  const RepoPathKey notes{"docs/", "notes", "md"};
  // The identities are out of order on purpose; the expected messages list them sorted, so the
  // text does not depend on the order in which the census returned them.
  const auto dup = group("docs/", "notes", "md", {"repo_node:c3", "repo_node:a1"});
  struct Case {
    std::string_view name;
    std::vector<PathCensusGroup> census;
    ServingAnswers serving;
    std::string_view want;
  };
  // A path missing from the answers is "not read", which differs from an answer that is empty. In
  // "occupied" the row in the way stands alone on its path, so groups of one still have to be
  // checked as targets. In the last case the leading blank of the old name carries over and makes
  // the new one unusable.
  const Case cases[] = {
      {"repeated identity",
       {group("docs/", "notes", "md", {"repo_node:a", "repo_node:a"})},
       {},
       "repo_node path index adoption refused docs/notes.md: the census repeated an identity"},
      {"repeated path",
       {group("", "a", "", {"repo_node:x"}), group("", "a", "", {"repo_node:y"})},
       {},
       "repo_node path index adoption refused a: the census repeated this path"},
      {"not read", {dup}, {}, "repo_node path index adoption refused docs/notes.md: the serving index was not read"},
      {"empty answer",
       {dup},
       {{notes, {}}},
       "repo_node path index adoption refused docs/notes.md: the serving index returned []; identities [repo_node:a1, "
       "repo_node:c3]"},
      {"every row answered",
       {dup},
       {{notes, {"repo_node:c3", "repo_node:a1"}}},
       "repo_node path index adoption refused docs/notes.md: the serving index returned [repo_node:a1, repo_node:c3]; "
       "identities [repo_node:a1, repo_node:c3]"},
      {"a stranger answered",
       {dup},
       {{notes, {"repo_node:zz"}}},
       "repo_node path index adoption refused docs/notes.md: the serving index returned [repo_node:zz]; identities "
       "[repo_node:a1, repo_node:c3]"},
      {"bracketed key",
       {group("docs/", "notes", "md", {"repo_node:⟨a b⟩", "repo_node:k"})},
       {{notes, {"repo_node:k"}}},
       "repo_node path index adoption refused docs/notes.md: identity repo_node:⟨a b⟩ is not a plain repo_node key"},
      {"occupied",
       {dup, group("docs/", "notes.a1", "md", {"repo_node:o1"})},
       {{notes, {"repo_node:c3"}}},
       "repo_node path index adoption refused docs/notes.md: retained name notes.a1 is already occupied by "
       "[repo_node:o1]"},
      {"name with blank",
       {group("", " x", "", {"repo_node:a", "repo_node:b"})},
       {{{"", " x", ""}, {"repo_node:b"}}},
       "repo_node path index adoption refused  x: retained name  x.a is not a file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusals are compared whole here without the "database: " prefix, which the adoption adds
    // when it passes them on.
    auto r = plan_path_index_adoption(c.census, c.serving);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

// A module root whose schema declares the index.
struct DeclaringRoot {
  test::TempDir dir;
  DeclaringRoot() {
    // An ofstream does not create folders, so the parents are made first. The stream is a
    // temporary, so the file is written and closed at the end of its statement, before a test
    // reads it.
    const auto target = dir.path() / "database/schema/020_tables/repo_node.surql";
    stdfs::create_directories(target.parent_path());
    std::ofstream(target) << "DEFINE TABLE repo_node SCHEMAFULL COMMENT 'rows';\n"
                             "DEFINE INDEX repo_node_path_unique ON repo_node\n  FIELDS dir, name, file_type UNIQUE\n"
                             "  COMMENT 'one row per path';\n";
  }
};

// Both halves end in success, but for different reasons: the first stops at the schema files, the
// second asks the database and takes the missing table as nothing to adopt.
TEST(PathIndexAdoptionDb, NothingToDoWithoutDeclarationOrTable) {
  // No schema file: no request at all (the client points at nothing).
  test::TempDir empty;
  auto offline = make_client("http://127.0.0.1:9", "n", "d", "c", "/", DbCredentials{"u", "p"}, nullptr, "");
  ASSERT_TRUE(offline);
  // Success with an endpoint that cannot answer shows that the declaration is looked for before
  // the database is asked.
  EXPECT_TRUE(test::run(adopt_repo_node_path_index(*offline, empty.path())));
  // A declaring schema and a database without repo_node.
  DeclaringRoot root;
  const auto client = test::connect_test_client(test::fresh_database(), "/srv/acme");
  auto r = test::run(adopt_repo_node_path_index(client, root.dir.path()));
  EXPECT_TRUE(r) << r.error().text();
}

// The table has no index, so a lookup by path returns all three rows and singles out none. The
// adoption then refuses instead of picking one, even though the schema declares the index.
TEST(PathIndexAdoptionDb, AnIndexThatAnswersEveryRowIsRefused) {
  DeclaringRoot root;
  const auto where = test::fresh_database();
  test::expect_ok(test::root_sql(where,
                                 "DEFINE TABLE repo_node SCHEMALESS;"
                                 "CREATE repo_node:a1 SET dir = 'docs/', name = 'notes', file_type = 'md';"
                                 "CREATE repo_node:b2 SET dir = 'docs/', name = 'notes', file_type = 'md';"
                                 "CREATE repo_node:c3 SET dir = 'docs/', name = 'notes', file_type = 'md';"));
  auto r = test::run(adopt_repo_node_path_index(test::connect_test_client(where, "/srv/acme"), root.dir.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "database: repo_node path index adoption refused docs/notes.md: the serving index returned [repo_node:a1, "
            "repo_node:b2, repo_node:c3]; identities [repo_node:a1, repo_node:b2, repo_node:c3]");
}

// Runs the plan itself. Census and answer are written by hand, because without an index the
// database would return every row and the plan would be refused.
TEST(PathIndexAdoptionDb, MovesEveryOtherRowInOneCheckedTransaction) {
  const auto where = test::fresh_database();
  test::expect_ok(
      test::root_sql(where,
                     "DEFINE TABLE repo_node SCHEMALESS;"
                     "CREATE repo_node:a1 SET dir = 'docs/', name = 'notes', file_type = 'md', properties = {};"
                     "CREATE repo_node:b2 SET dir = 'docs/', name = 'notes', file_type = 'md', properties = {};"
                     "CREATE repo_node:c3 SET dir = 'docs/', name = 'notes', file_type = 'md', properties = {};"));
  const auto client = test::connect_test_client(where, "/srv/acme");
  const std::vector<PathCensusGroup> census{
      group("docs/", "notes", "md", {"repo_node:a1", "repo_node:b2", "repo_node:c3"})};
  auto plan = plan_path_index_adoption(census, {{{"docs/", "notes", "md"}, {"repo_node:b2"}}});
  ASSERT_TRUE(plan) << plan.error();
  // Moves a1 and c3 and leaves b2 where it is.
  auto r = test::run(run_path_index_adoption_plan(client, *plan));
  ASSERT_TRUE(r) << r.error().text();
  auto rows = test::expect_ok(
      test::root_sql(where, "SELECT id, name, properties.retained_from AS from FROM repo_node ORDER BY id;"));
  // Each moved row keeps its old path and the identity of the retained row under
  // properties.retained_from, so the move can be traced. For b2 that field is absent, and the JSON
  // therefore has no "from".
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"([
    {"id":"repo_node:a1","name":"notes.a1","from":{"dir":"docs/","name":"notes","file_type":"md","kept":"repo_node:b2"}},
    {"id":"repo_node:b2","name":"notes"},
    {"id":"repo_node:c3","name":"notes.c3","from":{"dir":"docs/","name":"notes","file_type":"md","kept":"repo_node:b2"}}])"))
      << rows.dump();
  // The census is now clean: the whole adoption finds nothing to do.
  DeclaringRoot root;
  // Every path now has one row, so this second run plans no moves and succeeds.
  EXPECT_TRUE(test::run(adopt_repo_node_path_index(client, root.dir.path())));
}

// Shows that the check belongs to the same transaction as the moves: a1 is renamed first, the path
// is then found to hold b2 and d4, and the failure takes the rename back.
TEST(PathIndexAdoptionDb, AFailedPathCheckWritesNothing) {
  const auto where = test::fresh_database();
  // d4 arrived after the census: after the moves the path still holds two rows.
  test::expect_ok(test::root_sql(where,
                                 "DEFINE TABLE repo_node SCHEMALESS;"
                                 "CREATE repo_node:a1 SET dir = 'docs/', name = 'notes', file_type = 'md';"
                                 "CREATE repo_node:b2 SET dir = 'docs/', name = 'notes', file_type = 'md';"
                                 "CREATE repo_node:d4 SET dir = 'docs/', name = 'notes', file_type = 'md';"));
  // The plan is built from two rows only, so it moves a1 and knows nothing of d4.
  auto plan = plan_path_index_adoption({group("docs/", "notes", "md", {"repo_node:a1", "repo_node:b2"})},
                                       {{{"docs/", "notes", "md"}, {"repo_node:b2"}}});
  ASSERT_TRUE(plan);
  auto r = test::run(run_path_index_adoption_plan(test::connect_test_client(where, "/srv/acme"), *plan));
  ASSERT_FALSE(r);
  // Only the beginning is compared here; the reason for the particular path is looked for
  // separately below.
  EXPECT_TRUE(
      r.error().text().starts_with("database: schema apply halted before repo_node index rebuild and wrote nothing: "))
      << r.error().text();
  EXPECT_NE(r.error().text().find("occupied path index no longer names the retained row for docs/notes.md; kept "
                                  "repo_node:b2"),
            std::string::npos)
      << r.error().text();
  // If the rename of a1 had stayed, one of these would be notes.a1. All three names are equal, so
  // the query needs no ORDER BY.
  auto names = test::expect_ok(test::root_sql(where, "SELECT VALUE name FROM repo_node;"));
  EXPECT_EQ(names[0], nlohmann::json::array({"notes", "notes", "notes"}));
}

}  // namespace
}  // namespace kavro::db
