/*
 * Checks how module seeds reach the disk: seed_module_repository writes a list of files below a
 * module root and then the packs index, while write_seed_file handles a single file. The tests
 * arrange a root, call one of the two, then compare both the returned text and what is left on
 * disk, because a refusal must not alter what was already there. Two tests install a fault hook to
 * step in between the stages of one write. That hook outlives the call it was set for, so it has
 * to be cleared before the test goes on.
 */
#include "module_files/module_seed.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "fs/fault_injection.hpp"
#include "module_files_fixture.hpp"
#include "pack/packs_readme.hpp"

namespace kavro::module {
namespace {

using testing::age;
using testing::ModuleRootTest;
using testing::read_file;
using testing::stamp_of;
using testing::tree_of;
using testing::write_file;

// Tests compare the whole message, so a wording change in the seeding code has to be made here as
// well. The path appears exactly as the caller passed it, relative to the root, and only the
// reason differs from case to case.
std::string install_failure(std::string_view path, std::string_view reason) {
  return "could not install `" + std::string(path) + "`: " + std::string(reason) +
         ". The standard app was not installed. If a previous attempt left "
         "files for this name, remove that "
         "leftover child or use a new name, then retry.";
}

// The order matters: ADifferingFileIsNeverOverwritten blocks the second entry and expects the
// first to be written and the third to be absent.
const std::vector<module_files::SeedFile> kSeeds = {
    {"README.md", "# Child\n"},
    {"system/declaration.json", "{}\n"},
    {"system/database/schema/010_a.surql", "DEFINE TABLE a;\n"},
};

// Matches the marker anywhere in a listed path, so a temporary left in a subfolder such as docs is
// found from the root too.
bool has_temporary(const std::filesystem::path& dir) {
  for (const auto& name : tree_of(dir)) {
    if (name.find(".kavro-create-") != std::string::npos) return true;
  }
  return false;
}

using ModuleSeed = ModuleRootTest;

TEST_F(ModuleSeed, SeedingTwiceWritesOnceAndLeavesTheFilesAlone) {
  ASSERT_TRUE(module_files::seed_module_repository(root(), kSeeds).has_value());
  for (const auto& seed : kSeeds) EXPECT_EQ(read_file(root() / seed.path), seed.bytes);
  EXPECT_EQ(read_file(root() / "system/packs/README.md"), pack::packs_readme_text());
  const auto layout = tree_of(root());

  for (const auto& seed : kSeeds) age(root() / seed.path);
  // Taken after age has run, so the comparison covers the second seeding alone. Equal contents
  // would not reveal a rewrite with the same bytes; the stamp is there to do that.
  const auto before = stamp_of(root() / "system/database/schema/010_a.surql");
  ASSERT_TRUE(module_files::seed_module_repository(root(), kSeeds).has_value());
  EXPECT_EQ(stamp_of(root() / "system/database/schema/010_a.surql"), before);
  EXPECT_EQ(tree_of(root()), layout);
}

TEST_F(ModuleSeed, MissingModuleRootIsCreatedLevelByLevel) {
  const auto deep = scratch() / "a/b/child";
  ASSERT_TRUE(module_files::seed_module_repository(deep, kSeeds).has_value());
  EXPECT_EQ(read_file(deep / "README.md"), "# Child\n");
}

TEST_F(ModuleSeed, ADifferingFileIsNeverOverwritten) {
  // Three bytes, just like the seed's "{}\n", so comparing sizes would call the two equal. Only a
  // comparison of contents leads to the refusal expected below.
  write_file(root() / "system/declaration.json", "{}\r");
  auto seeded = module_files::seed_module_repository(root(), kSeeds);
  ASSERT_FALSE(seeded.has_value());
  EXPECT_EQ(seeded.error(),
            install_failure("system/declaration.json", "destination already exists: system/declaration.json"));
  EXPECT_EQ(read_file(root() / "system/declaration.json"), "{}\r");
  // Seeds before the failing one stay; later ones and the packs index are not
  // written.
  EXPECT_EQ(read_file(root() / "README.md"), "# Child\n");
  EXPECT_FALSE(std::filesystem::exists(root() / "system/database"));
  EXPECT_FALSE(std::filesystem::exists(root() / "system/packs"));
}

TEST_F(ModuleSeed, ALongerOrShorterFileDiffersToo) {
  // The seed is 8 bytes; these hold 9 and 7. One extends the seed and the other is a prefix of it,
  // so a comparison that stopped at the shorter length would accept both.
  for (std::string held : {"# Child\n!", "# Child"}) {
    SCOPED_TRACE(held);
    write_file(root() / "README.md", held);
    auto written = module_files::write_seed_file(root(), "README.md", "# Child\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), install_failure("README.md", "destination already exists: README.md"));
    EXPECT_EQ(read_file(root() / "README.md"), held);
  }
}

TEST_F(ModuleSeed, NonFilesInPlaceAreRefused) {
  // A directory under the seed's name gets the same refusal as a file with other contents.
  std::filesystem::create_directories(root() / "README.md");
  auto dir = module_files::write_seed_file(root(), "README.md", "x");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), install_failure("README.md", "destination already exists: README.md"));

  const auto outside = scratch() / "outside.md";
  // The link's target holds exactly the bytes to be seeded. Following the link would therefore
  // look like an already finished seed and succeed, so the failure shows that the link itself is
  // refused.
  write_file(outside, "x");
  std::filesystem::create_symlink(outside, root() / "NOTES.md");
  auto link = module_files::write_seed_file(root(), "NOTES.md", "x");
  ASSERT_FALSE(link.has_value());
  // Error 40 is ELOOP on Linux, which an open that must not follow links reports when it meets
  // one.
  EXPECT_EQ(link.error(), install_failure("NOTES.md",
                                          "open existing seed file without symlinks: Too "
                                          "many levels of symbolic links "
                                          "(os error 40)"));
  EXPECT_EQ(read_file(outside), "x");
  EXPECT_TRUE(std::filesystem::is_symlink(root() / "NOTES.md"));
}

TEST_F(ModuleSeed, LinkedFolderOnTheWayIsNotEntered) {
  const auto outside = scratch() / "outside";
  std::filesystem::create_directory(outside);
  // Here the link is a folder on the way to the file, not the file itself. Entering it would place
  // declaration.json in outside, which is why that folder must still be empty afterwards.
  std::filesystem::create_directory_symlink(outside, root() / "system");
  auto written = module_files::write_seed_file(root(), "system/declaration.json", "{}\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("open repo directory without symlink traversal"), std::string::npos)
      << written.error();
  EXPECT_TRUE(std::filesystem::is_empty(outside));

  // The module root itself may not be a link either, even though nothing below it is linked.
  std::filesystem::create_directory_symlink(outside, scratch() / "linked-root");
  auto via_link = module_files::write_seed_file(scratch() / "linked-root", "README.md", "x");
  ASSERT_FALSE(via_link.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(ModuleSeed, ParentTraversalInTheRootCreatesNothing) {
  // Collapsing the path as text would give scratch()/child, and walking it step by step would
  // first make new. Both are checked for absence, so the refusal has to come before any folder is
  // created.
  auto written = module_files::write_seed_file(scratch() / "new/../child", "README.md", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), install_failure("README.md", "invalid relative directory: seed root contains traversal"));
  EXPECT_FALSE(std::filesystem::exists(scratch() / "new"));
  EXPECT_FALSE(std::filesystem::exists(scratch() / "child"));
}

TEST_F(ModuleSeed, RootThatIsNotUtf8IsRefused) {
  // The byte 0xff never occurs in valid UTF-8, though Linux accepts it in a file name.
  auto written = module_files::write_seed_file(scratch() / "bad\xff", "README.md", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), install_failure("README.md", "invalid relative directory: seed root is not UTF-8"));
}

TEST_F(ModuleSeed, SeedPathsAreCheckedLikeRepositoryPaths) {
  struct Case {
    std::string_view path, reason;
  };
  // The reason tells which part of the path failed. The first two stop at the directory part,
  // "docs/" has a valid directory but an empty last segment, and ".git/config" is well formed but
  // excluded.
  const Case cases[] = {
      {"../escape.md", "invalid relative directory: dot path segments are not allowed"},
      {"/etc/passwd", "invalid relative directory: repo path must be relative"},
      {"docs/", "invalid file name: empty path segment"},
      {".git/config", "repo path is excluded from canonical projection: .git/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto written = module_files::write_seed_file(root(), c.path, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), install_failure(c.path, c.reason));
  }
  // Also covers "docs/": its folder must not be made before the empty file name is noticed.
  EXPECT_TRUE(std::filesystem::is_empty(root()));
}

TEST_F(ModuleSeed, FileCreatedMeanwhileIsKeptAndTheSeedFails) {
  const auto target = root() / "README.md";
  // The target is absent when the write starts and appears just before the finished temporary is
  // moved into place. Returning 0 lets the operation go ahead, so the move itself has to notice
  // the newcomer; an ordinary rename would replace it.
  fs::set_fault_hook([&](fs::Op op, std::string_view) {
    if (op == fs::Op::kRename) std::ofstream(target, std::ios::binary) << "theirs";
    return 0;
  });
  auto written = module_files::write_seed_file(root(), "README.md", "ours");
  // Must come before the first ASSERT, which returns from the test on failure. The hook holds a
  // reference to target and would otherwise outlive it.
  fs::set_fault_hook({});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), install_failure("README.md", "destination already exists: README.md"));
  EXPECT_EQ(read_file(target), "theirs");
  EXPECT_FALSE(has_temporary(root()));
}

TEST_F(ModuleSeed, FailedSyncLeavesNoFileAndNoTemporary) {
  // A nonzero return makes the operation fail with that error number; EIO is 5 on Linux. The sync
  // comes before the move into place, so the final name never appears.
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kSyncFile ? EIO : 0; });
  auto written = module_files::write_seed_file(root(), "docs/a.md", "x");
  fs::set_fault_hook({});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(),
            install_failure("docs/a.md", "sync adjacent temporary file: Input/output error (os error 5)"));
  EXPECT_FALSE(std::filesystem::exists(root() / "docs/a.md"));
  EXPECT_FALSE(has_temporary(root()));
  // The folder made on the way stays; a retry completes the file.
  ASSERT_TRUE(module_files::write_seed_file(root(), "docs/a.md", "x").has_value());
  EXPECT_EQ(read_file(root() / "docs/a.md"), "x");
}

TEST_F(ModuleSeed, PacksIndexInTheWayEndsSeedingWithItsRefusal) {
  write_file(root() / "system", "not a folder");
  // The list holds only README.md, so the file named system is first met by the packs index. With
  // kSeeds, a seed below system/ would fail earlier and carry the install_failure wording, whereas
  // the index error is passed on unwrapped.
  auto seeded = module_files::seed_module_repository(root(), {{"README.md", "x"}});
  ASSERT_FALSE(seeded.has_value());
  EXPECT_EQ(seeded.error(), (root() / "system").string() + " must be a plain directory; left unchanged");
  EXPECT_EQ(read_file(root() / "README.md"), "x");
}

}  // namespace
}  // namespace kavro::module
