// The repository projection in the database: what the projection writer may
// store, the body row that follows every node and alone holds the file-level
// values, what a reader's grants show, and lexical (BM25) and semantic (HNSW)
// search inside the file gate.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel_test_fixture.hpp"

namespace kavro::test {
namespace {

using njson = nlohmann::json;

// A 768-number embedding, all zero but `hot` (index -> value).
std::string embedding(std::initializer_list<std::pair<int, double>> hot) {
  std::vector<double> values(768, 0.0);
  for (const auto& [i, v] : hot) values[static_cast<size_t>(i)] = v;
  return njson(values).dump();
}

class ProjectionTest : public KernelTest {
 protected:
  // Projects one file as the writer, the public fields on repo_node and the
  // file-level ones on its body row; returns the first error ("" on success).
  std::string project(std::string_view key, std::string_view sets, std::string_view file_level = "") {
    std::string write = "BEGIN; CREATE repo_node:" + std::string(key) + " SET " + std::string(sets) + " RETURN NONE;";
    if (!file_level.empty())
      write += " UPDATE repo_node_body:" + std::string(key) + " SET " + std::string(file_level) + " RETURN NONE;";
    return first_error(as(writer(), write + " COMMIT;"));
  }
  void grant(std::string_view user, std::string_view prefix, std::string_view access) {
    root("CREATE access_grant SET user = " + std::string(user) + ", path_prefix = " + sql_text(prefix) +
         ", access = " + sql_text(access) + " RETURN NONE;");
  }
  // Ids of a select's rows, in order.
  static njson ids(const njson& rows) {
    njson out = njson::array();
    for (const auto& row : rows) out.push_back(row.at("id"));
    return out;
  }
};

TEST_F(ProjectionTest, WriterStoresOnlyWellFormedRows) {
  struct Case {
    std::string_view name;
    std::string sets;
    bool ok;
    std::string file_level = "";
  };
  const std::vector<Case> cases{
      {"root file", "dir = '', name = 'README', file_type = 'md'", true},
      {"nested folder", "dir = 'a/b/', name = 'x', file_type = 'md'", true},
      {"file without extension", "dir = 'a/', name = 'Makefile', file_type = ''", true},
      {"dir without trailing slash", "dir = 'docs', name = 'x', file_type = 'md'", false},
      {"dir with leading slash", "dir = '/docs/', name = 'x', file_type = 'md'", false},
      {"dir with a dot segment", "dir = 'a/../', name = 'x', file_type = 'md'", false},
      {"dir with an empty segment", "dir = 'a//b/', name = 'x', file_type = 'md'", false},
      {"dir with a blank edge", "dir = ' a/', name = 'x', file_type = 'md'", false},
      {"name with a slash", "dir = '', name = 'a/b', file_type = 'md'", false},
      {"name dot-dot", "dir = '', name = '..', file_type = 'md'", false},
      {"capital extension", "dir = '', name = 'x', file_type = 'MD'", false},
      {"17-character extension", "dir = '', name = 'x', file_type = 'abcdefghijklmnopq'", false},
      {"16-character extension", "dir = '', name = 'y', file_type = 'abcdefghijklmnop'", true},
      {"hash of 64 hex digits",
       "dir = 'h/', name = 'ok', file_type = 'md', content_sha256 = '" + std::string(64, 'a') + "'", true},
      {"hash in capitals",
       "dir = 'h/', name = 'bad', file_type = 'md', content_sha256 = '" + std::string(64, 'A') + "'", false},
      {"negative size", "dir = 'h/', name = 'neg', file_type = 'md', byte_size = -1", false},
      {"embedding of 768", "dir = 'e/', name = 'ok', file_type = 'md'", true,
       "embedding_body = " + embedding({{0, 1.0}})},
      {"embedding of 767", "dir = 'e/', name = 'short', file_type = 'md'", false,
       "embedding_body = array::repeat(0.1, 767)"},
      {"second row for one path", "dir = 'a/b/', name = 'x', file_type = 'md'", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto error = project("n" + std::to_string(n++), c.sets, c.file_level);
    EXPECT_EQ(error.empty(), c.ok) << error;
  }
  // A refused write changes nothing.
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM repo_node);"), 6);
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM repo_node_body);"), 6);
}

TEST_F(ProjectionTest, OnlyThisModulesProjectionServiceIsTheWriter) {
  EXPECT_EQ(as_value(writer(), "RETURN fn::repo_projection_writer();"), true);
  EXPECT_EQ(as_value(admin(), "RETURN fn::repo_projection_writer();"), false);
  EXPECT_EQ(root_value("RETURN fn::repo_projection_writer();"), false);
  // A service principal attested for another module or stage is no writer
  // here, although it signs in.
  root("CREATE module_service:elsewhere SET module_id = 'elsewhere', module_incarnation = rand::uuid::v7(), stage = " +
       sql_text(db().db) + ", service = 'DEDIDIV', enabled = true, is_admin = true RETURN NONE;");
  root("CREATE module_service:stage SET module_id = " + sql_text(db().ns) +
       ", module_incarnation = rand::uuid::v7(), "
       "stage = 'other-stage', service = 'DEDIDIV', enabled = true, is_admin = true RETURN NONE;");
  for (const auto* id : {"module_service:elsewhere", "module_service:stage"}) {
    SCOPED_TRACE(id);
    const auto other = grant_sign_in("module_service", id);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(as_value(*other, "RETURN fn::repo_projection_writer();"), false);
    as(*other, "CREATE repo_node:x SET dir = '', name = 'x', file_type = 'md';");
  }
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM repo_node);"), 0);
}

TEST_F(ProjectionTest, SearchableNameIsTheNameAndAliases) {
  ASSERT_EQ(project("two", "dir = '', name = 'Plan', file_type = 'md', properties = { aliases: ['Roadmap', 'Q3'] }"),
            "");
  ASSERT_EQ(project("none", "dir = '', name = 'Bare', file_type = 'md'"), "");
  EXPECT_EQ(
      root_value("RETURN SELECT name, searchable_name FROM repo_node ORDER BY name;"),
      njson::parse(
          R"([{"name": "Bare", "searchable_name": "Bare "}, {"name": "Plan", "searchable_name": "Plan Roadmap Q3"}])"));
  // The name index finds an alias.
  EXPECT_EQ(root_value("RETURN SELECT VALUE name FROM repo_node WHERE searchable_name @@ 'roadmap';"), njson({"Plan"}));
}

TEST_F(ProjectionTest, BodyRowFollowsTheNodeInTheSameTransaction) {
  // A field a module adds to repo_node keeps its own policy; it must never
  // become readable through the body row.
  root(
      "DEFINE FIELD private_note ON repo_node TYPE option<string> PERMISSIONS FOR select WHERE $auth.is_admin = true;");
  ASSERT_EQ(project("a",
                    "dir = 'docs/', name = 'a', file_type = 'md', private_note = 'x', properties = { tags: ['t'] }, "
                    "body_len = 5",
                    "body = 'first', properties.summary = 'about a', embedding_body = " + embedding({{0, 1.0}})),
            "");
  EXPECT_EQ(
      root_value(
          "RETURN SELECT dir, name, file_type, body, body_len, properties, private_note FROM ONLY repo_node_body:a;"),
      njson::parse(R"({"dir":"docs/","name":"a","file_type":"md","body":"first","body_len":5,
                            "properties":{"summary":"about a","tags":["t"]}})"));

  // File-level values written to the public row are dropped; a public write
  // keeps what only the body row holds.
  as_value(writer(),
           "UPDATE repo_node:a SET body = 'second', body_len = 6, properties = { tags: ['u'], summary: 'leaked' }, "
           "conversion = { state: 'ready' }, embedding_body = " +
               embedding({{1, 1.0}}) + " RETURN NONE;");
  EXPECT_EQ(root_value("RETURN SELECT * OMIT id, created_at, updated_at FROM ONLY repo_node:a;"),
            njson::parse(R"({"dir":"docs/","name":"a","file_type":"md","body_len":6,"private_note":"x",
                            "properties":{"tags":["u"]},"searchable_name":"a "})"));
  const auto copy = root_value(
      "RETURN SELECT body, body_len, properties, conversion, embedding_body[0] AS first FROM ONLY repo_node_body:a;");
  EXPECT_EQ(copy, njson::parse(
                      R"({"body":"first","body_len":6,"properties":{"summary":"about a","tags":["u"]},"first":1.0})"));
  EXPECT_EQ(root_value("RETURN (SELECT VALUE updated_at FROM ONLY repo_node:a) = (SELECT VALUE updated_at FROM ONLY "
                       "repo_node_body:a);"),
            true);

  // Deleting the node deletes its copy and its conversion command.
  root(
      "CREATE conversion_request:c SET node = repo_node:a, path = 'docs/a.md', operation = 'ocr', state = 'pending', "
      "attempt = 1, expires_at = time::now() + 1m RETURN NONE;");
  as_value(writer(), "DELETE repo_node:a;");
  EXPECT_EQ(root_value("RETURN [count(SELECT id FROM repo_node_body), count(SELECT id FROM conversion_request)];"),
            njson({0, 0}));
}

TEST_F(ProjectionTest, ReadersSeeWhatTheirGrantsAllow) {
  ASSERT_EQ(
      project("full", "dir = 'docs/', name = 'full', file_type = 'md', body_len = 9, properties = { tags: ['a'] }",
              "body = 'open text', properties.summary = 'about full', embedding_body = " + embedding({{0, 1.0}})),
      "");
  ASSERT_EQ(
      project("sum", "dir = 'sum/', name = 'sum', file_type = 'md', body_len = 11, properties = { tags: ['b'] }",
              "body = 'hidden text', properties.summary = 'about sum', embedding_body = " + embedding({{1, 1.0}})),
      "");
  ASSERT_EQ(project("plain", "dir = 'sum/', name = 'plain', file_type = 'md', properties = { tags: ['c'] }"), "");
  ASSERT_EQ(project("conv", "dir = 'sum/', name = 'conv', file_type = 'pdf'",
                    "body = 'ocr text', body_len = 8, conversion = { source: 'ocr' }"),
            "");
  ASSERT_EQ(project("secret", "dir = 'private/', name = 'secret', file_type = 'md'", "body = 'no'"), "");
  grant("user:person", "docs/", "file");
  grant("user:person", "sum/", "summary");

  // The public row is the same at either level, sorted or not; its length
  // counts the file's own text, none for a converted file.
  for (const auto* order : {"id", "dir", "body_len DESC"}) {
    const auto rows =
        as_value(person(), fmt::format("SELECT * OMIT created_at, updated_at FROM repo_node ORDER BY {};", order));
    EXPECT_EQ(rows.size(), 4u);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.dump());
      for (const char* key : {"body", "embedding_body", "conversion"}) EXPECT_FALSE(row.contains(key)) << key;
      EXPECT_FALSE(row["properties"].contains("summary"));
      EXPECT_TRUE(row.contains("body_len"));
    }
  }
  EXPECT_EQ(as_value(person(), "SELECT name, body_len, properties.tags AS tags FROM repo_node ORDER BY name;"),
            njson::parse(R"([{"name": "conv", "body_len": 0}, {"name": "full", "body_len": 9, "tags": ["a"]},
                            {"name": "plain", "body_len": 0, "tags": ["c"]}, {"name": "sum", "body_len": 11, "tags": ["b"]}])"));
  // The file-level values come from the body row, at the file level only.
  EXPECT_EQ(
      as_value(person(),
               "SELECT VALUE [body, properties.summary, body_len, array::len(embedding_body)] FROM repo_node_body;"),
      njson::parse(R"([["open text", "about full", 9, 768]])"));

  // The body copy is all or nothing: only file-readable rows.
  EXPECT_EQ(ids(as_value(person(), "SELECT id FROM repo_node_body;")), njson({"repo_node_body:full"}));
  EXPECT_EQ(as_value(agent(), "SELECT id FROM repo_node;"), njson::array());
  EXPECT_EQ(as_value(admin(), "RETURN count(SELECT id FROM repo_node_body);"), 5);

  // Nobody but the writer changes projected rows, not even through raw queries.
  for (const auto* who : {&person(), &admin()}) {
    as(*who, "UPDATE repo_node:full SET body = 'forged';");
    as(*who, "UPDATE repo_node_body:full SET body = 'forged';");
  }
  EXPECT_EQ(
      root_value(
          "RETURN [(SELECT VALUE body FROM ONLY repo_node:full), (SELECT VALUE body FROM ONLY repo_node_body:full)];"),
      njson({nullptr, "open text"}));
}

TEST_F(ProjectionTest, ClosedPackToolsStayHiddenDespiteAGrant) {
  ASSERT_EQ(
      project("open", "dir = 'packs/p/tools/', name = 'open', file_type = 'md', properties = { audience: 'member' }",
              "body = 'o'"),
      "");
  ASSERT_EQ(project("closed",
                    "dir = 'packs/p/tools/', name = 'closed', file_type = 'md', properties = { audience: 'member' }",
                    "body = 'c'"),
            "");
  ASSERT_EQ(project("plain", "dir = 'packs/p/tools/', name = 'plain', file_type = 'md'", "body = 'p'"), "");
  root(
      "CREATE pack_install SET name = 'p', body = { audience_override: [{ kind: 'tool', name: 'closed', audience: "
      "'admin' }] } RETURN NONE;");
  grant("user:person", "packs/", "file");
  EXPECT_EQ(as_value(person(), "SELECT VALUE id FROM repo_node ORDER BY id;"), njson({"repo_node:open"}));
  EXPECT_EQ(as_value(person(), "SELECT VALUE id FROM repo_node_body ORDER BY id;"), njson({"repo_node_body:open"}));
  EXPECT_EQ(as_value(admin(), "RETURN count(SELECT id FROM repo_node);"), 3);
}

TEST_F(ProjectionTest, Bm25SearchOverBodies) {
  ASSERT_EQ(
      project("a", "dir = 'docs/', name = 'a', file_type = 'md'", "body = 'The zebra crossing near the river bank'"),
      "");
  ASSERT_EQ(project("b", "dir = 'docs/', name = 'b', file_type = 'md'",
                    "body = 'Zebra zebra ZEBRA: striped horses of the plains'"),
            "");
  ASSERT_EQ(project("c", "dir = 'docs/', name = 'c', file_type = 'md'", "body = 'Nothing about stripes here'"), "");
  ASSERT_EQ(project("d", "dir = 'locked/', name = 'd', file_type = 'md'", "body = 'a zebra behind a locked door'"), "");
  ASSERT_EQ(project("e", "dir = 'docs/', name = 'e', file_type = 'md'", "body = 'camelCaseZebraToken and river'"), "");
  // BM25 gives no weight to a term that most documents hold: fill the
  // corpus so that "zebra" is rare.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(project("f" + std::to_string(i), "dir = 'docs/', name = 'f" + std::to_string(i) + "', file_type = 'md'",
                      "body = 'plain filler text number " + std::to_string(i) + "'"),
              "");
  }
  grant("user:person", "docs/", "file");
  const std::string search =
      "SELECT id, search::score(1) AS score FROM repo_node_body WHERE body @1@ 'zebra' ORDER BY score DESC;";

  // The analyzer folds case and splits camel case, so "e" matches; the
  // locked row never appears to the person; three hits rank first, and a
  // short text before a long one.
  const auto mine = as_value(person(), search);
  EXPECT_EQ(ids(mine), njson({"repo_node_body:b", "repo_node_body:e", "repo_node_body:a"}));
  for (const auto& row : mine) EXPECT_GT(row["score"].get<double>(), 0.0) << row.dump();
  EXPECT_EQ(ids(as_value(admin(), search)).size(), 4u);
  EXPECT_EQ(as_value(agent(), search), njson::array());
  // Two terms: both must occur.
  EXPECT_EQ(ids(as_value(person(), "SELECT id FROM repo_node_body WHERE body @@ 'river zebra' ORDER BY id;")),
            njson({"repo_node_body:a", "repo_node_body:e"}));
  // The index stays current when a body changes.
  as_value(writer(), "UPDATE repo_node_body:c SET body = 'now a zebra too' RETURN NONE;");
  EXPECT_EQ(ids(as_value(person(), "SELECT id FROM repo_node_body WHERE body @@ 'zebra' ORDER BY id;")),
            njson({"repo_node_body:a", "repo_node_body:b", "repo_node_body:c", "repo_node_body:e"}));
}

TEST_F(ProjectionTest, HnswQueryOverEmbeddings) {
  ASSERT_EQ(project("x", "dir = 'docs/', name = 'x', file_type = 'md'", "embedding_body = " + embedding({{0, 1.0}})),
            "");
  ASSERT_EQ(project("xy", "dir = 'docs/', name = 'xy', file_type = 'md'",
                    "embedding_body = " + embedding({{0, 1.0}, {1, 1.0}})),
            "");
  ASSERT_EQ(project("y", "dir = 'docs/', name = 'y', file_type = 'md'", "embedding_body = " + embedding({{1, 1.0}})),
            "");
  ASSERT_EQ(project("z", "dir = 'docs/', name = 'z', file_type = 'md'", "embedding_body = " + embedding({{2, 1.0}})),
            "");
  ASSERT_EQ(project("lx", "dir = 'locked/', name = 'lx', file_type = 'md'",
                    "embedding_body = " + embedding({{0, 1.0}, {2, 0.1}})),
            "");
  ASSERT_EQ(project("none", "dir = 'docs/', name = 'none', file_type = 'md'"), "");
  grant("user:person", "docs/", "file");
  // The query vector is bound with LET: on this engine an inline expression
  // as the operand of the nearest-neighbour operator drops the condition.
  // The engine's vector index also answers with candidates found in other
  // databases of the server, which are dropped after the search, so the
  // search asks for more neighbours than it keeps.
  const auto knn = [](int keep) {
    return "LET $q = " + embedding({{0, 1.0}, {1, 0.2}}) +
           "; SELECT id, vector::distance::knn() AS distance FROM repo_node_body WHERE embedding_body <|200,200|> $q "
           "ORDER BY distance LIMIT " +
           std::to_string(keep) + ";";
  };
  EXPECT_EQ(ids(as_value(admin(), knn(3))), njson({"repo_node_body:x", "repo_node_body:lx", "repo_node_body:xy"}));
  // The file gate applies to the neighbours found: the locked row never
  // reaches the person, who sees the others in distance order.
  const auto near = as_value(person(), knn(3));
  EXPECT_EQ(ids(near), njson({"repo_node_body:x", "repo_node_body:xy", "repo_node_body:y"}));
  ASSERT_EQ(near.size(), 3u);
  EXPECT_LT(near[0]["distance"].get<double>(), near[1]["distance"].get<double>());
  EXPECT_EQ(as_value(agent(), knn(3)), njson::array());
  const auto plan = as_value(admin(), "LET $q = " + embedding({{0, 1.0}}) +
                                          "; SELECT id FROM repo_node_body WHERE embedding_body <|1,40|> $q EXPLAIN;");
  EXPECT_NE(plan.dump().find("repo_node_embedding_body_hnsw"), std::string::npos) << plan.dump();
}

TEST_F(ProjectionTest, ReconciliationMarkerAndRequest) {
  EXPECT_EQ(
      first_error(as(writer(), "UPSERT repo_reconciliation:membership SET git_tree = '" + std::string(40, 'a') + "';")),
      "");
  EXPECT_NE(
      first_error(as(writer(), "UPSERT repo_reconciliation:membership SET git_tree = '" + std::string(39, 'a') + "';")),
      "");
  EXPECT_NE(
      first_error(as(writer(), "UPSERT repo_reconciliation:membership SET git_tree = '" + std::string(40, 'A') + "';")),
      "");
  // Readers see that a pass completed, not which tree it reconciled.
  EXPECT_EQ(as_value(person(), "SELECT * OMIT completed_at FROM repo_reconciliation;"),
            njson::parse(R"([{"id": "repo_reconciliation:membership"}])"));
  as(person(), "UPSERT repo_reconciliation:membership SET git_tree = NONE;");
  EXPECT_EQ(root_value("RETURN SELECT VALUE git_tree FROM ONLY repo_reconciliation:membership;"), std::string(40, 'a'));

  // Any enabled principal may raise the one request row, and only that one.
  EXPECT_EQ(
      first_error(as(
          person(),
          "UPSERT repo_reconciliation_request:membership SET requested_at = time::now(), repair = true RETURN NONE;")),
      "");
  EXPECT_EQ(root_value("RETURN SELECT VALUE repair FROM ONLY repo_reconciliation_request:membership;"), true);
  as(person(), "UPSERT repo_reconciliation_request:other SET repair = true;");
  as(person(), "DELETE repo_reconciliation_request:membership;");
  EXPECT_EQ(root_value("RETURN SELECT VALUE id FROM repo_reconciliation_request;"),
            njson({"repo_reconciliation_request:membership"}));
  as(person(), "UPSERT repo_reconciliation_request:membership RETURN NONE;");
  EXPECT_EQ(root_value("RETURN SELECT VALUE repair FROM ONLY repo_reconciliation_request:membership;"), true);
}

TEST_F(ProjectionTest, DirectoryChangeCheck) {
  for (int i = 0; i < 51; ++i) {
    const auto name = "n" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_EQ(project(name, "dir = 'big/', name = '" + name + "', file_type = 'md'"), "");
  }
  ASSERT_EQ(project("s1", "dir = 'small/', name = 'b', file_type = 'md'"), "");
  ASSERT_EQ(project("s2", "dir = 'small/', name = 'a', file_type = 'md'"), "");
  const auto big = root_value("RETURN fn::repo_node_scope_changes('big/', NONE);");
  EXPECT_EQ(big["snapshot"].size(), 50u);
  EXPECT_EQ(big["snapshot_complete"], false);
  const auto small = root_value("RETURN fn::repo_node_scope_changes('small/', time::now() - 1h);");
  EXPECT_EQ(small["snapshot_complete"], true);
  EXPECT_EQ(small["snapshot"][0]["name"], "a");
  EXPECT_EQ(small["changes"].size(), 2u);
  EXPECT_EQ(root_value("RETURN fn::repo_node_scope_changes('small/', time::now() + 1h).changes;"), njson::array());
  // Readers see only their rows.
  grant("user:person", "small/a.md", "summary");
  EXPECT_EQ(as_value(person(), "RETURN fn::repo_node_scope_changes('small/', NONE).snapshot.map(|$r| $r.name);"),
            njson({"a"}));
  EXPECT_NE(first_error(as(admin(), "RETURN fn::repo_node_scope_changes('small', NONE);")), "");
}

}  // namespace
}  // namespace kavro::test
