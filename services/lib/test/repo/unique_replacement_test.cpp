/*
 * Checks that a replacement happens only when the old text occurs exactly once, and that the size
 * limit applies to the result.
 */
#include "repo/unique_replacement.hpp"

#include <gtest/gtest.h>

namespace kavro::repo {
namespace {

struct ReplacementCase {
  std::string name, text, old_text, new_text;
  std::uint64_t max;
  std::string want;  // the result, "NO_MATCH", or the error text
};

TEST(ReplaceUniqueText, Cases) {
  // Overlapping matches count: "aaa" holds "aa" at offsets 0 and 1, so it is not unique. An empty
  // old text matches only an empty text. With a limit of 5, "aXYZc" just fits and "aXYZWc" has six
  // bytes; "hello world" is longer than the limit but passes because its result is not.
  const std::vector<ReplacementCase> cases = {
      {"overlapping second occurrence", "aaa", "aa", "b", 100, "NO_MATCH"},
      {"two occurrences", "abab", "ab", "x", 100, "NO_MATCH"},
      {"unique among near misses", "abcab", "abc", "X", 100, "Xab"},
      {"absent", "hello", "bye", "x", 100, "NO_MATCH"},
      {"empty old on empty text", "", "", "new", 100, "new"},
      {"empty old on text", "x", "", "new", 100, "NO_MATCH"},
      {"exactly max", "abc", "b", "XYZ", 5, "aXYZc"},
      {"one over max", "abc", "b", "XYZW", 5, "upload exceeded maximum size of 5 bytes"},
      {"shrinks", "hello world", " world", "", 5, "hello"},
      {"multi-byte neighbours", "ä€b€ü", "b", "😀", 100, "ä€😀€ü"},
      {"multi-byte overlap", "ééé", "éé", "x", 100, "NO_MATCH"},
      {"multi-byte unique", "€a€", "€a", "", 100, "€"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = replace_unique_text(c.text, c.old_text, c.new_text, c.max);
    std::string got;
    if (r) {
      got = *r;
    } else if (std::holds_alternative<NoUniqueMatch>(r.error())) {
      got = "NO_MATCH";
    } else {
      got = std::get<RepoCommitError>(r.error()).text();
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kavro::repo
