/*
 * Pins the rules the database client applies before it sends anything: reading a token's claims,
 * the lowest server version it accepts, the endpoint forms it takes, and when a cached connection
 * may be reused. The first three are tables of inputs and outcomes, with the clock passed in as a
 * number so that no result depends on the real time. The cache tests build clients from configs
 * that differ in one field at a time, then count on the order of lookups and adoptions, since a
 * lookup changes which entry is dropped next.
 */
#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "db/connection.hpp"
#include "db/token.hpp"
#include "db/transport.hpp"

namespace kavro::db {
namespace {

// Header and signature are fixed filler: the claims are read without checking either, so a test
// needs to vary the payload alone.
std::string jwt(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + codec::base64url_encode(payload) + ".sig";
}

TEST(Token, ClaimsAndFreshness) {
  EXPECT_FALSE(jwt_payload("no-dot").has_value());
  EXPECT_TRUE(jwt_payload(jwt(R"({"exp":5})")).has_value());
  EXPECT_TRUE(jwt_payload("a." + codec::base64url_encode("{}")).has_value());  // two parts suffice
  // Padding or the standard alphabet's characters make the payload unreadable.
  EXPECT_FALSE(jwt_payload("a." + codec::base64_encode("{\"a\":1}") + ".s").has_value());
  // The payload above fails on its padding, as its 7 bytes encode with two `=` at the end; this
  // one has no padding and fails on the `+`.
  EXPECT_FALSE(jwt_payload("a.e30+.s").has_value());

  const std::uint64_t now = 1'000'000;
  struct Case {
    std::string payload;
    bool renew_60, expired, not_yet_valid;
  };
  // Renewal with a 60 second window looks up to 1000060, so 1000059 is due and 1000061 is not.
  // Both limits include the present second: `exp` equal to now is expired, `nbf` equal to now is
  // valid. A negative, fractional or string `exp` counts as absent and so never expires, and a
  // payload that is no object still decodes, without claims.
  const Case cases[] = {
      {R"({"exp":1000059})", true, false, false},
      {R"({"exp":1000061})", false, false, false},
      {R"({"exp":1000000})", true, true, false},
      {R"({"exp":1000059.5})", false, false, false},  // fractional counts as missing
      {R"({"exp":-1})", false, false, false},
      {R"({"exp":"1"})", false, false, false},
      {R"({"nbf":1000002})", false, false, true},
      {R"({"nbf":1000000})", false, false, false},
      {R"([1])", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto claims = read_claims(jwt(c.payload));
    EXPECT_TRUE(claims.decoded);
    EXPECT_EQ(token_expires_within(claims, 60, now), c.renew_60);
    EXPECT_EQ(token_expires_within(claims, 0, now), c.expired);
    EXPECT_EQ(token_not_yet_valid(claims, now), c.not_yet_valid);
    EXPECT_FALSE(token_expires_within(claims, 60, std::nullopt));  // no clock: never expiring
  }
  // Now plus this window passes 64 bits: a wrapped sum would be 999999, far below `exp`, and the
  // answer would turn to false.
  EXPECT_TRUE(token_expires_within(read_claims(jwt(R"({"exp":18446744073709551615})")), UINT64_MAX, now));
  // One claim out of range leaves the others readable.
  const auto negative = read_claims(jwt(R"({"iat":-5,"nbf":7,"exp":99999999999999999999})"));
  EXPECT_EQ(negative.iat_signed, -5);
  EXPECT_EQ(negative.nbf_signed, 7);
  EXPECT_EQ(negative.exp_signed, std::nullopt);  // beyond the signed range
  EXPECT_FALSE(read_claims("opaque-token").decoded);
}

TEST(VersionFloor, Table) {
  struct Case {
    std::string_view text;
    bool holds;
  };
  // Blanks, quotes, a product prefix and leading small `v`s are dropped, but not a `v` after the
  // prefix. What remains must be a full three-part version without leading zeros. A pre-release of
  // 3.0.0 sorts below 3.0.0 and is refused, while build data after `+` does not count.
  const Case cases[] = {
      {"surrealdb-3.3.0", true},
      {"\"v3.0.0\"", true},
      {" \" 3.1.2+abc \" ", true},
      {"surrealdb-3.0.2", true},
      {"surreal-4.0.0\n", true},
      {"vv3.0.0", true},
      {"2.9.9", false},
      {"3.0.0-beta.1", false},
      {"3.0.0-rc.1", false},
      {"2.3.10", false},
      {"latest", false},
      {"", false},
      {"3.0", false},
      {"03.0.0", false},
      {"V3.0.0", false},
      {"surrealdb-v3.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = check_version_floor(c.text);
    EXPECT_EQ(r.has_value(), c.holds);
    // Text that cannot be read as a version is refused in the same words as a version that is too
    // old.
    if (!r) {
      EXPECT_EQ(r.error().text(), "database: LIVE permission floor: SurrealDB must be at/above 3.0.0 (CVE-2025-11060)");
    }
  }
}

TEST(Endpoint, Normalisation) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8000/", "http://127.0.0.1:8000"},
      {"http://127.0.0.1:8000///", "http://127.0.0.1:8000"},
      {"http://db.internal", "http://db.internal"},
      {"https://127.0.0.1", "config: the lightweight SurrealDB client only supports local ws:// or http:// endpoints"},
      {"wss://127.0.0.1", "config: the lightweight SurrealDB client only supports local ws:// or http:// endpoints"},
      {"HTTP://127.0.0.1", "config: unsupported SurrealDB endpoint `HTTP://127.0.0.1`"},
      {"ws://", "config: unsupported SurrealDB endpoint `ws:`"},
      {"", "config: unsupported SurrealDB endpoint ``"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto r = normalize_endpoint(c.input);
    EXPECT_EQ(r ? *r : r.error().text(), c.want);
  }
}

config::EnvConfig module_config(std::string ns) {
  config::EnvConfig c;
  c.customer = "acme";
  c.module_root = "/srv/m/";
  c.surreal_user = "root";
  c.surreal_pass = "pw";
  c.surreal_endpoint = "http://127.0.0.1:1";
  c.surreal_namespace = std::move(ns);
  c.surreal_database = "db";
  return c;
}

// The result is dereferenced unchecked, so the config must be one that `make_client` accepts.
DbClient client_for(const config::EnvConfig& c) {
  auto client = make_client("http://127.0.0.1:1", c.surreal_namespace, c.surreal_database, c.customer, c.module_root,
                            credentials_copy(c), nullptr, "t");
  return *client;
}

TEST(ConnectionCache, KeyMatching) {
  const auto base = module_config("m1");
  const auto cached = client_for(base);
  const auto creds = credentials_copy(base);
  EXPECT_TRUE(connection_cache_key_matches(cached, "http://127.0.0.1:1", base, creds));
  auto same_root = base;
  // Roots are compared as normalised paths: doubled slashes, `.` parts and a trailing slash make
  // no new key.
  for (auto root : {"/srv/m", "/srv//m", "/srv/./m/"}) {
    same_root.module_root = root;
    EXPECT_TRUE(connection_cache_key_matches(cached, "http://127.0.0.1:1", same_root, creds)) << root;
  }
  auto other = base;
  other.customer = "other";
  EXPECT_FALSE(connection_cache_key_matches(cached, "http://127.0.0.1:1", other, creds));
  // Starting again from `base` keeps the root the one difference, so the customer cannot be what
  // fails the match.
  other = base;
  other.module_root = "/srv/m2";
  EXPECT_FALSE(connection_cache_key_matches(cached, "http://127.0.0.1:1", other, creds));
  EXPECT_FALSE(connection_cache_key_matches(cached, "http://127.0.0.1:1", base, DbCredentials{"root", "other"}));
  // The endpoint compared is the argument; the config passed here still names port 1.
  EXPECT_FALSE(connection_cache_key_matches(cached, "http://127.0.0.1:2", base, creds));
  // A client that holds no credentials matches no key, even when all else agrees.
  auto bearer = cached;
  bearer.credentials.reset();
  EXPECT_FALSE(connection_cache_key_matches(bearer, "http://127.0.0.1:1", base, creds));
}

TEST(ConnectionCache, LeastRecentlyUsedOf64) {
  ConnectionCache cache;
  // User and password are the same in every config, so one copy serves all keys and the namespace
  // alone tells them apart.
  const auto creds = credentials_copy(module_config("x"));
  for (int i = 0; i < 64; ++i) {
    const auto c = module_config("m" + std::to_string(i));
    (void)cache.adopt(client_for(c), "http://127.0.0.1:1", c, creds);
  }
  EXPECT_EQ(cache.size(), 64u);
  // A lookup of the first key keeps it; the 65th key then drops the second.
  ASSERT_TRUE(cache.find("http://127.0.0.1:1", module_config("m0"), creds).has_value());
  const auto c64 = module_config("m64");
  (void)cache.adopt(client_for(c64), "http://127.0.0.1:1", c64, creds);
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_TRUE(cache.find("http://127.0.0.1:1", module_config("m0"), creds).has_value());
  EXPECT_FALSE(cache.find("http://127.0.0.1:1", module_config("m1"), creds).has_value());
  // One entry made room for one: `m1` was the oldest once `m0` had been looked up, and `m2` stays.
  EXPECT_TRUE(cache.find("http://127.0.0.1:1", module_config("m2"), creds).has_value());

  // A client that matched meanwhile wins: its copy comes back, sharing its token cell.
  const auto c2 = module_config("m2");
  const auto existing = cache.find("http://127.0.0.1:1", c2, creds);
  // The key is already held, so the new client is set aside and the count stays at 64.
  const auto adopted = cache.adopt(client_for(c2), "http://127.0.0.1:1", c2, creds);
  EXPECT_EQ(adopted.token, existing->token);
  EXPECT_EQ(cache.size(), 64u);
}

}  // namespace
}  // namespace kavro::db
