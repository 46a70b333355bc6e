// Link targets follow moved files; everything else of the text stays.

#include "module_refresh/link_rewrite.hpp"

#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "module_refresh/moved_links.hpp"
#include "tree_fixture.hpp"

namespace kavro::module_refresh {
namespace {

// Joins the two halves under test: rewrite_link_targets finds the targets in the text, and
// rewrite_link_target decides on each one. `existing` plays the part of the disk, and `linking` is
// the file's path after any move of its own.
std::string rewrite_in(std::string_view linking, std::string_view text, const MovedFiles& moved,
                       const std::set<std::string>& existing) {
  // Derived from `moved` so that both directions agree. The reverse map tells where a moved
  // linking file used to be, which is the place its relative links were written for.
  const auto reverse = reverse_moves(moved);
  const FileExists exists = [&](const std::string& p) { return existing.contains(p); };
  return rewrite_link_targets(
      text, [&](std::string_view target) { return rewrite_link_target(exists, linking, target, moved, reverse); });
}

TEST(LinkRewriteTest, RewritesLinksToMovedFilesAndFromMovedFiles) {
  struct Case {
    std::string_view name;
    std::string_view linking;
    std::string_view text;
    MovedFiles moved;
    std::set<std::string> existing;
    std::string_view want;
  };
  const MovedFiles setup{{"guides/setup.md", "manual/setup.md"}};
  // For "[b](./b.md)" in manual/a.md, the file came from docs/a.md, so the target is read as
  // docs/b.md. That file exists and is written from manual/ as ../docs/b.md. If it moved to
  // manual/b.md as well, the text comes out as ./b.md again. Where nothing is found, the link
  // stays as it was.
  const std::vector<Case> cases{
      {"wiki links keep their extension habit and alias",
       "note.md",
       "See [[guides/setup|Setup]] or [[guides/setup.md|Setup]].",
       setup,
       {},
       "See [[manual/setup|Setup]] or [[manual/setup.md|Setup]]."},
      {"markdown link with parent and fragment",
       "docs/a.md",
       "[x](../guides/setup.md#install)",
       setup,
       {},
       "[x](../manual/setup.md#install)"},
      {"wiki link with a heading", "note.md", "[[guides/setup#Install|S]]", setup, {}, "[[manual/setup#Install|S]]"},
      {"root-relative link", "docs/a.md", "[r](/guides/setup.md)", setup, {}, "[r](/manual/setup.md)"},
      {"root-relative link with a . segment",
       "docs/a.md",
       "[r](/guides/./setup.md)",
       setup,
       {},
       "[r](/manual/setup.md)"},
      {"leading ./ stays when the new text starts otherwise",
       "docs/a.md",
       "[c](./sub/c.md)",
       {{"docs/sub/c.md", "docs/new/c.md"}},
       {},
       "[c](./new/c.md)"},
      {"a moved file's links reach what stayed, .md tried first",
       "manual/a.md",
       "[b](./b.md) [b2](./b)",
       {{"docs/a.md", "manual/a.md"}},
       {"docs/b.md"},
       "[b](../docs/b.md) [b2](../docs/b)"},
      {"a moved file's link to a file without .md",
       "manual/a.md",
       "[i](./img/p.png)",
       {{"docs/a.md", "manual/a.md"}},
       {"docs/img/p.png"},
       "[i](../docs/img/p.png)"},
      {"a moved file's link to nothing stays",
       "manual/a.md",
       "[g](./gone.md)",
       {{"docs/a.md", "manual/a.md"}},
       {},
       "[g](./gone.md)"},
      {"target moved along with the linking file",
       "manual/a.md",
       "[b](./b.md)",
       {{"docs/a.md", "manual/a.md"}, {"docs/b.md", "manual/b.md"}},
       {},
       "[b](./b.md)"},
      {"bare names are never rewritten",
       "guides/index.md",
       "[[setup]] [s](setup.md)",
       setup,
       {},
       "[[setup]] [s](setup.md)"},
      {"schemes are never rewritten",
       "note.md",
       "[w](https://x.org/guides/setup.md) [m](mailto:guides/setup.md)",
       setup,
       {},
       "[w](https://x.org/guides/setup.md) [m](mailto:guides/setup.md)"},
      {"white space in a markdown target",
       "note.md",
       "[x](guides/my file.md) [t](guides/a\tb.md)",
       {{"guides/my file.md", "manual/my file.md"}},
       {},
       "[x](guides/my file.md) [t](guides/a\tb.md)"},
      {"%20 is read as a space and written as one",
       "note.md",
       "[y](guides/my%20file.md)",
       {{"guides/my file.md", "manual/my file.md"}},
       {},
       "[y](manual/my file.md)"},
      {"unclosed openers are copied through",
       "note.md",
       "[[guides/setup and [[guides/setup\n]] and ](guides/setup.md",
       setup,
       {},
       "[[guides/setup and [[guides/setup\n]] and ](guides/setup.md"},
      {"an opener inside text, then a real link",
       "note.md",
       "a ]( b [[x]] [l](guides/setup.md)",
       setup,
       {},
       "a ]( b [[x]] [l](manual/setup.md)"},
      {"a declined target holding an opener is one link, not two",
       "note.md",
       "[y](/ro](guides/setup.md) [[see ](guides/setup.md)]]",
       setup,
       {},
       "[y](/ro](guides/setup.md) [[see ](guides/setup.md)]]"},
      {"a wiki link whose target resolves above the root",
       "docs/a.md",
       "[[../../guides/setup]]",
       setup,
       {},
       "[[../../guides/setup]]"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the trace names the case, so one run
  // reports every failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_in(c.linking, c.text, c.moved, c.existing), c.want);
  }
}

TEST(LinkRewriteTest, ResolvesAndWritesLinkPaths) {
  // Starts in docs/, goes up one level, adds x, skips the "." and drops the fragment: x/y.md. A
  // leading slash starts at the root instead, and %20 is decoded. A path that climbs above the
  // root, or a bare fragment, gives nullopt.
  EXPECT_EQ(resolve_link_path("docs/a.md", "../x/./y.md#h"), "x/y.md");
  EXPECT_EQ(resolve_link_path("a.md", "/docs/my%20b.md"), "docs/my b.md");
  EXPECT_EQ(resolve_link_path("a.md", "../b.md"), std::nullopt);
  EXPECT_EQ(resolve_link_path("a.md", "#top"), std::nullopt);
  EXPECT_EQ(resolve_link_path("a.md", "/../b.md"), std::nullopt);
  // A fuzzer's find: a rooted path kept its "." and empty segments, so it
  // never matched the file it names.
  EXPECT_EQ(resolve_link_path("a.md", "/docs/./b.md"), "docs/b.md");
  EXPECT_EQ(resolve_link_path("notes/a.md", "/r/./"), "r");
  EXPECT_EQ(resolve_link_path("a.md", "/docs//b.md"), "docs/b.md");
  // The lookup also tries the name with .md added, so "d/a" finds d/a.md. It doesn't work the
  // other way: a surplus .md isn't taken off.
  EXPECT_EQ(lookup_moved({{"d/a.md", "m/a.md"}}, "d/a"), "m/a.md");
  EXPECT_EQ(lookup_moved({{"d/a.md", "m/a.md"}}, "d/a.md.md"), std::nullopt);
  EXPECT_EQ(relative_link_text("//host/x.md", "", "m/a.md"), std::nullopt);
  EXPECT_EQ(relative_link_text("../a.md", "m", "m"), std::nullopt);
  // The second argument is the directory of the linking file. From d/e to d/f/a.md the way is one
  // level up and then into f, and since the old text "x/a" had no .md, the new one leaves it out
  // too: "../f/a".
  EXPECT_EQ(relative_link_text("x/a", "d/e", "d/f/a.md"), "../f/a");
  // Of two old paths that moved to one new path, the greater is its origin.
  EXPECT_EQ(reverse_moves({{"a/x.md", "n/x.md"}, {"b/x.md", "n/x.md"}}).at("n/x.md"), "b/x.md");
}

// The first call has no renames and must leave the files alone; the second has one and must change
// only the link that it concerns. Both use the same open tree and the same upstream list.
TEST(LinkRewriteTest, FilesWithoutChangesAreReadButNotWritten) {
  test::TempDir dir;
  test::put_file(dir.path() / "note.md", "[l](guides/setup.md) [[other/page]]");
  test::put_file(dir.path() / "manual" / "setup.md", "s");
  // The byte 0xff never occurs in valid UTF-8. The link after it would otherwise qualify for
  // rewriting, so the encoding alone accounts for the file staying as it is.
  test::put_file(dir.path() / "bad.md", std::string("\xff [l](guides/setup.md)"));
  // A file replaced by a rename gets another inode even when its bytes are the same, which a
  // comparison of contents couldn't show.
  auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_ino;
  };
  const auto note_inode = inode(dir.path() / "note.md");
  auto tree = WorkingTree::open(dir.path());
  ASSERT_TRUE(tree);
  // missing.md is listed but not on disk. Both calls below still succeed, so an absent file is
  // passed over and isn't an error.
  UpstreamTree upstream{{"note.md", ""}, {"bad.md", ""}, {"missing.md", ""}};
  ASSERT_TRUE(rewrite_moved_links(*tree, TreeRenames{}, upstream));
  EXPECT_EQ(inode(dir.path() / "note.md"), note_inode);

  TreeRenames renames;
  renames.moved_files["guides/setup.md"] = "manual/setup.md";
  ASSERT_TRUE(rewrite_moved_links(*tree, renames, upstream));
  // The wiki link stays because other/page isn't among the moved files, although it is in the same
  // text as a link that changes.
  EXPECT_EQ(test::file_bytes(dir.path() / "note.md"), "[l](manual/setup.md) [[other/page]]");
  // Not UTF-8: passed over.
  EXPECT_EQ(test::file_bytes(dir.path() / "bad.md"), std::string("\xff [l](guides/setup.md)"));
}

TEST(LinkRewriteTest, LinkedMarkdownPathEndsTheRewrite) {
  test::TempDir dir;
  const auto root = dir.path() / "m";
  // Lies outside the opened tree and holds a link that the rename would change. Had the rewrite
  // followed note.md through the symlink, this file's bytes would show it.
  test::put_file(dir.path() / "outside.md", "[l](guides/setup.md)");
  std::filesystem::create_directories(root);
  std::filesystem::create_symlink(dir.path() / "outside.md", root / "note.md");
  auto tree = WorkingTree::open(root);
  ASSERT_TRUE(tree);
  TreeRenames renames;
  renames.moved_files["guides/setup.md"] = "manual/setup.md";
  auto done = rewrite_moved_links(*tree, renames, UpstreamTree{{"note.md", ""}});
  // Unlike a missing or undecodable file, a symlink in place of a listed one isn't passed over:
  // the whole call fails and the error names the path.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), (root / "note.md").string() + " is a symbolic link; refusing to refresh through it");
  EXPECT_EQ(test::file_bytes(dir.path() / "outside.md"), "[l](guides/setup.md)");
}

}  // namespace
}  // namespace kavro::module_refresh
