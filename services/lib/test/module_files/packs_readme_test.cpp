/*
 * Checks ensure_packs_readme, which creates system/packs/README.md below an existing module root.
 * The rule under test is that it fills in what is missing and changes nothing that is present. An
 * entry of the wrong kind on the way gives a kRefused error, and a missing root gives kIo. Each
 * refusal is checked by listing the tree before and after the call.
 */
#include "pack/packs_readme.hpp"

#include <gtest/gtest.h>

#include "module_files_fixture.hpp"

namespace kavro::pack {
namespace {

using module::testing::age;
using module::testing::ModuleRootTest;
using module::testing::read_file;
using module::testing::stamp_of;
using module::testing::tree_of;
using module::testing::write_file;

using PacksReadme = ModuleRootTest;

TEST_F(PacksReadme, FreshRootGetsTheIndexOnceAndARepeatChangesNothing) {
  ASSERT_TRUE(ensure_packs_readme(root()).has_value());
  const auto readme = root() / "system/packs/README.md";
  // Pins the length of the text, since the next check compares the file with the same function and
  // would follow an edit unnoticed. Changing the text means changing this number.
  EXPECT_EQ(packs_readme_text().size(), 285u);
  EXPECT_EQ(read_file(readme), packs_readme_text());
  EXPECT_EQ(tree_of(root()), (std::vector<std::string>{"system", "system/packs", "system/packs/README.md"}));

  age(readme);
  const auto before = stamp_of(readme);
  ASSERT_TRUE(ensure_packs_readme(root()).has_value());
  EXPECT_EQ(stamp_of(readme), before);
}

TEST_F(PacksReadme, AnExistingReadmeIsLeftWhateverItHolds) {
  // Contents are not compared here, unlike for seeds, where a file that differs is an error.
  write_file(root() / "system/packs/README.md", "my own notes");
  ASSERT_TRUE(ensure_packs_readme(root()).has_value());
  EXPECT_EQ(read_file(root() / "system/packs/README.md"), "my own notes");
}

TEST_F(PacksReadme, EntriesOfTheWrongKindAreRefusedAndLeftAlone) {
  const auto outside = scratch() / "outside";
  std::filesystem::create_directory(outside);
  struct Case {
    std::string_view name;
    // A plain function pointer, so the lambdas below cannot capture anything; both paths are
    // handed in as arguments instead.
    void (*arrange)(const std::filesystem::path& root, const std::filesystem::path& outside);
    // The entry the message must name, relative to the root. It is the offending one, so a linked
    // packs folder is reported as system/packs and not as the README below it.
    std::string_view shown;
    std::string_view what;
  };
  const Case cases[] = {
      {"system is a file", [](const auto& r, const auto&) { write_file(r / "system", "x"); }, "system",
       "plain directory"},
      {"system is a link to a directory",
       [](const auto& r, const auto& o) { std::filesystem::create_directory_symlink(o, r / "system"); }, "system",
       "plain directory"},
      {"packs is a link to a directory",
       [](const auto& r, const auto& o) {
         std::filesystem::create_directory(r / "system");
         std::filesystem::create_directory_symlink(o, r / "system/packs");
       },
       "system/packs", "plain directory"},
      {"README is a directory",
       [](const auto& r, const auto&) { std::filesystem::create_directories(r / "system/packs/README.md"); },
       "system/packs/README.md", "plain file"},
      {"README is a dangling link",
       [](const auto& r, const auto& o) {
         std::filesystem::create_directories(r / "system/packs");
         // A check that follows links would take this name for a missing file, and writing through
         // it would create outside/missing. The emptiness check on outside would catch that.
         std::filesystem::create_symlink(o / "missing", r / "system/packs/README.md");
       },
       "system/packs/README.md", "plain file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root. Removing the tree deletes links but not what they point
    // to, so outside stays usable for the next case.
    std::filesystem::remove_all(root());
    std::filesystem::create_directory(root());
    c.arrange(root(), outside);
    // Listed after the arrangement, so that only changes made by the call can show up as a
    // difference.
    const auto layout = tree_of(root());
    auto made = ensure_packs_readme(root());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, PacksReadmeError::Kind::kRefused);
    // For the linked packs folder this gives the full path of system/packs followed by " must be a
    // plain directory; left unchanged".
    const std::string want = (root() / c.shown).string() + " must be a " + std::string(c.what) + "; left unchanged";
    EXPECT_EQ(made.error().text, want);
    EXPECT_EQ(made.error().caller_text(), want);
    EXPECT_EQ(tree_of(root()), layout);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
  }
}

TEST_F(PacksReadme, MissingModuleRootIsAnIoError) {
  // Only the folders below the root are created, never the root itself; seeding, by contrast,
  // makes a missing root.
  auto made = ensure_packs_readme(root() / "absent");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, PacksReadmeError::Kind::kIo);
  // The caller sees the words "module root" in place of the path. Error 2 is ENOENT.
  EXPECT_EQ(made.error().caller_text(), "module root: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kavro::pack
