// Which tree paths the refresh may touch, and how a file found on disk
// becomes one.

#include "module_refresh/tree_path.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::module_refresh {
namespace {

// Plain does not mean normalized. An empty path, a leading slash, a leading "." and a ".." in any
// position are refused, but an inner ".", a doubled slash and a trailing slash pass. So
// "docs/./a.md" and "docs/a.md" are both plain yet differ as strings.
TEST(TreePathTest, PlainRelativePaths) {
  struct Case {
    std::string_view path;
    bool plain;
  };
  const std::vector<Case> cases{
      {"a.md", true},        {"docs/a.md", true}, {"docs//a.md", true}, {"docs/a/", true},
      {"docs/./a.md", true}, {".hidden", true},   {"a/.b", true},       {"", false},
      {"/a.md", false},      {"./a.md", false},   {".", false},         {"..", false},
      {"../a.md", false},    {"a/../b", false},   {"a/..", false},      {"//", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_plain_relative_path(c.path), c.plain);
  }
  // Being plain is not enough to be touchable. The second path shows that system/database is not
  // closed as a whole.
  EXPECT_FALSE(is_touchable_tree_path(kKernelContractPath));
  EXPECT_TRUE(is_touchable_tree_path("system/database/other.json"));
}

TEST(TreePathTest, TreePathOfAFullPath) {
  struct Case {
    std::string_view name;
    std::string root;
    std::string file;
    std::optional<std::string> want;
  };
  // "/mx/a.md" begins with the characters "/m", so a bare string prefix test would accept it; the
  // match has to end at a component boundary. The byte 0xff becomes U+FFFD, so the tree path may
  // differ from the name on disk.
  const std::vector<Case> cases{
      {"below the root", "/m", "/m/docs/a.md", "docs/a.md"},
      {"root with a trailing slash", "/m/", "/m/docs/a.md", "docs/a.md"},
      {"not below the root", "/m", "/n/docs/a.md", std::nullopt},
      {"a sibling sharing a prefix", "/m", "/mx/a.md", std::nullopt},
      {"the root itself", "/m", "/m", std::nullopt},
      {"invalid UTF-8 replaced", "/m", "/m/d/\xff.md", "d/\xEF\xBF\xBD.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree_path_of(c.root, c.file), c.want);
  }
  EXPECT_EQ(tree_path_of_relative("d/\xff.md"), "d/\xEF\xBF\xBD.md");
  EXPECT_EQ(directory_and_name("docs/guide/a.md"),
            (std::optional<std::pair<std::string_view, std::string_view>>{{"docs/guide", "a.md"}}));
  // Both halves must be non-empty: these three lack a folder, have an empty folder and have an
  // empty name.
  EXPECT_EQ(directory_and_name("a.md"), std::nullopt);
  EXPECT_EQ(directory_and_name("/a.md"), std::nullopt);
  EXPECT_EQ(directory_and_name("docs/"), std::nullopt);
}

}  // namespace
}  // namespace kavro::module_refresh
