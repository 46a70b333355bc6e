/*
 * Checks that sealed credentials open under exactly the conditions they were sealed for, without a
 * database or a clock. Claims are written as JSON, sealed under a key derived from a secret, and
 * put behind a prefix that names their kind; opening reverses these steps and then compares kind,
 * expiry, audience, scope and client. The tests start from a token that opens and then change one
 * condition at a time, so that a refusal points to its cause. Session tokens, registered clients
 * and the key digest are covered in the same manner.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "sealing/envelope.hpp"
#include "sealing/registered_client.hpp"
#include "sealing/sealed_claims.hpp"
#include "sealing/session_token.hpp"

namespace kavro::sealing {
namespace {

// A fixed time handed to the parser, so results do not depend on the day the tests run. It lies
// below the expiry of 1900000000 in the handwritten JSON further down, so those cases cannot fail
// by being expired.
constexpr std::uint64_t kNow = 1'800'000'000;

// Fills most fields with values unlike their defaults, so that the comparison after a round trip
// notices a field that was lost. An access token carries a database token and a grant; the other
// kinds carry the credential. The quotes in the password make the JSON writer escape and the
// reader restore them.
SealedClaims claims_of(SealedKind kind) {
  SealedClaims c;
  c.kind = kind;
  c.audience = "https://kavro.test/mcp";
  c.scope = "https://kavro.test/mcp";
  c.client_id = "client-a";
  c.subject = "user:ann";
  c.email = "ann@example.org";
  c.is_admin = true;
  c.key_epoch = 7;
  c.home_key_epoch = 3;
  c.module = "docs";
  c.app_target = AppTarget{"docs", "stage", "0b7e1a6c-3c5b-4d8e-9d0a-2f4b5c6d7e8f"};
  c.expires_at_unix = kNow + 60;
  if (kind == SealedKind::kAccess) {
    c.surreal_token = "db-token";
    c.grant = "grant-1";
  } else {
    c.cred = SealedCred{"user", "ann@example.org", "pw \"quoted\""};
  }
  return c;
}

// The same sealed bytes under another prefix: authentication must fail,
// because the prefix is the associated data.
std::string with_prefix(std::string_view token, SealedKind from, SealedKind to) {
  // Cuts by the length of the old prefix and puts the new one in front, so prefixes of different
  // lengths work too. The token must begin with the prefix of its `from` kind.
  return std::string(kind_prefix(to)) + std::string(token.substr(kind_prefix(from).size()));
}

// Replaces one character and leaves the length alone. The replacement always differs: 'A' becomes
// 'B' and any other character becomes 'A'. Both are valid base64url, so the text still decodes and
// the refusal has to come from authentication.
std::string flip_middle_char(std::string token) {
  char& c = token[token.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  return token;
}

TEST(SealedCredentials, EachKindOpensOnlyAsItselfUnderItsKeyAndBeforeItsExpiry) {
  const auto key = token_sealing_key("secret-one");
  const auto other_key = token_sealing_key("secret-two");
  for (auto kind : {SealedKind::kAccess, SealedKind::kRefresh, SealedKind::kBrowser}) {
    SCOPED_TRACE(std::string(kind_name(kind)));
    const auto claims = claims_of(kind);
    const auto token = seal_claims(key, claims);
    ASSERT_TRUE(token.starts_with(kind_prefix(kind)));

    auto opened = parse_sealed_claims(key, token, kind, kNow);
    ASSERT_TRUE(opened.has_value());
    // Everything must survive the round trip, the escaped password included, before any refusal
    // below means something.
    EXPECT_EQ(*opened, claims);

    // Always another kind than the one under test: access is paired with refresh, and both refresh
    // and browser are paired with access.
    const auto other_kind = kind == SealedKind::kAccess ? SealedKind::kRefresh : SealedKind::kAccess;
    // Holds all the arguments of one parse call, so a case can depart from the successful call
    // above in just the part it names.
    struct Case {
      const char* name;
      std::string token;
      SealedKind expected;
      SealingKey key;
      std::uint64_t now;
    };
    // The token expires at kNow + 60, and both kNow + 60 and kNow + 61 are refused. The altered
    // texts cover padding, the letter case of the prefix, and bodies too short to hold any sealed
    // content.
    const Case refusals[] = {
        {"another secret", token, kind, other_key, kNow},
        {"presented as another kind", token, other_kind, key, kNow},
        {"same bytes under another kind's prefix", with_prefix(token, kind, other_kind), other_kind, key, kNow},
        {"tampered", flip_middle_char(token), kind, key, kNow},
        {"expiry equals now", token, kind, key, kNow + 60},
        {"expired", token, kind, key, kNow + 61},
        {"padding added", token + "=", kind, key, kNow},
        {"prefix in other case", "KAVRO" + token.substr(5), kind, key, kNow},
        {"nonce only", std::string(kind_prefix(kind)) + codec::base64url_encode(std::string(24, 'n')), kind, key, kNow},
        {"empty", std::string(kind_prefix(kind)), kind, key, kNow},
    };
    for (const auto& c : refusals) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(parse_sealed_claims(c.key, c.token, c.expected, c.now).has_value());
    }
    // The last second that works. Together with the refusal at kNow + 60 it fixes the rule: a
    // token is live while now is less than its expiry.
    EXPECT_TRUE(parse_sealed_claims(key, token, kind, kNow + 59).has_value());
  }
}

TEST(SealedCredentials, EnvelopeRefusesAuthenticatedPlaintextOfAnotherShape) {
  const auto key = token_sealing_key("s");
  // Left without its closing brace, so each case can add further keys or text and then close the
  // object itself.
  const std::string base =
      R"({"kind":"Refresh","subject":"user:a","email":"a@b","is_admin":false,"expires_at_unix":1900000000)";
  // opens says whether the text is accepted. The table needs both outcomes, or a parser that
  // refused everything would pass.
  struct Case {
    const char* name;
    std::string json;
    bool opens;
  };
  const Case cases[] = {
      {"minimal: defaults for the optional keys", base + "}", true},
      {"unknown keys are skipped", base + R"(,"extra":[1,2]})", true},
      {"white space around the object", "  " + base + "}\n", true},
      {"a key twice", base + R"(,"email":"c@d"})", false},
      {"trailing text", base + "}x", false},
      {"missing subject", R"({"kind":"Refresh","email":"a@b","is_admin":false,"expires_at_unix":1900000000})", false},
      {"kind of another token",
       R"({"kind":"Access","subject":"user:a","email":"a@b","is_admin":false,)"
       R"("expires_at_unix":1900000000})",
       false},
      {"negative key epoch", base + R"(,"key_epoch":-1})", false},
      {"cred without password", base + R"(,"cred":{"access":"user","email":"a@b"}})", false},
      {"fractional expiry",
       R"({"kind":"Refresh","subject":"user:a","email":"a@b","is_admin":false,"expires_at_unix":1.5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed under the right key and prefix, so authentication succeeds for all the cases. A
    // refusal can then only come from reading the JSON.
    const auto token = seal_envelope(key, kind_prefix(SealedKind::kRefresh), c.json);
    auto opened = parse_sealed_claims(key, token, SealedKind::kRefresh, kNow);
    EXPECT_EQ(opened.has_value(), c.opens);
    // The accepted cases leave out the optional keys, so the fields checked here must hold their
    // defaults.
    if (opened) {
      EXPECT_EQ(opened->key_epoch, 0u);
      EXPECT_EQ(opened->surreal_token, "");
      EXPECT_FALSE(opened->cred.has_value());
    }
  }
}

// Compares the written text as a whole, which fixes the key order as well as the values. Optional
// fields without a value are written as null and not left out; grant is the exception.
TEST(SealedCredentials, ClaimsAreWrittenWithEveryKeyInOrder) {
  SealedClaims c;
  c.kind = SealedKind::kBrowser;
  c.subject = "user:a";
  c.email = "a@b";
  c.expires_at_unix = 5;
  EXPECT_EQ(write_claims(c),
            R"({"kind":"Browser","audience":null,"scope":null,"client_id":null,"subject":"user:a","email":"a@b",)"
            R"("is_admin":false,"key_epoch":0,"home_key_epoch":null,"surreal_token":"","cred":null,)"
            R"("audit_origin":null,"caller_module":null,"module":null,"app_target":null,"expires_at_unix":5})");
  // The grant comes last, and only when there is one.
  c.grant = "g";
  EXPECT_TRUE(write_claims(c).ends_with(R"("expires_at_unix":5,"grant":"g"})"));
}

// The token is opened once with everything right, and then again with one argument changed at a
// time.
TEST(SessionTokens, OpenForTheirAudienceScopeAndClientOnly) {
  const auto key = token_sealing_key("secret");
  const std::string aud = "https://kavro.test/mcp";
  UserSession session;
  session.subject = "user:ann";
  session.email = "ann@example.org";
  session.surreal_token = "never sealed";
  // Must not reach the token. The client passed to seal_session_token is the one that counts, as
  // the check for "client-a" below shows.
  session.client_id = "ignored-own-client";
  session.cred = SealedCred{"user", "ann@example.org", "pw"};

  auto token = seal_session_token(key, SealedKind::kRefresh, session, aud, aud, kNow + 10, "client-a");
  ASSERT_TRUE(token.has_value());
  auto opened = open_refresh_credential(key, *token, SealedKind::kRefresh, aud, aud, "client-a", kNow);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->expires_at_unix, kNow + 10);
  EXPECT_EQ(opened->session.client_id, "client-a");
  EXPECT_EQ(opened->session.surreal_token, "");
  EXPECT_EQ(opened->session.cred, session.cred);

  // A caller that names no client skips the client check, so this opens a token issued to
  // client-a. The reverse does not hold: a token issued to no client is refused to a caller that
  // names one.
  EXPECT_TRUE(open_refresh_credential(key, *token, SealedKind::kRefresh, aud, aud, std::nullopt, kNow));
  EXPECT_FALSE(open_refresh_credential(key, *token, SealedKind::kRefresh, aud, aud, "client-b", kNow));
  // Audience and scope hold the same text here, so they are altered separately; otherwise a check
  // that compared just one of them would go unnoticed.
  EXPECT_FALSE(open_refresh_credential(key, *token, SealedKind::kRefresh, aud + "x", aud, "client-a", kNow));
  EXPECT_FALSE(open_refresh_credential(key, *token, SealedKind::kRefresh, aud, aud + "x", "client-a", kNow));
  EXPECT_FALSE(open_refresh_credential(key, *token, SealedKind::kBrowser, aud, aud, "client-a", kNow));

  // Issued to no client: a caller that names one refuses it.
  auto clientless = seal_session_token(key, SealedKind::kRefresh, session, aud, aud, kNow + 10, std::nullopt);
  ASSERT_TRUE(clientless.has_value());
  EXPECT_FALSE(open_refresh_credential(key, *clientless, SealedKind::kRefresh, aud, aud, "client-a", kNow));

  // Without a database credential there is nothing to seal, and an access
  // token (which carries none) never opens as a refresh credential.
  session.cred.reset();
  EXPECT_FALSE(seal_session_token(key, SealedKind::kRefresh, session, aud, aud, kNow + 10, "client-a").has_value());
}

// The client id is itself the sealed registration: opening it gives back the whole record, without
// a lookup in any store.
TEST(RegisteredClients, OpenUnderTheirKeyAndIssuerOnly) {
  const auto key = registration_key("secret");
  RegisteredClient client;
  client.issuer = "https://kavro.test";
  client.redirect_uris = {"http://127.0.0.1:9/cb"};
  client.client_name = "kavro-engine:docs";
  // The registration carries a digest of the secret, so opening a client id does not reveal the
  // secret.
  client.token_auth = RegisteredTokenAuth{"client_secret_post", crypto::sha256("client-xyz")};
  const auto id = seal_registered_client(key, client);
  ASSERT_TRUE(id.starts_with("kavro-dcr."));
  EXPECT_EQ(open_registered_client(key, "https://kavro.test", id), client);
  // The key is right and the seal is sound, so it is the issuer inside the record that refuses.
  EXPECT_FALSE(open_registered_client(key, "https://other.test", id));
  EXPECT_FALSE(open_registered_client(registration_key("other"), "https://kavro.test", id));
  // The token key's label differs: a client id never opens as a token.
  EXPECT_FALSE(open_envelope(token_sealing_key("secret"), kRegisteredClientPrefix, id));
}

TEST(SealingKeys, LabelledDigestHashesTheLabelFirst) {
  EXPECT_EQ(sha256_two_parts("", "label"), crypto::sha256("label"));
  // The arguments are hashed in the reverse of their order: ("value", "label") digests
  // "labelvalue".
  EXPECT_EQ(sha256_two_parts("value", "label"), crypto::sha256("labelvalue"));
  // Swapping the arguments digests "valuelabel" instead, so a caller that mixes them up gets
  // another key.
  EXPECT_NE(sha256_two_parts("value", "label"), sha256_two_parts("label", "value"));
}

}  // namespace
}  // namespace kavro::sealing
