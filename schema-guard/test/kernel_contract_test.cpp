/*
 * Tests the kernel contract in two stages. First the JSON text is checked by itself for format,
 * names, duplicates and required entries, and the first fault ends that check. Then the contract
 * is compared with the managed schema files, where all shortfalls are gathered into one message.
 * Most cases start from a valid fixture text and change one spot, so the reported fault can be
 * traced to that change.
 */
#include "schema_guard/kernel_contract.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "kernel_fixture.hpp"
#include "schema_guard/kernel_contract_satisfied.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_guard {
namespace {

using testing::kernel_contract_json;
using testing::kernel_schema_surql;
using testing::put;

// Changes the first occurrence only. When the fixture no longer contains the wanted text, the test
// fails here with that text shown, instead of running on unchanged input and passing or failing
// for another reason.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT_NE does not stop the function, and replacing at npos would throw, so the edit needs its
  // own guard.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Folds both outcomes into one string, so a table row can expect acceptance in the same column as
// an error.
std::string error_of(const std::string& text) {
  auto r = check_kernel_contract(text);
  return r ? std::string("(accepted)") : r.error();
}

TEST(CheckKernelContract, AcceptsTheVersionOneContractInFileOrder) {
  // The second argument adds a table after the standard ones. Its field has the type null, which
  // must be read as having no type at all.
  auto c = check_kernel_contract(kernel_contract_json("", "{\"name\": \"extra\", \"fields\": [[\"x\", null]]}"));
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->accesses.size(), 2u);
  EXPECT_EQ(c->accesses[1].name, "module_session");
  ASSERT_TRUE(c->accesses[1].record_refresh);
  EXPECT_EQ(c->accesses[1].record_refresh->session_duration, "10m");
  EXPECT_EQ(c->tables.back().name, "extra");
  EXPECT_EQ(c->tables.back().fields.front().type, std::nullopt);
  // An access `user` may also stand on another scope.
  EXPECT_TRUE(check_kernel_contract(kernel_contract_json("{\"name\": \"user\", \"scope\": \"NAMESPACE\"}")));
}

// Where an input has several faults, the row pins which one is reported first. The bucket list
// "a", "a" both repeats a name and lacks repo, and the repeat wins. With all lists empty, the
// missing user access is named before anything else.
TEST(CheckKernelContract, StopsAtTheFirstFault) {
  const std::string ok = kernel_contract_json();
  struct Case {
    std::string name, text, want;
  };
  // Values are compared as text: 300s is as long as 5m but is refused, and scope and names are
  // case-sensitive. A record_refresh of null gives the same message as leaving the key out. The
  // field body has no required type, so giving it one is accepted, while dir must stay a plain
  // string.
  const std::vector<Case> cases = {
      {"empty lists", R"({"format":"kavro.kernel-schema/v1","accesses":[],"buckets":[],"tables":[]})",
       "kernel contract v1 must declare access `user` on `DATABASE`"},
      {"wrong tag", replace(ok, "kavro.kernel-schema/v1", "kavro.kernel-schema/v2"),
       "unsupported kernel contract format `kavro.kernel-schema/v2`; expected `kavro.kernel-schema/v1`"},
      {"scope case", replace(ok, "\"scope\": \"DATABASE\"}", "\"scope\": \"database\"}"),
       "kernel access `user` has unsupported scope `database`"},
      {"name case", replace(ok, "{\"name\": \"user\", \"scope\"", "{\"name\": \"User\", \"scope\""),
       "kernel access `User` must match [_a-z][_a-z0-9]*"},
      {"refresh as seconds", replace(ok, "\"grant_duration\": \"5m\"", "\"grant_duration\": \"300s\""),
       "kernel access `DATABASE.module_session` record_refresh must retain grant_only entry and 5m/5m/10m durations"},
      {"refresh null",
       replace(ok,
               "\"record_refresh\": {\"entry\": \"grant_only\", \"grant_duration\": \"5m\", "
               "\"token_duration\": \"5m\", \"session_duration\": \"10m\"}",
               "\"record_refresh\": null"),
       "kernel contract v1 must declare grant-only record-refresh access `module_session` on `DATABASE`"},
      {"repeated access", kernel_contract_json("{\"name\": \"user\", \"scope\": \"DATABASE\"}"),
       "kernel contract declares access `user` on `DATABASE` more than once"},
      {"repeated bucket beats missing repo", replace(ok, "[\"repo\"]", "[\"a\", \"a\"]"),
       "kernel contract declares bucket `a` more than once"},
      {"missing repo bucket", replace(ok, "[\"repo\"]", "[]"), "kernel contract v1 must declare bucket `repo`"},
      {"blank in a type", replace(ok, "\"option<uuid>\"", "\"option< uuid>\""),
       "kernel field `user.module_incarnation` type must be one non-empty SurrealQL type token"},
      {"empty type", replace(ok, "\"option<uuid>\"", "\"\""),
       "kernel field `user.module_incarnation` type must be one non-empty SurrealQL type token"},
      {"type changed",
       replace(ok, "{\"name\": \"dir\", \"type\": \"string\"}", "{\"name\": \"dir\", \"type\": \"option<string>\"}"),
       "kernel contract v1 field `repo_node.dir` must retain type `string`"},
      {"any type for body", replace(ok, "{\"name\": \"body\"}", "{\"name\": \"body\", \"type\": \"bytes\"}"),
       "(accepted)"},
      {"field missing", replace(ok, "{\"name\": \"ordinal\", \"type\": \"int\"}", "{\"name\": \"rank\"}"),
       "kernel contract v1 must declare field `repo_link.ordinal`"},
      {"session without refresh",
       replace(ok,
               ", \"record_refresh\": {\"entry\": \"grant_only\", \"grant_duration\": \"5m\", \"token_duration\": "
               "\"5m\", \"session_duration\": \"10m\"}",
               ""),
       "kernel contract v1 must declare grant-only record-refresh access `module_session` on `DATABASE`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.text), c.want);
  }
}

TEST(CheckKernelContract, ReadsStrictly) {
  const std::string ok = kernel_contract_json();
  // Four ways to break the reading itself: a repeated key, an unknown key, text after the closing
  // brace and an input that ends too early.
  for (const std::string& bad :
       {replace(ok, "\"buckets\"", "\"format\": \"x\", \"buckets\""),
        replace(ok, "{\"name\": \"dir\"", "{\"extra\": 1, \"name\": \"dir\""), ok + "x", std::string("[")}) {
    const std::string e = error_of(bad);
    EXPECT_TRUE(e.starts_with("invalid kernel contract JSON: ")) << e;
    // The parser's position must reach the caller, though the exact line is left open here.
    EXPECT_NE(e.find(" at line "), std::string::npos) << e;
  }
  // For an unknown key the message must also name that key.
  EXPECT_NE(error_of(replace(ok, "{\"name\": \"dir\"", "{\"extra\": 1, \"name\": \"dir\"")).find("`extra`"),
            std::string::npos);
}

TEST(CheckKernelName, FollowsTheNamePattern) {
  // An underscore may lead and digits may follow. The refusals below cover a dot, an empty name, a
  // leading digit and a non-ASCII letter.
  EXPECT_TRUE(check_kernel_name("table", "_a9"));
  EXPECT_EQ(check_kernel_name("field", "a.b").error(), "kernel field `a.b` must match [_a-z][_a-z0-9]*");
  EXPECT_FALSE(check_kernel_name("bucket", ""));
  EXPECT_FALSE(check_kernel_name("bucket", "9a"));
  EXPECT_FALSE(check_kernel_name("bucket", "\xC3\xA4"));
}

// Gives each test its own temporary folder and a helper that rebuilds the schema tree before
// running the comparison.
class KernelSatisfiedTest : public ::testing::Test {
 protected:
  std::filesystem::path schema() const { return tmp_.path() / "schema"; }
  std::string check(const std::string& managed, const std::string& extension = "") {
    // Clears the tree first, since a test may call this repeatedly and an extension file left from
    // an earlier call would otherwise take part.
    std::filesystem::remove_all(schema());
    put(schema(), "010_kernel.surql", managed);
    if (!extension.empty()) put(schema(), "900_extension/x.surql", extension);
    const std::string contract = kernel_contract_json();
    auto r = check_kernel_contract_satisfied(contract, schema());
    // Returns the error text or a marker, so tests can compare one string for either outcome.
    return r ? std::string("(satisfied)") : r.error();
  }

 private:
  kavro::test::TempDir tmp_;
};

TEST_F(KernelSatisfiedTest, PassesTheKernelSchema) { EXPECT_EQ(check(kernel_schema_surql()), "(satisfied)"); }

TEST_F(KernelSatisfiedTest, ChecksRecordRefreshClauses) {
  const std::string base = kernel_schema_surql();
  // Must match the fixture's wording exactly, because replace() looks it up to swap in each
  // variant.
  const std::string clause = "DURATION FOR GRANT 5m, FOR TOKEN 5m, FOR SESSION 10m COMMENT 'sessions'";
  struct Case {
    std::string name, replacement, want;
  };
  const std::string head = "DEFINE ACCESS module_session ON DATABASE ";
  // Keyword case does not matter, but the order grant, token, session does. The durations are
  // accepted at the end of the statement or directly before COMMENT; PERMISSIONS NONE in between
  // is refused. SIGNUP counts only at the top level, so the one within the AUTHENTICATE brackets
  // passes.
  const std::vector<Case> cases = {
      {"lower case", "duration for grant 5m, for token 5m, for session 10m", "(satisfied)"},
      {"at the end", "DURATION FOR GRANT 5m, FOR TOKEN 5m, FOR SESSION 10m", "(satisfied)"},
      {"reordered", "DURATION FOR SESSION 10m, FOR GRANT 5m, FOR TOKEN 5m COMMENT 'x'",
       head + "(must retain exact grant/token/session durations 5m/5m/10m)"},
      {"clause before COMMENT", "DURATION FOR GRANT 5m, FOR TOKEN 5m, FOR SESSION 10m PERMISSIONS NONE COMMENT 'x'",
       head + "(must retain exact grant/token/session durations 5m/5m/10m)"},
      {"signup", "SIGNUP (CREATE user) " + clause,
       head + "(grant_only entry must not declare top-level SIGNIN or SIGNUP)"},
      {"signup inside brackets", "AUTHENTICATE (IF true { SIGNUP } ) " + clause, "(satisfied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = check(replace(base, clause, c.replacement));
    // Rows give just the finding line, and the common heading is put in front of it for the
    // failing ones.
    EXPECT_EQ(got,
              c.want == "(satisfied)" ? c.want : "kernel contract is not satisfied by managed schema:\n  - " + c.want);
  }
}

// Six separate shortfalls are planted, and all must appear in one message, unlike the contract
// check, which stops at its first fault.
TEST_F(KernelSatisfiedTest, ListsEveryShortfall) {
  std::string managed = kernel_schema_surql();
  // Just the table definition goes; the other repo_link fields remain. Fields are looked up by
  // themselves, so the missing table does not drag them into the list.
  managed = replace(managed, "DEFINE TABLE repo_link SCHEMALESS COMMENT 'kernel';\n", "");
  managed = replace(managed, "DEFINE FIELD in ON repo_link TYPE record<repo_node> COMMENT 'kernel';\n", "");
  // A field without a TYPE clause is told apart from one with the wrong type.
  managed = replace(managed, "DEFINE FIELD enabled ON user TYPE bool", "DEFINE FIELD enabled ON user");
  // The level is compared with its case, so a lower-case database counts as a missing access.
  managed = replace(managed, "DEFINE ACCESS user ON DATABASE", "DEFINE ACCESS user ON database");
  // The fixture already defines this field, and the later definition decides: the message reports
  // int as the type found.
  managed += "DEFINE FIELD is_admin ON user TYPE int COMMENT 'later wins';\n";
  // For the session access a second definition is a fault in itself and is reported with the
  // count, so the later one does not quietly win.
  managed += "DEFINE ACCESS module_session ON DATABASE TYPE RECORD COMMENT 'second';\n";
  EXPECT_EQ(check(managed),
            "kernel contract is not satisfied by managed schema:\n"
            "  - DEFINE ACCESS user ON DATABASE\n"
            "  - DEFINE ACCESS module_session ON DATABASE exactly once (found 2)\n"
            "  - DEFINE TABLE repo_link\n"
            "  - DEFINE FIELD in ON repo_link\n"
            "  - DEFINE FIELD is_admin ON user TYPE bool (found int)\n"
            "  - DEFINE FIELD enabled ON user TYPE bool (found no TYPE clause)");
}

TEST_F(KernelSatisfiedTest, IgnoresTheExtensionAreaAndSplitPhrases) {
  std::string managed = kernel_schema_surql();
  // Two blanks between the words still give a readable head, so the access is not reported as
  // missing. Its refresh clauses, however, are looked up by the exact phrase, which no longer
  // occurs, and the check refuses what it cannot verify.
  managed = replace(managed, "DEFINE ACCESS module_session", "DEFINE  ACCESS module_session");
  // The extension file holds the complete kernel schema with the phrase intact, yet the shortfall
  // remains: definitions there do not satisfy the contract.
  EXPECT_EQ(check(managed, kernel_schema_surql()),
            "kernel contract is not satisfied by managed schema:\n"
            "  - DEFINE ACCESS module_session ON DATABASE with verifiable record-refresh semantics");
  // A missing folder is an error here, whereas the removal and fence checks accept one.
  auto missing = check_kernel_contract_satisfied(kernel_contract_json(), schema() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "kernel contract schema directory does not exist: " + (schema() / "nope").string());
}

}  // namespace
}  // namespace kavro::schema_guard
