// The error-text checks and the module key path reader, from tables.

#include <gtest/gtest.h>

#include "audit/error_text_checks.hpp"
#include "tool_kit/module_key_path.hpp"

namespace kavro::audit {
namespace {

TEST(ErrorTextChecks, DatabaseAuthFailure) {
  struct Case {
    const char* text;
    bool want;
  };
  // Letter case is ignored. The second and third rows contain the authentication wording but also
  // speak of a denied permission or role, which makes the answer false. The token wording counts
  // only within a surrealdb error, so "jwt invalid" alone is false, and so is a surrealdb error
  // that merely says "token".
  const Case cases[] = {
      {"SurrealDB HTTP 401: There was a Problem With Authentication", true},
      {"surrealdb http 401: problem with authentication; permission denied", false},
      {"surrealdb http 401: problem with authentication (RoleDenied)", false},
      {"surrealdb query error: the token has expired", true},
      {"surrealdb query error: token", false},
      {"surrealdb rpc query error: invalid token", true},
      {"surrealdb query error: JWT is Invalid", true},
      {"jwt invalid", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_database_auth_failure(c.text), c.want);
  }
}

TEST(ErrorTextChecks, StripWordsRemovesWholeWordsOnly) {
  // Only the word goes, so the punctuation and spaces around it remain. "auth" and "sessions" stay
  // because they are not the listed words, and the hyphen ends a word, so the "session" after it
  // is removed while the accented word before it is kept.
  EXPECT_EQ(strip_words("author: auth failed", {"author"}), ": auth failed");
  EXPECT_EQ(strip_words("session io error, sessions kept", {"introspection", "session"}), " io error, sessions kept");
  EXPECT_EQ(strip_words("s\xc3\xa9ssion-session", {"session"}), "s\xc3\xa9ssion-");
  EXPECT_EQ(strip_words("", {"x"}), "");
}

TEST(ModuleKeyPath, SegmentsAreCheckedOneByOne) {
  struct Case {
    const char* text;
    std::vector<std::string> want;  // empty: refused
  };
  // 64 characters is the longest segment taken; the last check adds one more and is refused.
  const std::string max(64, 'a');
  const Case cases[] = {
      {"support/desk", {"support", "desk"}},
      {" support / desk ", {"support", "desk"}},
      {"root", {"root"}},
      {"0abc/x_y-z", {"0abc", "x_y-z"}},
      {"support/Desk", {}},
      {"support/", {}},
      {"/support", {}},
      {"a//b", {}},
      {"", {}},
      {"_x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = tool_kit::parse_module_key_path(c.text);
    // Each refused path gives the same text, whichever segment was at fault.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "module must be a valid module identifier or key path");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(tool_kit::parse_module_key_path(max).has_value());
  EXPECT_FALSE(tool_kit::parse_module_key_path(max + "a").has_value());
}

}  // namespace
}  // namespace kavro::audit
