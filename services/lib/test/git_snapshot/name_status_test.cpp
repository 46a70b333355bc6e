// Reading git's list of changes: what each status becomes, which paths are
// dropped or refused, and how a damaged list is refused.

#include <gtest/gtest.h>

#include "capture_fixture.hpp"
#include "git_snapshot/name_status.hpp"

namespace kavro::git_snapshot::testing {
namespace {

// Builds output in the form of git's -z lists, where a NUL ends every field, the last one
// included. The fields come from literals, so none can hold a NUL itself.
std::string z(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (auto f : fields) {
    out.append(f);
    out.push_back('\0');
  }
  return out;
}

TEST(NameStatus, StatusesBecomeChangesOrRefusals) {
  struct Case {
    const char* label;
    std::string output;
    std::vector<std::string> changes;
    // Doubles as the switch in the loop below: an empty text means the list is parsed and changes
    // is compared, any other text must match the whole error.
    std::string refusal;  // empty: accepted
  };
  const std::string unsupported = "invalid relative directory: unsupported Git status; projection not acknowledged";
  // An excluded path is refused where content would arrive at it (A, M, the new end of a rename)
  // but may be left. So R100 from dist/a.md to a.md becomes "D dist/a.md" and "A a.md". A rename
  // needs a score of at most 100: R087 and R100 pass, R101 and a bare R do not, and the score is
  // not kept in the change. A blank at the edge of a folder segment is reported as a bad
  // directory, one at the edge of the last segment as a bad file name.
  const Case cases[] = {
      {"nothing", "", {}, ""},
      {"each plain status", z({"A", "a.md", "D", "d/b.md", "M", "c.txt"}), {"A a.md", "D d/b.md", "M c.txt"}, ""},
      {"a rename keeps both ends", z({"R087", "docs/a.md", "notes/a.md"}), {"R docs/a.md notes/a.md"}, ""},
      {"a full-score rename", z({"R100", "a.md", "b.md"}), {"R a.md b.md"}, ""},
      {"deleting an excluded path keeps the deletion", z({"D", "node_modules/x.js"}), {"D node_modules/x.js"}, ""},
      {"renaming in from an excluded path is an addition",
       z({"R100", "dist/a.md", "a.md"}),
       {"D dist/a.md", "A a.md"},
       ""},
      {"adding an excluded path",
       z({"A", ".kavro/x"}),
       {},
       "repo path is excluded from canonical projection: .kavro/x"},
      {"modifying an excluded path",
       z({"M", "a/.git/x"}),
       {},
       "repo path is excluded from canonical projection: a/.git/x"},
      {"renaming to an excluded path",
       z({"R100", "a.md", "b.tmp"}),
       {},
       "repo path is excluded from canonical projection: b.tmp"},
      {"a copy", z({"C100", "a.md", "b.md"}), {}, unsupported},
      {"a type change", z({"T", "a.md"}), {}, unsupported},
      {"an unmerged path", z({"U", "a.md"}), {}, unsupported},
      {"a rename scored over 100", z({"R101", "a.md", "b.md"}), {}, unsupported},
      {"a rename without a score", z({"R", "a.md", "b.md"}), {}, unsupported},
      {"not terminated", "A\0a.md", {}, "invalid relative directory: unterminated Git status"},
      {"a status without its path", z({"A"}), {}, "invalid relative directory: truncated Git status"},
      {"a rename without its second path", z({"R100", "a.md"}), {}, "invalid relative directory: truncated Git status"},
      {"a path that is not UTF-8", z({"A", "a\xff.md"}), {}, "invalid relative directory: non-UTF8 Git path"},
      {"a path with a blank segment end",
       z({"A", "docs /a.md"}),
       {},
       "invalid relative directory: path segment has leading or trailing whitespace"},
      {"a name with a trailing blank",
       z({"M", "a.md "}),
       {},
       "invalid file name: path segment has leading or trailing whitespace"},
      {"the path is checked before the status",
       z({"X", "a.md "}),
       {},
       "invalid file name: path segment has leading or trailing whitespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One bad entry refuses the whole list, so a caller never gets part of the changes.
    auto parsed = parse_name_status(c.output);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(change_lines(*parsed), c.changes);
    } else {
      // Stops the case before error() is read, which is valid only when there is no value.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace kavro::git_snapshot::testing
