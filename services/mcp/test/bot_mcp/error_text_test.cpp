// The cleaning of outbound error texts and the redaction of secrets.

#include "bot_mcp/error_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kavro::bot_mcp {
namespace {

// The tests pin the exact texts left after outbound errors and remote results are cleaned:
// response bodies and URL queries are cut away, and secrets give way to one fixed mark. Expected
// texts are joined from this mark, which is the same for each secret whatever its length. Plain
// text and parsed JSON are covered separately, because in JSON only the values may change.
const std::string kMark = "\u2022\u2022\u2022\u2022";

TEST(McpErrorText, Sanitize) {
  struct Case {
    std::string name, text, credential, want;
  };
  // The cut after a status needs a digit behind "HTTP " and falls at the first colon after it:
  // "HTTP 502 Bad Gateway: <html>x: y</html>" ends at "Gateway", while "HTTP error: connection
  // reset" stays whole. A query runs to the next blank, so the ")" after token=abc goes with it
  // and the blank itself stays.
  const std::vector<Case> cases{
      {"status line kept, body cut", R"(unexpected server response: HTTP 401 Unauthorized: {"error":"nope"})", "",
       "unexpected server response: HTTP 401 Unauthorized"},
      {"502 with a page", "request failed: HTTP 502 Bad Gateway: <html>x: y</html>", "",
       "request failed: HTTP 502 Bad Gateway"},
      {"no digit after HTTP", "HTTP error: connection reset", "", "HTTP error: connection reset"},
      {"HTTP at the end", "failed: HTTP ", "", "failed: HTTP "},
      {"query dropped up to the blank", "GET https://a.example/x?token=abc) failed: reset", "",
       "GET https://a.example/x failed: reset"},
      {"query at the end", "fetch https://a.example/cb?code=1&state=2", "", "fetch https://a.example/cb"},
      {"query up to a non-ASCII blank", "at https://a/?k=v\u00a0then", "", "at https://a/\u00a0then"},
      {"credential redacted twice", "bad token sk-1 (sk-1)", "sk-1", "bad token " + kMark + " (" + kMark + ")"},
      {"empty credential", "bad token sk-1", "", "bad token sk-1"},
      {"credential inside a query goes with it", "https://a/?t=sk-1 refused", "sk-1", "https://a/ refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_error_text(c.text, c.credential), c.want);
  }
}

TEST(McpErrorText, ChainsAndRefreshTexts) {
  const std::vector<std::string> causes{"connect error", "refused"};
  // Causes are joined with ": " in the order given, from the outer one to the inner one.
  EXPECT_EQ(error_chain_text("request failed", causes), "request failed: connect error: refused");
  EXPECT_EQ(error_chain_text("alone", {}), "alone");
  // Both kinds that call for a new sign-in give the same text and drop the detail passed in. The
  // remaining kind keeps its detail, but cleaned as above: everything after the status line goes,
  // the URL included.
  EXPECT_EQ(refresh_error_text("docs", OAuthFailure::kRefreshRejected, "invalid_grant"),
            "mcp connection docs needs a new sign-in");
  EXPECT_EQ(refresh_error_text("docs", OAuthFailure::kAuthorizationRequired, "x"),
            "mcp connection docs needs a new sign-in");
  EXPECT_EQ(refresh_error_text("docs", OAuthFailure::kOther, "HTTP 500 Internal Server Error: oops at https://a/t?x=1"),
            "oauth refresh failed: HTTP 500 Internal Server Error");
  EXPECT_EQ(refused_request_text(), "The request was refused.");
  EXPECT_EQ(refused_request_text().size(), 24u);
}

TEST(McpErrorText, Redaction) {
  // The empty entry is deliberate: an empty text is found at every position, so it has to be
  // passed over, not replaced.
  const std::vector<std::string> secrets{"", "abc", "tok"};
  EXPECT_EQ(redact_secret_text("abcabc", "abc"), kMark + kMark);
  // Matches are taken from the left without overlap: "aaaa" holds "aa" at three positions but
  // yields two marks.
  EXPECT_EQ(redact_secret_text("aaaa", "aa"), kMark + kMark);
  EXPECT_EQ(redact_secret_text("x", ""), "x");
  EXPECT_EQ(redact_secret_texts("abc and tok", secrets), kMark + " and " + kMark);

  auto value = json::read(R"({"k-abc":["abc",1,true,null,{"x":"tok!"}],"k-tok":2,"n":1.5})");
  ASSERT_TRUE(value);
  const auto redacted = redact_json_secrets(*value, secrets);
  // Values are redacted; keys, and their order, stay as they are.
  EXPECT_EQ(json::write_compact(redacted),
            "{\"k-abc\":[\"" + kMark + "\",1,true,null,{\"x\":\"" + kMark + "!\"}],\"k-tok\":2,\"n\":1.5}");
  auto list = json::read(R"(["abc",{"b":"tok","a":false}])");
  EXPECT_EQ(json::write_compact(redact_json_secrets(*list, secrets)),
            "[\"" + kMark + "\",{\"b\":\"" + kMark + "\",\"a\":false}]");
}

// A remote result redacted for a short token keeps its shape: only the
// texts that hold the token change.
TEST(McpErrorText, AShortTokenLeavesTheResultsKeysWhole) {
  struct Case {
    std::string token, result, want;
  };
  // With the token "e", the value "text" becomes "t", the mark, "xt", and "see e" gets three
  // marks, yet the keys "content", "type" and "text" stay readable for whoever parses the result.
  // Input that is not JSON is redacted as plain text instead of being rejected.
  const std::vector<Case> cases{
      {"e", R"({"content":[{"type":"text","text":"see e"}],"isError":false})",
       R"({"content":[{"type":"t)" + kMark + R"(xt","text":"s)" + kMark + kMark + " " + kMark +
           R"("}],"isError":false})"},
      {"xt", R"({"content":[{"text":"next","type":"text"}]})",
       R"({"content":[{"text":"ne)" + kMark + R"(","type":"te)" + kMark + R"("}]})"},
      {"tok", "not json: tok", "not json: " + kMark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const std::vector<std::string> secrets{c.token};
    EXPECT_EQ(redact_json_text(c.result, secrets), c.want);
  }
}

}  // namespace
}  // namespace kavro::bot_mcp
