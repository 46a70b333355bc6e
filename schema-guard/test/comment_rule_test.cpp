/*
 * Pins which DEFINE statements count as lacking a COMMENT clause and what the directory checks do
 * about them. The first test feeds single strings to the text search; the others write small trees
 * into a temporary directory and run the checks there. One environment variable decides whether a
 * missing clause becomes an error or a line on stderr, so those tests set it through a scoped
 * guard.
 */
#include "schema_guard/comment_rule.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_guard {
namespace {

using testing::put;
using U = std::vector<UncommentedDefine>;

TEST(FindUncommentedDefines, FollowsTheClauseRule) {
  struct Case {
    std::string_view name, text;
    U want;
  };
  // An empty list means nothing is reported. Labels are built from blank-separated words: DEFINE
  // TABLE t; yields "t;" with its semicolon, while FIELD IF NOT EXISTS email ON TABLE user skips
  // the option words and yields "email ON user". The clause must be a whole word outside strings,
  // line comments and braces, and one placed before a function body does not count. In the
  // later-statement row, the word in the following UPDATE is enough to silence the report.
  const std::vector<Case> cases = {
      {"comment before permissions", "DEFINE TABLE user SCHEMAFULL COMMENT 'People' PERMISSIONS FOR select FULL;", {}},
      {"comment after permissions", "DEFINE TABLE user SCHEMAFULL PERMISSIONS FOR select FULL COMMENT 'People';", {}},
      {"comment after a body", "DEFINE FUNCTION fn::a() { RETURN 1; } COMMENT 'A';", {}},
      {"comment before a body", "DEFINE FUNCTION fn::a() COMMENT 'A' { RETURN 1; };", {{"FUNCTION", "fn::a"}}},
      {"comment inside the body", "DEFINE FUNCTION fn::a() { LET $c = 1; COMMENT; };", {{"FUNCTION", "fn::a"}}},
      {"line comment only", "DEFINE TABLE t SCHEMAFULL; -- COMMENT later", {{"TABLE", "t"}}},
      {"name keeps its semicolon", "DEFINE TABLE t;", {{"TABLE", "t;"}}},
      {"word in a string", "DEFINE TABLE t VALUE 'comment';", {{"TABLE", "t"}}},
      {"longer words", "DEFINE TABLE t comments no_comment $comment x.comment;", {{"TABLE", "t"}}},
      {"call form", "DEFINE TABLE t COMMENT('x');", {}},
      {"later statement", "DEFINE TABLE t;\nUPDATE x SET comment = 1;", {}},
      {"field label", "DEFINE FIELD IF NOT EXISTS email ON TABLE user TYPE string;", {{"FIELD", "email ON user"}}},
      {"index label", "DEFINE INDEX OVERWRITE idx ON user FIELDS a;", {{"INDEX", "idx ON user"}}},
      {"event without ON", "DEFINE EVENT ev WHEN true THEN {};", {{"EVENT", "ev"}}},
      {"table word keeps its semicolon", "DEFINE FIELD a ON b;", {{"FIELD", "a ON b;"}}},
      {"indented", "\t  define table t;", {{"TABLE", "t;"}}},
      {"second define on a line", "DEFINE TABLE a COMMENT 'a'; DEFINE TABLE b;", {}},
      {"define alone", "DEFINE\nDEFINE TABLE", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_uncommented_defines(c.text), c.want);
  }
}

TEST(CheckSchemaComments, HaltsOrWarnsUnderTheSwitch) {
  kavro::test::TempDir tmp;
  const auto s = tmp.path() / "database" / "schema";
  // The table carries a clause and the field does not, so this file adds one finding. The
  // extension file below adds the second, which shows that the area is held to the same rule.
  put(s, "020_tables/user.surql", "DEFINE TABLE user COMMENT 'u';\nDEFINE FIELD email ON user TYPE string;\n");
  put(s, "900_extension/x.surql", "DEFINE TABLE x;\n");
  const std::string halt =
      "Schema apply halted: every managed DEFINE must carry a COMMENT clause. A `--` line comment is source-only and "
      "stripped from the live definition; a COMMENT clause is stored in the definition and is the only schema "
      "documentation that surfaces in INFO FOR DB, the MCP introspection. These DEFINE(s) have none:\n"
      "  - DEFINE FIELD email ON user (in 020_tables/user.surql)\n"
      "  - DEFINE TABLE x; (in 900_extension/x.surql)\n"
      "Fix: append COMMENT \"...\" before each statement's terminating `;` (it may follow PERMISSIONS; SurrealDB "
      "accepts the trailing position and normalizes it). To apply now and backfill immediately after, set "
      "KAVRO_ALLOW_MISSING_COMMENT=1.\n";
  // The cast gives all four elements the type const char*; a bare nullptr would stop the list type
  // from being deduced. Null clears the variable, and the other three values must halt just as an
  // unset one does.
  for (const char* off : {static_cast<const char*>(nullptr), "", "0", "FALSE"}) {
    testing::ScopedEnv env(kAllowMissingCommentVariable, off);
    auto r = check_schema_comments(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, halt);
  }
  // This guard lives to the end of the test, so the call below sees "true". The warning still
  // prints =1, because that text does not echo the value.
  testing::ScopedEnv on(kAllowMissingCommentVariable, "true");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(check_schema_comments(s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "schema-guard: 2 managed DEFINE(s) lack a COMMENT clause but KAVRO_ALLOW_MISSING_COMMENT=1 set — "
            "proceeding.\n");
}

TEST(CheckAdminSources, SecretLiteralsHaltWhateverTheSwitch) {
  kavro::test::TempDir tmp;
  const auto db = tmp.path() / "database";
  put(db, "schema/a.surql", "DEFINE TABLE a COMMENT 'a';\n");
  // The check is given the schema folder and looks for admin beside it; a missing folder passes.
  EXPECT_TRUE(check_admin_sources(db / "schema"));  // no admin folder
  put(db, "admin/notes.md", "");
  EXPECT_TRUE(check_admin_sources(db / "schema"));  // no admin source
  put(db, "admin/sub/o.surql", "DEFINE PARAM $api_key VALUE 'abcdef';\n");
  // With the switch on, a missing COMMENT would merely warn, so the halt below can come from the
  // secret scan alone.
  testing::ScopedEnv on(kAllowMissingCommentVariable, "1");
  auto r = check_admin_sources(db / "schema");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("  - database/admin/sub/o.surql:1 [named-secret-literal] possible"),
            std::string::npos);

  // Rewriting the same file drops the secret-like parameter name and leaves just the missing
  // clause.
  put(db, "admin/sub/o.surql", "DEFINE PARAM $p VALUE 'x';\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(check_admin_sources(db / "schema"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "schema-guard: 1 managed DEFINE(s) in database/admin/ lack a COMMENT clause but "
            "KAVRO_ALLOW_MISSING_COMMENT=1 set — proceeding.\n");
  // Hides the outer guard's value. Guards unwind in reverse order, so this one puts back "1"
  // before the outer one restores the starting state.
  testing::ScopedEnv off(kAllowMissingCommentVariable, nullptr);
  auto halted = check_admin_sources(db / "schema");
  ASSERT_FALSE(halted);
  EXPECT_NE(halted.error().message.find("  - DEFINE PARAM $p (in database/admin/sub/o.surql)\n"), std::string::npos);
}

}  // namespace
}  // namespace kavro::schema_guard
