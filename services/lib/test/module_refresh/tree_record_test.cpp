// Tree records read strictly and written byte-stably, and the working-tree
// file operations under their mode and link rules.

#include "module_refresh/tree_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fault_injection.hpp"
#include "module_refresh/working_tree.hpp"
#include "tree_fixture.hpp"

namespace kavro::module_refresh {
namespace {

using test::file_bytes;
using test::mode_bits;
using test::put_file;

// The entries are deliberately out of order, "b.md" before "a.md" and "z.md" before "a.md", so
// that the written text shows which parts keep their order and which are sorted. The empty kept
// list covers the "[]" spelling.
ModuleTreeRecord sample_record() {
  ModuleTreeRecord r;
  r.commit = "c2";
  r.previous = "c1";
  r.updated = {"b.md", "a.md"};
  r.removed = {"old/x.md"};
  r.kept = {};
  r.conflicts = {"z.md"};
  r.files = {{"z.md", std::string(64, 'a')}, {"a.md", std::string(64, 'b')}};
  return r;
}

TEST(TreeRecordTest, WrittenTwiceIsByteIdenticalPrivateAndInKeyOrder) {
  test::TempDir dir;
  // Neither "state" nor "nested" exists yet, so the write has to create the missing parents
  // itself.
  const auto path = dir.path() / "state" / "nested" / "root-tree.json";
  ASSERT_TRUE(write_tree_record(path, sample_record()));
  const auto first = file_bytes(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_tree_record(path, sample_record()));
  EXPECT_EQ(file_bytes(path), first);
  EXPECT_EQ(mode_bits(path), 0600u);
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // The whole text is pinned: two-space indent, fixed key order, empty lists on one line and no
  // newline at the end. The updated list stays as given, "b.md" first, while files come out by
  // key, "a.md" first. Changing any of this alters the bytes of records whose content is the same.
  EXPECT_EQ(*first,
            "{\n  \"schema\": 1,\n  \"commit\": \"c2\",\n  \"previous\": \"c1\",\n  \"updated\": [\n    \"b.md\",\n"
            "    \"a.md\"\n  ],\n  \"removed\": [\n    \"old/x.md\"\n  ],\n  \"kept\": [],\n  \"conflicts\": [\n"
            "    \"z.md\"\n  ],\n  \"files\": {\n    \"a.md\": \"" +
                b + "\",\n    \"z.md\": \"" + a + "\"\n  }\n}");
  // The result has two layers: the outer one says whether reading worked, the inner one whether a
  // record exists. Both are checked before the double dereference.
  auto back = read_tree_record(path);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, sample_record());
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(TreeRecordTest, NoPreviousIsWrittenAsNullAndReadBackAsNone) {
  test::TempDir dir;
  const auto path = dir.path() / "r.json";
  ModuleTreeRecord r;
  r.commit = "c";
  ASSERT_TRUE(write_tree_record(path, r));
  // The key stays in the text with a null value instead of being left out, and an empty file map
  // is still written as "{}".
  EXPECT_NE(file_bytes(path)->find("\"previous\": null"), std::string::npos);
  EXPECT_NE(file_bytes(path)->find("\"files\": {}"), std::string::npos);
  auto back = read_tree_record(path);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, r);
}

TEST(TreeRecordTest, ReadsAndRefusesRecordTexts) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;  // empty: read succeeds
  };
  // Both an object and a positional array are accepted. Previous and files may be missing from the
  // object, but the four lists may not, as the kept case shows. The array needs at least seven
  // elements, with files as an optional eighth, so six are refused by their count. The schema
  // 4294967297 is 2^32 + 1 and would wrap to the supported value 1 if it were cut to 32 bits
  // before the check.
  const std::vector<Case> cases{
      {"object without previous and files",
       R"({"schema":1,"commit":"c","updated":[],"removed":[],"kept":[],"conflicts":[]})", ""},
      {"extra key ignored",
       R"({"schema":1,"commit":"c","updated":[],"removed":[],"kept":[],"conflicts":[],"x":{"y":1}})", ""},
      {"array form without files", R"([1,"c",null,[],[],[],[]])", ""},
      {"array form with files", R"([1,"c","p",[],[],[],[],{"a":"d"}])", ""},
      {"array form too short", R"([1,"c",null,[],[],[]])", "invalid length 6"},
      {"kept missing", R"({"schema":1,"commit":"c","updated":[],"removed":[],"conflicts":[]})", "missing field `kept`"},
      {"kept twice", R"({"schema":1,"commit":"c","updated":[],"removed":[],"kept":[],"kept":[],"conflicts":[]})",
       "duplicate field `kept`"},
      {"files key twice",
       R"({"schema":1,"commit":"c","updated":[],"removed":[],"kept":[],"conflicts":[],"files":{"a":"x","a":"y"}})",
       "duplicate entry `a`"},
      {"schema not a number", R"({"schema":"1","commit":"c","updated":[],"removed":[],"kept":[],"conflicts":[]})",
       "schema"},
      {"schema past 32 bits",
       R"({"schema":4294967297,"commit":"c","updated":[],"removed":[],"kept":[],"conflicts":[]})", "schema"},
      {"list of numbers", R"({"schema":1,"commit":"c","updated":[1],"removed":[],"kept":[],"conflicts":[]})",
       "updated"},
      {"trailing text", R"({"schema":1,"commit":"c","updated":[],"removed":[],"kept":[],"conflicts":[]} x)",
       "trailing"},
  };
  test::TempDir dir;
  const auto path = dir.path() / "record.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes through the same path, so the error prefix below can be built once from that
    // path.
    put_file(path, c.text);
    auto read = read_tree_record(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_TRUE(read->has_value());
      continue;
    }
    ASSERT_FALSE(read);
    const auto text = read.error().text();
    // Only the prefix and a fragment are compared, which leaves the rest of the parser's wording
    // free to change.
    EXPECT_TRUE(text.starts_with("parse " + path.string() + ": ")) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

TEST(TreeRecordTest, AbsentIsNoRecordAndOtherSchemasAreRefused) {
  test::TempDir dir;
  // The parent folder is missing too, and that still counts as having no record, not as a failed
  // read.
  auto absent = read_tree_record(dir.path() / "missing" / "record.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // This text is well formed apart from its schema number. The refusal therefore carries its own
  // message, without the "parse" prefix and the path that malformed texts get.
  put_file(dir.path() / "r.json", R"({"schema":2,"commit":"c","updated":[],"removed":[],"kept":[],"conflicts":[]})");
  auto two = read_tree_record(dir.path() / "r.json");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "unsupported root tree record schema 2");

  // Something exists at this path but cannot be read as a file. It must be an error, because
  // reporting it as absent would look like a tree that has no record yet.
  std::filesystem::create_directory(dir.path() / "d.json");
  auto folder = read_tree_record(dir.path() / "d.json");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().text().starts_with("read " + (dir.path() / "d.json").string())) << folder.error().text();
}

TEST(TreeRecordTest, ExtraKeyIsDroppedOnTheNextWrite) {
  test::TempDir dir;
  const auto path = dir.path() / "r.json";
  // The reader tolerates the unknown key but has nowhere to keep it, so reading a record and
  // writing it back loses the key.
  put_file(path, R"({"note":"x","schema":1,"commit":"c","updated":[],"removed":[],"kept":[],"conflicts":[]})");
  auto read = read_tree_record(path);
  ASSERT_TRUE(read && read->has_value());
  ASSERT_TRUE(write_tree_record(path, **read));
  EXPECT_EQ(file_bytes(path)->find("note"), std::string::npos);  // absence-marker: structural (a record of fixed keys)
}

TEST(TreeRecordTest, RecordPathWithoutParentIsRefused) {
  // A bare file name has an empty parent path. The write is refused instead of falling back to the
  // current directory.
  auto written = write_tree_record("record.json", ModuleTreeRecord{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "record parent");
}

TEST(TreeRecordTest, DigestIsLowercaseSha256AndMatchesExactly) {
  // This is the well-known SHA-256 value of "abc". The comparison below is on the exact text: the
  // same digest in upper case does not match, and neither does its eight-character prefix, so
  // stored digests must be complete and in lower case.
  EXPECT_EQ(content_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(digest_matches("abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_FALSE(digest_matches("abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_FALSE(digest_matches("abc", "ba7816bf"));
}

TEST(TreeRecordTest, FailedRenameLeavesTheOldRecordAndNoTemporaryFile) {
  test::TempDir dir;
  const auto path = dir.path() / "r.json";
  ASSERT_TRUE(write_tree_record(path, sample_record()));
  const auto before = file_bytes(path);
  // The hook returns the errno to inject, or 0 to let the operation through. Failing only the
  // rename stops the write at its last step, when the new content is already in a temporary file
  // that has to be cleaned up.
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kRename ? EIO : 0; });
  ModuleTreeRecord other;
  other.commit = "other";
  auto written = write_tree_record(path, other);
  // The hook is set through a free function and outlives this scope. It is cleared before the
  // first assertion because a failing ASSERT returns from the test at once and would leave later
  // tests with failing renames.
  fs::set_fault_hook({});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text().starts_with("publish " + path.string() + ": ")) << written.error().text();
  // The old bytes survive because the record is only replaced by the rename. The single directory
  // entry counted next is the record itself, so the temporary file is gone.
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WorkingTreeFilesTest, WritesKeepOrNarrowTheFileMode) {
  test::TempDir dir;
  auto tree = WorkingTree::open(dir.path());
  ASSERT_TRUE(tree);
  put_file(dir.path() / "bin" / "run.sh", "old");
  std::filesystem::permissions(dir.path() / "bin" / "run.sh", static_cast<std::filesystem::perms>(0755));
  // Replacing the content must not cost the script its execute bits: the file was 0755 and stays
  // 0755, whereas the newly created file below gets 0644.
  ASSERT_TRUE(tree->write_tree_file("bin/run.sh", "new"));
  EXPECT_EQ(mode_bits(dir.path() / "bin" / "run.sh"), 0755u);
  EXPECT_EQ(file_bytes(dir.path() / "bin" / "run.sh"), "new");

  ASSERT_TRUE(tree->write_tree_file("fresh/deep/a.md", "a"));
  EXPECT_EQ(mode_bits(dir.path() / "fresh" / "deep" / "a.md"), 0644u);

  put_file(dir.path() / "p" / "secret.md", "s");
  std::filesystem::permissions(dir.path() / "p" / "secret.md", static_cast<std::filesystem::perms>(0600));
  // The call asks for 0644 but the file on disk is 0600, and 0600 is what remains. A write with a
  // wider mode does not open up a file that was private.
  ASSERT_TRUE(tree->write_tree_file_with_mode("p/secret.md", "t", 0644, true, 0700));
  EXPECT_EQ(mode_bits(dir.path() / "p" / "secret.md"), 0600u);

  // Only a parent the write creates gets the given folder mode.
  ASSERT_TRUE(tree->write_tree_file_with_mode("q/r/new.md", "n", 0640, true, 0750));
  EXPECT_EQ(mode_bits(dir.path() / "q" / "r"), 0750u);
  EXPECT_EQ(mode_bits(dir.path() / "q" / "r" / "new.md"), 0640u);
  ASSERT_TRUE(tree->write_tree_file_with_mode("p/other.md", "o", 0644, true, 0700));
  EXPECT_NE(mode_bits(dir.path() / "p"), 0700u);
}

TEST(WorkingTreeFilesTest, ListsRegularFilesOnlyAndMissingFolderListsNothing) {
  test::TempDir dir;
  auto tree = WorkingTree::open(dir.path());
  ASSERT_TRUE(tree);
  put_file(dir.path() / "docs" / "a.md", "a");
  put_file(dir.path() / "docs" / "sub" / "b.md", "b");
  put_file(dir.path() / "outside.md", "o");
  std::filesystem::create_symlink(dir.path() / "outside.md", dir.path() / "docs" / "link.md");
  // This link leads back to the folder that contains docs. A walk that followed it would go round
  // through docs/loop/docs/loop and would also pick up outside.md. The file link above points to a
  // regular file, so a check that follows links would list it too.
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "docs" / "loop");
  std::vector<std::string> listed;
  ASSERT_TRUE(tree->collect_regular_files("docs", listed));
  // Directory iteration has no defined order, so the result is sorted before it is compared.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"docs/a.md", "docs/sub/b.md"}));

  std::vector<std::string> none;
  ASSERT_TRUE(tree->collect_regular_files("nowhere/deeper", none));
  EXPECT_TRUE(none.empty());
}

TEST(WorkingTreeFilesTest, RemoveAndPruneStopsAtTheRootAndAtAFolderInUse) {
  test::TempDir dir;
  auto tree = WorkingTree::open(dir.path() / "root");
  ASSERT_TRUE(tree);
  put_file(dir.path() / "root" / "a" / "b" / "c" / "f.md", "f");
  put_file(dir.path() / "root" / "a" / "keep.md", "k");
  // Removing f.md leaves c empty, and removing c leaves b empty, so both go. The climb ends at a,
  // which still holds keep.md.
  ASSERT_TRUE(tree->remove_and_prune("a/b/c/f.md"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "root" / "a" / "b"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "root" / "a" / "keep.md"));
  // Now a becomes empty and goes as well. The root is empty too at this point, but it is never
  // pruned.
  ASSERT_TRUE(tree->remove_and_prune("a/keep.md"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "root" / "a"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "root"));

  // Removal is not idempotent: a file that is already gone is an error, so a caller has to know
  // that the file is there.
  auto gone = tree->remove_and_prune("a/keep.md");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("remove " + (dir.path() / "root" / "a" / "keep.md").string()));
}

// Every step refuses a link on the way, not only at the last component, and
// touches nothing behind it.
TEST(WorkingTreeFilesTest, LinkedFolderOnTheWayIsRefusedByEveryStep) {
  test::TempDir dir;
  const auto root = dir.path() / "module";
  const auto outside = dir.path() / "outside";
  put_file(outside / "a.md", "secret");
  std::filesystem::create_directories(root);
  std::filesystem::create_directory_symlink(outside, root / "docs");
  auto tree = WorkingTree::open(root);
  ASSERT_TRUE(tree);
  // The message names the component that is the link, not the path that was asked for, which is
  // why one text fits every call below.
  const std::string want = (root / "docs").string() + " is a symbolic link; refusing to refresh through it";
  std::vector<std::string> listed;
  // Two of these paths do not exist behind the link. Writing "docs/new/b.md" must fail before any
  // parent is created there. Listing "docs/sub" must give the refusal and not the empty list of a
  // missing folder, so the link has to be noticed before absence is.
  const std::vector<std::pair<std::string_view, std::string>> errors{
      {"read", tree->read_tree_file("docs/a.md").error().text()},
      {"mode", tree->tree_file_mode("docs/a.md").error().text()},
      {"write", tree->write_tree_file("docs/a.md", "x").error().text()},
      {"write new", tree->write_tree_file("docs/new/b.md", "x").error().text()},
      {"write with mode", tree->write_tree_file_with_mode("docs/a.md", "x", 0644, true, 0755).error().text()},
      {"remove", tree->remove_and_prune("docs/a.md").error().text()},
      {"remove alone", tree->remove_tree_file("docs/a.md").error().text()},
      {"list", tree->collect_regular_files("docs", listed).error().text()},
      {"list below", tree->collect_regular_files("docs/sub", listed).error().text()},
  };
  for (const auto& [name, text] : errors) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text, want);
  }
  // A bool cannot carry the refusal, so a path through a link simply counts as not regular,
  // although a.md behind the link is a regular file.
  EXPECT_FALSE(tree->is_regular_file("docs/a.md"));
  EXPECT_EQ(file_bytes(outside / "a.md"), "secret");
  // One entry means that neither the "new" folder nor a temporary file was created on the far side
  // of the link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);

  std::filesystem::create_symlink(outside / "a.md", root / "top.md");
  EXPECT_EQ(tree->read_tree_file("top.md").error().text(),
            (root / "top.md").string() + " is a symbolic link; refusing to refresh through it");
  std::filesystem::create_directories(root / "folder.md");
  EXPECT_EQ(tree->read_tree_file("folder.md").error().text(), (root / "folder.md").string() + " is not a regular file");
  // Absence is a success without a value, even when the parent folder is missing. A folder in the
  // file's place, just above, is an error.
  auto absent = tree->read_tree_file("none/x.md");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace kavro::module_refresh
