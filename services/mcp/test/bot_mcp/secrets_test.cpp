// Token records of OAuth connections: when one is due for refresh, what a
// stored record leads to, the engine's client name and the secret texts a
// stored value holds.

#include "bot_mcp/secrets.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace kavro::bot_mcp {
namespace {

// Parses a literal of a test table. A text that does not parse is recorded as a failure and
// becomes a default value, so the remaining cases still run; ASSERT_TRUE would not compile here,
// because it can only return from a void function.
json::Value record(std::string_view text) {
  auto v = json::read(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// With received_at 1000 and a lifetime of 3600 the token ends at 4600, and a margin of 30 s makes
// 4570 the first second at which it is due. A usable lifetime without a usable received_at is due
// at once, even at 0. A lifetime that is missing, fractional, text or negative gives no end to
// compare with, so such a token is not due however late it is.
TEST(McpSecrets, RefreshIsDue) {
  struct Case {
    std::string name, record;
    std::uint64_t now;
    bool due;
  };
  const std::string fresh = R"({"token":{"access_token":"a","expires_in":3600},"received_at":1000})";
  const std::vector<Case> cases{
      {"30 s before the end", fresh, 4569, false},
      {"inside the margin", fresh, 4570, true},
      {"no received_at", R"({"token":{"access_token":"a","expires_in":3600}})", 0, true},
      {"no expires_in", R"({"token":{"access_token":"a"},"received_at":1000})", 999999, false},
      {"fractional lifetime", R"({"token":{"expires_in":3600.5},"received_at":0})", 999999, false},
      {"text lifetime", R"({"token":{"expires_in":"3600"},"received_at":0})", 999999, false},
      {"negative lifetime", R"({"token":{"expires_in":-1},"received_at":0})", 999999, false},
      {"negative received_at counts as none", R"({"token":{"expires_in":10},"received_at":-5})", 0, true},
      {"sums saturate", R"({"token":{"expires_in":18446744073709551615},"received_at":5})", 18446744073709551615u,
       true},
      {"token not an object", R"({"token":"x","received_at":0})", 999999, false},
      {"not an object", R"([1])", 999999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_refresh_due(record(c.record), c.now), c.due);
  }
}

// A missing access token leads to a refresh even when the record holds no refresh token. A token
// that is due or forced needs a non-empty refresh token, otherwise the answer is the sign-in error
// naming the connection. An access token that is present but empty still counts as present and is
// handed out.
TEST(McpSecrets, ChoosingAToken) {
  struct Case {
    std::string name, record;
    bool force;
    std::string want;  // "use:<token>", "refresh" or the error
  };
  const std::string need = "mcp connection docs needs a new sign-in";
  const std::vector<Case> cases{
      {"fresh", R"({"token":{"access_token":"at","expires_in":3600},"received_at":1000})", false, "use:at"},
      {"fresh, empty access token", R"({"token":{"access_token":"","expires_in":3600},"received_at":1000})", false,
       "use:"},
      {"no access token", R"({"token":{"token_type":"Bearer"}})", false, "refresh"},
      {"no token at all", R"({})", false, "refresh"},
      {"due with refresh token",
       R"({"token":{"access_token":"at","expires_in":1,"refresh_token":"rt"},"received_at":0})", false, "refresh"},
      {"due with empty refresh token",
       R"({"token":{"access_token":"at","expires_in":1,"refresh_token":""},"received_at":0})", false, need},
      {"forced with refresh token",
       R"({"token":{"access_token":"at","expires_in":3600,"refresh_token":"rt"},"received_at":1000})", true, "refresh"},
      {"forced without", R"({"token":{"access_token":"at"}})", true, need},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands at 2000. The records received at 1000 are due from 4570 and so count as
    // fresh, while the one received at 0 with a lifetime of 1 is long past its end.
    const auto got = choose_connection_token("docs", record(c.record), c.force, 2000);
    std::string shown;
    // Folds the outcomes into one string, so that one comparison covers both the kind of answer
    // and its text. The error comes first because *got may be read only when a value is there.
    if (!got) {
      shown = got.error();
    } else if (const auto* use = std::get_if<UseToken>(&*got)) {
      shown = "use:" + use->access_token;
    } else {
      shown = "refresh";
    }
    EXPECT_EQ(shown, c.want);
  }
  // An empty refresh token reads as absent, unlike the empty access token in the table above; a
  // token that is a number is absent too.
  EXPECT_EQ(stored_refresh_token(record(R"({"token":{"refresh_token":""}})")), std::nullopt);
  EXPECT_EQ(stored_access_token(record(R"({"token":{"access_token":5}})")), std::nullopt);
}

// Surrounding spaces are trimmed before the check. Digits, underscores and hyphens pass inside the
// name, but a capital, a leading hyphen, a slash, an inner space or an empty name is refused.
TEST(McpSecrets, EngineClientIdentity) {
  EXPECT_EQ(engine_client_identity("  docs "), "kavro-engine:docs");
  EXPECT_EQ(engine_client_identity("team_2-x"), "kavro-engine:team_2-x");
  for (const auto* bad : {"Docs", "", "-docs", "a/b", "x x"}) {
    SCOPED_TRACE(bad);
    const auto got = engine_client_identity(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "module must be a valid module identifier");
  }
}

// A text that is itself a token record gives the whole text first, then its access token and its
// refresh token if it has one. The client_id is not collected and the number 7 adds nothing.
// Object members come out in key order: "first" under a precedes "last" under z, although z was
// put in first.
TEST(McpSecrets, CollectingSecretTexts) {
  const std::string oauth = R"({"client_id":"c","token":{"access_token":"at","refresh_token":"rt"},"received_at":1})";
  const std::string no_refresh = R"({"token":{"access_token":"at2"}})";
  std::vector<std::string> out;
  std::vector<json::Value> items{
      json::Value::string("plain"), json::Value::string(oauth), json::Value::string(no_refresh),
      json::Value::number("7"),
      json::Value::object({{"z", json::Value::string("last"), {}}, {"a", json::Value::string("first"), {}}})};
  collect_secret_texts(json::Value::array(std::move(items)), out);
  EXPECT_EQ(out, (std::vector<std::string>{"plain", oauth, "at", "rt", no_refresh, "at2", "first", "last"}));
}

}  // namespace
}  // namespace kavro::bot_mcp
