/*
 * Lists small trees through list_directory_entries and compares the order, the paging, what is
 * hidden and the errors. The call answers in two layers: the outer one holds an error, and the
 * inner one is empty when the directory or the module does not exist. The paths helper unwraps
 * both for tests that expect entries, and error_of looks at the outer one alone. Tests about
 * cursors and truncation read the listing itself, since the helpers drop those fields.
 */
#include "repo/directory_listing.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "repo_fixture.hpp"

namespace kavro::repo {
namespace {

using testing::write_file;
namespace stdfs = std::filesystem;

class Listing : public testing::RepoFsTest {
 protected:
  // Returns the entries in listing order, with a slash added to directories so that one string
  // shows both path and type. An error or a missing directory is recorded as a test failure and
  // gives an empty list.
  std::vector<std::string> paths(std::string_view path, std::uint32_t depth, std::uint64_t limit = 1000,
                                 std::optional<std::string_view> after = std::nullopt) {
    auto l = list_directory_entries(target(), path, depth, limit, after);
    EXPECT_TRUE(l.has_value() && l->has_value()) << (l.has_value() ? "none" : l.error().text());
    std::vector<std::string> out;
    if (l.has_value() && l->has_value()) {
      for (const auto& e : (*l)->entries) out.push_back(e.path + (e.directory ? "/" : ""));
    }
    return out;
  }
  // A missing directory also counts as ok here, because the inner layer is not looked at.
  std::string error_of(std::string_view path, std::uint32_t depth, std::uint64_t limit,
                       std::optional<std::string_view> after = std::nullopt) {
    auto l = list_directory_entries(target(), path, depth, limit, after);
    return l.has_value() ? std::string("ok") : l.error().text();
  }
};

TEST_P(Listing, BreadthFirstWithinDepth) {
  // This file is at level 4, so even the listing of depth 3 below must leave it out.
  write_file(module_root() / "a" / "b" / "c" / "deep.md", "x");
  write_file(module_root() / "a" / "b" / "mid.md", "x");
  write_file(module_root() / "a" / "top.md", "x");
  write_file(module_root() / "z.md", "x");
  write_file(module_root() / "m" / "n.md", "x");
  EXPECT_EQ(paths("", 1), (std::vector<std::string>{"a/", "m/", "z.md"}));
  // The entries of one level come before those of the next, and within a level they follow the
  // order of their parents. That is why z.md stands before a/b/.
  EXPECT_EQ(paths("", 2), (std::vector<std::string>{"a/", "m/", "z.md", "a/b/", "a/top.md", "m/n.md"}));
  EXPECT_EQ(paths("/", 3),
            (std::vector<std::string>{"a/", "m/", "z.md", "a/b/", "a/top.md", "m/n.md", "a/b/c/", "a/b/mid.md"}));
  // Blanks around the path and a closing slash are dropped. Depth counts from the listed folder,
  // so a/b/c/ is at depth 2 here, while the paths still start at the module root.
  EXPECT_EQ(paths(" a/ ", 2), (std::vector<std::string>{"a/b/", "a/top.md", "a/b/c/", "a/b/mid.md"}));
}

TEST_P(Listing, CursorPagesThroughAThreeLevelTree) {
  for (std::string dir : {"a", "b", "c"}) {
    for (std::string sub : {"x", "y"}) {
      write_file(module_root() / dir / sub / "leaf1.md", "1");
      write_file(module_root() / dir / sub / "leaf2.md", "2");
    }
    write_file(module_root() / dir / "file.md", "f");
  }
  auto all = paths("", 3);
  // Level 1 has 3 folders, level 2 has x, y and file.md in each of them, and level 3 has 3 * 2 * 2
  // leaves, 24 in all.
  ASSERT_EQ(all.size(), 3u + 9u + 12u);

  // Size 1 makes each entry a cursor in turn, 4 divides 24 evenly, 5 leaves a short last page, and
  // 24 must finish in one page.
  for (std::uint64_t page_size : {1u, 4u, 5u, 24u}) {
    SCOPED_TRACE(page_size);
    std::vector<std::string> paged;
    std::optional<std::string> cursor;
    // At most 24 pages are needed. The bound of 100 ends the loop if a cursor stops moving
    // forward.
    for (int pages = 0; pages < 100; ++pages) {
      auto page = list_directory_entries(target(), "", 3, page_size, cursor);
      ASSERT_TRUE(page.has_value() && page->has_value());
      EXPECT_TRUE((*page)->after_found);
      for (const auto& e : (*page)->entries) paged.push_back(e.path + (e.directory ? "/" : ""));
      if (!(*page)->truncated) break;
      ASSERT_FALSE((*page)->entries.empty());
      // The cursor is the plain path of the last entry, without the slash that paged adds for
      // directories.
      cursor = (*page)->entries.back().path;
    }
    EXPECT_EQ(paged, all);
  }

  // A cursor that matches no entry is not an error: the page is empty and after_found is false, so
  // a caller can tell it from the end of the listing.
  auto lost = list_directory_entries(target(), "", 3, 10, "no/such/entry");
  ASSERT_TRUE(lost.has_value() && lost->has_value());
  EXPECT_TRUE((*lost)->entries.empty());
  EXPECT_FALSE((*lost)->after_found);
}

TEST_P(Listing, LimitSetsTruncatedOnlyWhenMoreWouldFollow) {
  for (const char* name : {"1.md", "2.md", "3.md"}) write_file(module_root() / name, "x");
  // Three entries with a limit of 3 fill the page exactly, and truncated must stay false, or a
  // caller would ask for another page that is empty.
  auto exact = list_directory_entries(target(), "", 1, 3, std::nullopt);
  ASSERT_TRUE(exact.has_value() && exact->has_value());
  EXPECT_EQ((*exact)->entries.size(), 3u);
  EXPECT_FALSE((*exact)->truncated);
  auto cut = list_directory_entries(target(), "", 1, 2, std::nullopt);
  ASSERT_TRUE(cut.has_value() && cut->has_value());
  EXPECT_EQ((*cut)->entries.size(), 2u);
  EXPECT_TRUE((*cut)->truncated);
}

TEST_P(Listing, HidesWhatIsNotCanonical) {
  write_file(module_root() / "keep.md", "x");
  write_file(module_root() / ".git" / "config", "x");
  // The folder web is still listed below although its only child is hidden, so a folder is not
  // dropped for looking empty.
  write_file(module_root() / "web" / "node_modules" / "x.js", "x");
  write_file(module_root() / ".kavro-create-0123.tmp", "x");
  // The prefix alone is enough to hide a file, with or without the .tmp ending.
  write_file(module_root() / ".kavro-create-noext", "x");
  write_file(module_root() / "notes.md~", "x");
  write_file(module_root() / " padded.md", "x");
  // The byte 0xFF does not occur in valid UTF-8, so this name cannot be given as text.
  write_file(module_root() / std::string("bad\xFF.md"), "x");
  write_file(scratch() / "outside.md", "x");
  stdfs::create_symlink(scratch() / "outside.md", module_root() / "link.md");
  stdfs::create_directory_symlink(scratch(), module_root() / "linkdir");
  ASSERT_EQ(::mkfifo((module_root() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(paths("", 3), (std::vector<std::string>{"keep.md", "web/"}));
}

TEST_P(Listing, ArgumentErrorsAndMissingDirectories) {
  write_file(module_root() / "docs" / "readme.md", "x");
  EXPECT_EQ(error_of("", 0, 10), "invalid relative directory: directory listing depth must be 1..=1024");
  EXPECT_EQ(error_of("", 1025, 10), "invalid relative directory: directory listing depth must be 1..=1024");
  EXPECT_EQ(error_of("", 1, 0), "invalid relative directory: directory listing limit must be 1..=100000");
  EXPECT_EQ(error_of("", 1, 100001), "invalid relative directory: directory listing limit must be 1..=100000");
  // Once trimmed, this cursor is blank. It is refused and not taken as a start from the top, which
  // is what nullopt means.
  EXPECT_EQ(error_of("", 1, 10, " / "), "invalid relative directory: after path cannot be blank");
  EXPECT_EQ(error_of("", 1, 10, "/x"), "invalid relative directory: repo path must be relative");
  // A single slash means the module root, as the depth test shows, but two at the front are not
  // reduced to a relative path.
  EXPECT_EQ(error_of("//x", 1, 10), "invalid relative directory: repo path must be relative");
  EXPECT_EQ(error_of("a/../b", 1, 10), "invalid relative directory: dot path segments are not allowed");
  EXPECT_EQ(error_of(".git", 1, 10), "repo path is excluded from canonical projection: .git");
  EXPECT_EQ(error_of("docs/readme.md", 1, 10), "invalid relative directory: not a directory");
  // Both values are the highest allowed, so the upper bounds are inclusive.
  EXPECT_EQ(error_of("docs", 1024, 100000), "ok");

  auto missing = list_directory_entries(target(), "nope", 1, 10, std::nullopt);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // A missing module gives nothing even with bad arguments.
  module::RepoTarget gone{"acme", "user:alice", {{"x", "i", "x"}}, module_root()};
  // Depth 0 and limit 0 are each refused above for a module that exists, so an empty answer here
  // shows that the module is looked up before the arguments are checked.
  auto no_module = list_directory_entries(gone, "", 0, 0, std::nullopt);
  ASSERT_TRUE(no_module.has_value());
  EXPECT_FALSE(no_module->has_value());
}

// A folder that turns into a link or vanishes between reading its parent and
// opening it is listed but not descended; any other failure fails the listing.
TEST_P(Listing, NestedOpenFailures) {
  write_file(module_root() / "a" / "x.md", "x");
  write_file(module_root() / "b" / "y.md", "x");
  for (int e : {ELOOP, ENOENT, ENOTDIR}) {
    // The fault hits the folder named a alone, so b must still be descended. In the result a/ is
    // present and a/x.md is not.
    fs::set_fault_hook(
        [&](fs::Op op, std::string_view name) { return op == fs::Op::kOpenDirectory && name == "a" ? e : 0; });
    EXPECT_EQ(paths("", 2), (std::vector<std::string>{"a/", "b/", "b/y.md"}));
  }
  fs::set_fault_hook(
      [](fs::Op op, std::string_view name) { return op == fs::Op::kOpenDirectory && name == "a" ? EIO : 0; });
  // With EIO the entries already found are given up as well, so a caller never takes a partial
  // listing for a whole one.
  EXPECT_EQ(error_of("", 2, 10),
            "open nested repo directory without symlink traversal: Input/output error (os error 5)");
  fs::set_fault_hook({});
}

TEST(DepthLimitMessage, Text) {
  // The depth found comes first and the allowed depth second.
  EXPECT_EQ(depth_limit_message(9, 8),
            "this path is 9 folders deep. Repository capture allows 8 folder levels (Settings → Files → Capture).");
}

// Instantiates the TEST_P suite above, whose tests would not run otherwise.
KAVRO_ON_BOTH_FILE_SYSTEMS(Listing);

}  // namespace
}  // namespace kavro::repo
