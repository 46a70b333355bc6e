// Redaction of audit inputs and texts, from tables.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/redaction.hpp"

namespace kavro::audit {
namespace {

using njson = nlohmann::json;

TEST(AuditRedaction, SecretKeyNames) {
  for (const auto* name : {"password", "db_password", "x_api_key", "refresh_after", "Client_Secret", "MyToken",
                           "authorization", "BEARER_x", "passwd"}) {
    EXPECT_TRUE(is_secret_key_name(name)) << name;
  }
  for (const auto* name : {"X-Api-Key", "user", "module", "pass", "tok"})
    EXPECT_FALSE(is_secret_key_name(name)) << name;
}

// Whatever a secret member holds is blanked; null holds nothing, and stays
// null so that the row says no secret was given.
TEST(AuditRedaction, ValuesBlankSecretMembersWhateverTheirValue) {
  const auto in = njson::parse(
      R"({"password":{"a":1},"user":"alice Bearer abcdefghijklmnopqrstu","Client_Secret":null,"api_key":"",
          "list":[{"token":5},"x",3,true,null,{"bearer":false}],"n":1.5})");
  const auto out = redact_audit_value(in);
  EXPECT_EQ(out, njson::parse(R"({"password":"[redacted]","user":"alice Bearer [redacted]","Client_Secret":null,
                                 "api_key":"[redacted]",
                                 "list":[{"token":"[redacted]"},"x",3,true,null,{"bearer":"[redacted]"}],"n":1.5})"));
  EXPECT_EQ(in["password"]["a"], 1) << "the input is not changed";
  // A tool's presence marker stays; it holds nothing of the secret.
  EXPECT_EQ(redact_audit_value(njson::parse(R"({"secret":"[present]","api_key":"[present] x"})")),
            njson::parse(R"({"secret":"[present]","api_key":"[redacted]"})"));
}

TEST(AuditRedaction, TextScanner) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Authorization: Bearer abc-def_ghij1", "Authorization: Bearer [redacted]"},
      {"bearer ab-cdef", "bearer ab-cdef"},
      {"bearer abcdefghij", "bearer abcdefghij"},
      {"bearer abcdefghijklmnopqrst", "bearer [redacted]"},
      {"BEARER \xC2\xA0  ab/cdefgh", "BEARER \xC2\xA0  [redacted]"},
      {"xbearer abcdefghijklmnopqrst", "xbearer abcdefghijklmnopqrst"},
      {"bearer", "bearer"},
      {"RETURN crypto::argon2::generate ( 'it''s secret' );", "RETURN crypto::argon2::generate ( '[redacted]' );"},
      {"CRYPTO::ARGON2::GENERATE(\"pw\")", "CRYPTO::ARGON2::GENERATE(\"[redacted]\")"},
      {"crypto::argon2::generate($pw)", "crypto::argon2::generate($pw)"},
      {"api_key  =  \"a\\\"b\" rest", "api_key  =  \"[redacted]\" rest"},
      {"password: 'x' and token='y'", "password: '[redacted]' and token='[redacted]'"},
      {"password = plain", "password = plain"},
      {"password::'x'", "password::'x'"},
      {"mypassword='x'", "mypassword='[redacted]'"},
      {"password='unclosed", "password='unclosed"},
      {"see " + jwt + " here", "see [redacted] here"},
      {"eyJhbGciOiJIUzI1NiJ9xxx.only", "eyJhbGciOiJIUzI1NiJ9xxx.only"},
      {"a" + jwt, "a" + jwt},
      {"Bearer " + jwt, "Bearer [redacted]"},
      {"\xC3\xA9password='x' \xE2\x80\x94 fine", "\xC3\xA9password='[redacted]' \xE2\x80\x94 fine"},
      // A URL keeps its scheme, host and path; its user information goes.
      {"https://user:ghp_QzWvKxMrTnPyLsJh@github.com/o/p.git", "https://[redacted]@github.com/o/p.git"},
      {"https://ghp_QzWvKxMrTnPyLsJh@github.com", "https://[redacted]@github.com"},
      {"clone  https://a@b:c@host:8443/x?y=z@w done", "clone  https://[redacted]@host:8443/x?y=z@w done"},
      {"HTTP://u:p@[::1]:80/", "HTTP://[redacted]@[::1]:80/"},
      {"https://github.com/o/p.git mail@example.test", "https://github.com/o/p.git mail@example.test"},
      {"not a url ://user@host", "not a url ://user@host"},
      {"https://", "https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_audit_text(c.in), c.want);
  }
}

}  // namespace
}  // namespace kavro::audit
