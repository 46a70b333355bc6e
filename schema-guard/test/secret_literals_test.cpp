#include "schema_guard/secret_literals.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_guard {
namespace {

using testing::put;

TEST(ClassifyLiteral, NamesTheFirstMatchingRule) {
  struct Case {
    std::string_view name, value, prefix;
    std::optional<std::string_view> want;
  };
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----";
  const std::string high32 = "aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC2dF";  // 32 characters, all distinct
  const std::string high31 = high32.substr(0, 31);                // named: a case holds a view of it
  const Case cases[] = {
      {"pem private key", pem, "", "private-key"},
      {"bearer", "Bearer abcdefghijklmnop", "", "bearer-token"},
      {"bearer too short", "bearer abcdefghijklmno", "", std::nullopt},
      {"credential uri", "postgres://u:@db/x", "", "credential-uri"},
      {"uri without password", "https://user@host/x", "", std::nullopt},
      {"credential query of 4 bytes", "https://x/?api_key=abcd", "", "credential-query"},
      {"credential query of 3 bytes", "https://x/?api_key=abc", "", std::nullopt},
      {"openai key", "sk-abcdefghijklmnop", "", "openai-or-anthropic-key"},
      {"aws key", "AKIAABCDEFGHIJKLMNOP", "", "aws-access-key"},
      {"github token in a sentence", "use ghp_0123456789abcdefghijklmnopqrstuv now", "", "github-token"},
      {"twilio", "SK0123456789abcdef0123456789ABCDEF", "", "twilio-key"},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc", "", "jwt"},
      {"blank under a secret key", "  ", "password: ", std::nullopt},
      {"named secret", "hunter2", "password: ", "named-secret-literal"},
      {"credential kind word", "Bearer", "auth_token = ", std::nullopt},
      {"typeof comparison", "string", "typeof $x.token === ", std::nullopt},
      {"typeof with parentheses", "object", "typeof (token) != ", std::nullopt},
      {"comparison without typeof", "string", "token == ", "named-secret-literal"},
      {"typeof glued to its operand", "string", "typeof(token) == ", "named-secret-literal"},
      {"auth method", "client_secret_post", "token_endpoint_auth_method: ", std::nullopt},
      {"other auth method", "private_key_jwt", "token_endpoint_auth_method: ", "named-secret-literal"},
      {"credentials omit", "omit", "credentials: ", std::nullopt},
      {"credentials include", "include", "credentials: ", "named-secret-literal"},
      {"neutral key", "hunter2", "label: ", std::nullopt},
      {"31 random characters", high31, "", std::nullopt},
      {"32 random characters", high32, "", "high-entropy-token"},
      {"readme path", "docs/aB3dE5gH7jK9mN1pQ3sT5/README.md", "", std::nullopt},
      {"absolute readme path", "/docs/aB3dE5gH7jK9mN1pQ3sT5v/README.md", "", "high-entropy-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_literal(c.value, c.prefix), c.want);
  }
}

TEST(ClassifyLiteral, BoundsTheEntropyRuleAt512Characters) {
  std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string v512;
  while (v512.size() < 512) v512 += alphabet;
  v512.resize(512);
  EXPECT_EQ(classify_literal(v512, ""), "high-entropy-token");
  EXPECT_EQ(classify_literal(v512 + "a", ""), std::nullopt);
}

TEST(SecretKeyName, ReadsTheKeyInFrontOfALiteral) {
  EXPECT_EQ(secret_key_name("password: "), "password");
  EXPECT_EQ(secret_key_name("{ 'client_secret': "), "client_secret");
  EXPECT_EQ(secret_key_name("SET api_key = "), "api_key");
  EXPECT_EQ(secret_key_name("DEFINE PARAM $api_token VALUE "), "api_token");
  EXPECT_EQ(secret_key_name("RETURN "), std::nullopt);
  EXPECT_EQ(secret_key_name("  "), std::nullopt);
}

TEST(ScanSecretLiterals, ScansLiteralsOutsideCommentsWithTheirLines) {
  kavro::test::TempDir tmp;
  const auto s = tmp.path() / "schema";
  put(s, "b.surql",
      "-- password: 'hunter2'\n"
      "// token: 'hunter2'\n"
      "/* secret: 'x'\n*/ DEFINE PARAM $url VALUE http://x; \n"
      "# it's a hash comment\n"
      "DEFINE PARAM $password VALUE 'it''s \\' still';\n");
  put(s, "a.surql", "DEFINE PARAM $x VALUE 'AKIAABCDEFGHIJKLMNOP';\n");
  auto r = scan_secret_literals(s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<SecretFinding>{{"a.surql", "aws-access-key", 1}, {"b.surql", "named-secret-literal", 6}}));
  EXPECT_EQ(render_secret_halt(*r),
            "Schema apply halted: tracked SurrealQL definitions must not contain credential-shaped string literals. "
            "Values are intentionally suppressed; findings are reported by file, line, and rule only.\n"
            "  - a.surql:1 [aws-access-key] possible inline secret literal\n"
            "  - b.surql:6 [named-secret-literal] possible inline secret literal\n"
            "Fix: keep tracked secret parameters blank, bridge live values from the runtime secret source, and "
            "reference parameters from stored definitions.\n");
  EXPECT_EQ(r->front().rule.find("AKIA"), std::string::npos);  // absence-marker: structural (a rule name)
}

TEST(ScanSecretLiterals, FailsClosedOnLexErrorsAndEmptyTrees) {
  kavro::test::TempDir tmp;
  EXPECT_TRUE(scan_secret_literals(tmp.path() / "missing")->empty());
  put(tmp.path(), "empty/readme.md", "");
  auto empty = scan_secret_literals(tmp.path() / "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "schema-secrets-lint: no .surql files found in scan target");

  put(tmp.path(), "s1/x.surql", "DEFINE TABLE t;\n\nRETURN 'open\n");
  auto open = scan_secret_literals(tmp.path() / "s1");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "schema-secrets-lint: x.surql: unterminated string literal at line 3");

  put(tmp.path(), "s2/y.surql", "\n/* never closed");
  auto comment = scan_secret_literals(tmp.path() / "s2");
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().message, "schema-secrets-lint: y.surql: unterminated block comment at line 2");
}

}  // namespace
}  // namespace kavro::schema_guard
