/*
 * Checks the calls that work relative to an open directory handle: opening, creating, removing and
 * renaming by name. Each test opens a temporary directory, acts through the handle, and then
 * confirms on disk that nothing outside the named entry was touched. Links, names that are not one
 * component, and occupied rename targets must all come back as errors.
 */
#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace kavro::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(DirFd, NeverFollowsALinkItIsGivenByName) {
  kavro::test::TempDir tmp;
  stdfs::create_directory(tmp.path() / "outside");
  std::ofstream(tmp.path() / "outside" / "keep") << "keep";
  stdfs::create_directory(tmp.path() / "root");
  stdfs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "root" / "link");
  // The link's target is never made, so a creation that followed the link would show up as a new
  // file outside.
  stdfs::create_symlink(tmp.path() / "outside" / "new", tmp.path() / "root" / "file-link");

  auto root = open_directory(tmp.path() / "root");
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(open_directory(tmp.path() / "root" / "link").has_value());
  EXPECT_FALSE(open_directory_at(*root, "link").has_value());
  // Accepting an existing directory does not extend to a link that points at one.
  EXPECT_FALSE(make_directory_at(*root, "link", 0700, /*exist_ok=*/true).has_value());

  // Creating through a dangling link fails instead of creating its target.
  auto through = write_new_file_at(*root, "file-link", "x");
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().os_error, EEXIST);
  EXPECT_FALSE(stdfs::exists(tmp.path() / "outside" / "new"));

  // Removing a tree removes the link, not what it points at.
  ASSERT_TRUE(remove_tree_at(*root, "link").has_value());
  EXPECT_TRUE(stdfs::exists(tmp.path() / "outside" / "keep"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp.path() / "root" / "link")));
}

TEST(DirFd, NamesAreSingleComponents) {
  kavro::test::TempDir tmp;
  auto root = open_directory(tmp.path());
  ASSERT_TRUE(root.has_value());
  // The explicit length 3 keeps the embedded null byte in the view. Built from the literal alone
  // it would stop at "a", which is a valid name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    auto w = write_new_file_at(*root, bad, "x");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), "path component is not a single name");
    // The file descriptors' calls refuse the same names the same way.
    auto created = create_exclusive_at(*root, bad, 0600);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().text(), "path component is not a single name");
    auto opened = open_for_read_at(*root, bad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "path component is not a single name");
  }
}

TEST(DirFd, RenameNeverReplaces) {
  kavro::test::TempDir tmp;
  auto root = open_directory(tmp.path());
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(write_new_file_at(*root, "a", "new").has_value());
  ASSERT_TRUE(write_new_file_at(*root, "b", "old").has_value());
  // An ordinary rename would silently replace b, so this also guards against falling back to one.
  auto r = rename_no_replace_at(*root, "a", *root, "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "File exists (os error 17)");
  std::ifstream in(tmp.path() / "b");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "old");
  // Succeeds only if the refused rename left a in place.
  ASSERT_TRUE(rename_no_replace_at(*root, "a", *root, "c").has_value());
}

}  // namespace
}  // namespace kavro::fs
