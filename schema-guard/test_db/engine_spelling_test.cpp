// Spellings a hostile module author could use to make the guard read a source
// differently from the database. Each runs on the database front, which
// accepts it and acts on the object the guard protects, and the guard's entry
// refuses the same tree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_front.hpp"
#include "fixture_tree.hpp"
#include "schema_guard/schema_guard.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_guard {
namespace {

using kavro::test::fresh_database;
using kavro::test::root_sql;

constexpr std::string_view kManaged =
    "DEFINE TABLE user SCHEMAFULL;\n"
    "DEFINE FIELD email ON user TYPE option<string>;\n"
    "DEFINE EVENT touched ON user WHEN true THEN {};\n"
    "DEFINE FUNCTION fn::greet() { RETURN 1 };\n"
    "DEFINE ACCESS account ON DATABASE TYPE RECORD;\n";

struct Spelling {
  std::string name;
  std::string path;  // under database/
  std::string text;
  std::string info;    // "db" or "ns": where the database shows the object
  std::string map;     // the INFO member that lists it
  std::string object;  // the name the database gives it
  int code;            // 3 fence, 4 authority, 0 a plain halt
  std::string halt;    // a line of the guard's message
};

TEST(EngineSpelling, TheDatabaseActsOnWhatTheGuardRefuses) {
  const std::string key = "AKIAABCDEFGHIJKLMNOP";
  const std::vector<Spelling> cases = {
      {"regex holding -- hides the rest of the line", "schema/020.surql",
       "RETURN 'x' = /a--b/; DEFINE USER r1 ON NAMESPACE PASSWORD 'p' ROLES VIEWER;\n", "ns", "users", "r1", 4,
       "database/schema/020.surql: DEFINE USER r1 ON NAMESPACE"},
      {"regex holding # hides the rest of the line", "schema/020.surql",
       "RETURN 'x' = /a#b/; DEFINE USER r2 ON NAMESPACE PASSWORD 'p' ROLES VIEWER;\n", "ns", "users", "r2", 4,
       "database/schema/020.surql: DEFINE USER r2 ON NAMESPACE"},
      {"regex holding escaped slashes is no // comment", "schema/020.surql",
       "RETURN 'x' = /a\\/\\/b/; DEFINE USER r3 ON NAMESPACE PASSWORD 'p' ROLES VIEWER;\n", "ns", "users", "r3", 4,
       "database/schema/020.surql: DEFINE USER r3 ON NAMESPACE"},
      {"regex holding an escaped /* opens no block comment", "schema/020.surql",
       "RETURN 'x' = /a\\/*b/;\nDEFINE USER r4 ON NAMESPACE PASSWORD 'p' ROLES VIEWER;\nRETURN 'x' = /c*\\//;\n", "ns",
       "users", "r4", 4, "database/schema/020.surql: DEFINE USER r4 ON NAMESPACE"},
      {"regexes holding quotes open no string", "schema/020.surql",
       "RETURN 'x' = /'/;\nDEFINE USER r5 ON NAMESPACE PASSWORD 'p' ROLES VIEWER;\nRETURN 'x' = /'/;\n", "ns", "users",
       "r5", 4, "database/schema/020.surql: DEFINE USER r5 ON NAMESPACE"},
      {"s'' string names a managed table", "schema/900_extension/a.surql", "DEFINE TABLE OVERWRITE s'user';\n", "db",
       "tables", "user", 3, "  - DEFINE TABLE user — re-DEFINEs a MANAGED object"},
      {"s\"\" string names a managed table as ON target", "schema/900_extension/a.surql",
       "DEFINE FIELD OVERWRITE email ON s\"user\" TYPE any;\n", "db", "tables", "user", 3,
       "  - DEFINE FIELD email ON user — re-DEFINEs a MANAGED object"},
      {"s'' names a managed event's table", "schema/900_extension/a.surql",
       "DEFINE EVENT OVERWRITE touched ON s'user' WHEN true THEN {};\n", "db", "tables", "user", 3,
       "  - DEFINE EVENT touched ON user — re-DEFINEs a MANAGED object"},
      {"s'' names a managed access", "schema/900_extension/a.surql",
       "DEFINE ACCESS OVERWRITE s'account' ON DATABASE TYPE RECORD;\n", "db", "accesses", "account", 3,
       "  - DEFINE ACCESS account ON DATABASE — re-DEFINEs a MANAGED object"},
      {"FN in upper case", "schema/900_extension/a.surql", "DEFINE FUNCTION OVERWRITE FN::greet() { RETURN 2 };\n",
       "db", "functions", "greet", 3, "  - DEFINE FUNCTION fn::greet — re-DEFINEs a MANAGED object"},
      {"blanks around ::", "schema/900_extension/a.surql", "DEFINE FUNCTION OVERWRITE fn :: greet () { RETURN 2 };\n",
       "db", "functions", "greet", 3, "  - DEFINE FUNCTION fn::greet — re-DEFINEs a MANAGED object"},
      {"escapes in a backtick name", "schema/900_extension/a.surql", "DEFINE TABLE OVERWRITE `us\\u{65}r`;\n", "db",
       "tables", "user", 3, "  - DEFINE TABLE user — re-DEFINEs a MANAGED object"},
      {"escapes in an angle-quoted name", "schema/900_extension/a.surql",
       "DEFINE TABLE OVERWRITE \xE2\x9F\xA8\\u0075ser\xE2\x9F\xA9;\n", "db", "tables", "user", 3,
       "  - DEFINE TABLE user — re-DEFINEs a MANAGED object"},
      {"TB for TABLE", "schema/900_extension/a.surql", "DEFINE TB OVERWRITE user;\n", "db", "tables", "user", 3,
       "  - DEFINE TABLE user — re-DEFINEs a MANAGED object"},
      {"a LET bound to an s'' string", "schema/900_extension/a.surql",
       "LET $t = s'user';\nDEFINE TABLE OVERWRITE $t;\n", "db", "tables", "user", 3,
       "  - DEFINE TABLE user — re-DEFINEs a MANAGED object"},
      {"a cast in front of the name", "schema/900_extension/a.surql", "DEFINE TABLE OVERWRITE <string>s'user';\n", "db",
       "tables", "user", 3, "whose identity could not be parsed"},
      {"seed removing a table behind a regex", "seed/010.surql", "RETURN 'x' = /--/; REMOVE TABLE user;\n", "db",
       "tables", "", 0, "  - database/seed/010.surql"},
      {"key behind a regex holding --", "schema/020.surql", "RETURN 'x' = /--/; DEFINE PARAM $k VALUE '" + key + "';\n",
       "db", "params", "k", 0, "  - 020.surql:1 [aws-access-key] possible inline secret literal"},
      {"key between # comments holding quotes", "schema/020.surql",
       "# it's\nDEFINE PARAM $k VALUE '" + key + "'; # it's\n", "db", "params", "k", 0,
       "  - 020.surql:2 [aws-access-key] possible inline secret literal"},
      {"regex after a keyword is refused, not guessed", "schema/020.surql",
       "RETURN /'/ = 'x';\nDEFINE USER r6 ON NAMESPACE PASSWORD 'p' ROLES VIEWER;\nRETURN /'/ = 'x';\n", "ns", "users",
       "r6", 0, "database/schema/020.surql:1: this '/' may open a regular expression or divide"},
  };
  testing::ScopedEnv comments("KAVRO_ALLOW_MISSING_COMMENT", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = fresh_database();
    for (const auto& r : root_sql(db, std::string(kManaged))) ASSERT_EQ(r.value("status", ""), "OK") << r.dump();
    const auto ran = root_sql(db, c.text);
    ASSERT_TRUE(ran.is_array());
    for (const auto& r : ran) EXPECT_EQ(r.value("status", ""), "OK") << r.dump();
    const auto info = root_sql(db, c.info == "ns" ? "INFO FOR NS;" : "INFO FOR DB;")[0]["result"][c.map];
    if (c.object.empty()) {
      EXPECT_FALSE(info.contains("user")) << info.dump();  // the seed removed it
    } else {
      EXPECT_TRUE(info.contains(c.object)) << info.dump();
    }

    const kavro::test::TempDir tmp;
    const auto database = tmp.path() / "database";
    testing::put(database, "schema/010_core.surql", kManaged);
    testing::put(database, c.path, c.text);
    const auto halted = check_schema_sources(database / "schema");
    ASSERT_FALSE(halted.has_value());
    EXPECT_EQ(halted.error().code.value_or(0), c.code) << halted.error().message;
    EXPECT_NE(halted.error().message.find(c.halt), std::string::npos) << halted.error().message;
  }
}

}  // namespace
}  // namespace kavro::schema_guard
