#include "schema_guard/source_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixture_tree.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_guard {
namespace {

namespace stdfs = std::filesystem;
using testing::put;

TEST(CollectSurqlFiles, TakesLowerCaseSurqlFilesAndWalksFolders) {
  kavro::test::TempDir tmp;
  const auto root = tmp.path() / "schema";
  put(root, "a.surql", "");
  put(root, "B.SURQL", "");
  put(root, ".surql", "");
  put(root, "notes.md", "");
  put(root, "dir.surql/inner.surql", "");
  std::vector<stdfs::path> files;
  ASSERT_TRUE(collect_surql_files(root, files));
  sort_path_order(files);
  std::vector<std::string> rel;
  for (const auto& f : files) rel.push_back(relative_display(f, root));
  EXPECT_EQ(rel, (std::vector<std::string>{"a.surql", "dir.surql/inner.surql"}));
}

TEST(CollectSurqlFiles, HaltsOnAnySymbolicLinkInsteadOfFollowingIt) {
  kavro::test::TempDir tmp;
  const auto root = tmp.path() / "schema";
  put(root, "a/x.surql", "");
  // Two links to "." would make a following walk exponential.
  stdfs::create_directory_symlink(".", root / "a" / "l1");
  std::vector<stdfs::path> files;
  auto r = collect_surql_files(root, files);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_schema_halt());
  EXPECT_EQ(r.error().message, "schema apply: a symbolic link under " + (root / "a").string() + " is refused (" +
                                   (root / "a" / "l1").string() +
                                   "); schema folders are walked without following links. Apply stopped before the "
                                   "static checks.");

  kavro::test::TempDir tmp2;
  put(tmp2.path(), "s/ok.surql", "");
  stdfs::create_symlink(tmp2.path() / "missing", tmp2.path() / "s" / "dangling.txt");
  files.clear();
  EXPECT_FALSE(collect_surql_files(tmp2.path() / "s", files));
}

TEST(CollectSurqlFiles, ReportsUnreadableFolderAndNonUtf8Names) {
  kavro::test::TempDir tmp;
  std::vector<stdfs::path> files;
  auto missing = collect_surql_files(tmp.path() / "nope", files);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "schema apply: could not read schema directory " + (tmp.path() / "nope").string() +
                                         " (No such file or directory (os error 2)). Apply stopped before the static "
                                         "checks.");
  put(tmp.path(), "s/\xFF.surql", "");
  auto bad = collect_surql_files(tmp.path() / "s", files);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "schema apply: a schema path under " + (tmp.path() / "s").string() +
                                     " is not UTF-8. Apply stopped before the static checks.");
}

TEST(PathOrder, ComparesComponentByComponent) {
  std::vector<stdfs::path> paths = {"a/b-c.surql", "a/b/c.surql", "a.surql", "a", "B"};
  sort_path_order(paths);
  EXPECT_EQ(paths, (std::vector<stdfs::path>{"B", "a", "a/b/c.surql", "a/b-c.surql", "a.surql"}));
}

TEST(EnvFlagIsSet, ReadsTheSwitchAnewEachTime) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {{nullptr, false}, {"", false},   {"0", false},  {"  FALSE \t", false}, {"1", true},
                        {"true", true},   {"yes", true}, {"off", true}, {"00", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::ScopedEnv env("KAVRO_GUARD_TEST_FLAG", c.value);
    EXPECT_EQ(env_flag_is_set("KAVRO_GUARD_TEST_FLAG"), c.want);
  }
}

TEST(ReadUtf8File, NamesInvalidUtf8AsInvalidData) {
  kavro::test::TempDir tmp;
  put(tmp.path(), "bad.surql", "DEFINE TABLE \xC3\x28;");
  auto r = read_utf8_file(tmp.path() / "bad.surql");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stream did not contain valid UTF-8");
  EXPECT_EQ(r.error().kind_name(), "InvalidData");
  auto missing = read_utf8_file(tmp.path() / "none.surql");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind_name(), "NotFound");
}

}  // namespace
}  // namespace kavro::schema_guard
