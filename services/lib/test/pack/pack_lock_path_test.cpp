// Where the pack folders and the pack lock lie, and that the schema apply's
// prune protection reads the lock wherever it lies.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "temp_dir.hpp"

namespace kavro::pack {
namespace {

namespace stdfs = std::filesystem;
using test::write_file;

// The prefixes stand out of order, crm before ab, so the expected {"ab", "crm"} shows that the
// reader sorts them.
constexpr std::string_view kLock = R"({"packs":[{"bound_prefix":"crm"},{"bound_prefix":"ab"}]})";

TEST(PackLockPath, RootLockWinsAloneOrWhenBothHoldTheSameBytes) {
  test::TempDir module;
  const auto& root = module.path();
  // With no lock on disk the answer is still a path, the one under system, and not an error.
  EXPECT_EQ(pack_lock_path(root).value(), root / "system/pack-lock.json");

  write_file(root / "pack-lock.json", kLock);
  EXPECT_EQ(pack_lock_path(root).value(), root / "pack-lock.json");
  EXPECT_EQ(read_pack_lock_prefixes(root).value(), (std::vector<std::string>{"ab", "crm"}));

  // Both files now hold the same bytes, so there is nothing to choose between and the root one is
  // named.
  write_file(root / "system/pack-lock.json", kLock);
  EXPECT_EQ(pack_lock_path(root).value(), root / "pack-lock.json");

  // One trailing space leaves the JSON equal but the bytes different, which is enough for a
  // refusal: the files are compared as bytes, not as parsed locks.
  write_file(root / "system/pack-lock.json", std::string(kLock) + " ");
  EXPECT_EQ(pack_lock_path(root).error(),
            "pack-lock.json and system/pack-lock.json both exist and differ; neither was changed");
  // The prefix reader passes the same refusal on, with its own opening and closing words around
  // it.
  const auto refused = read_pack_lock_prefixes(root);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("schema apply: pack-lock.json and system/pack-lock.json both exist"))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with(". Apply stopped before prune.")) << refused.error();
}

TEST(PackLockPath, LinkedRootLockCountsAndADirectoryDoesNot) {
  test::TempDir module;
  const auto& root = module.path();
  write_file(root / "elsewhere/lock.json", kLock);
  stdfs::create_symlink(root / "elsewhere/lock.json", root / "pack-lock.json");
  EXPECT_EQ(pack_lock_path(root).value(), root / "pack-lock.json");
  EXPECT_EQ(read_pack_lock_prefixes(root).value(), (std::vector<std::string>{"ab", "crm"}));

  // Removes the link only; its target stays. The name has to be free before a directory can be
  // made there.
  stdfs::remove(root / "pack-lock.json");
  stdfs::create_directories(root / "pack-lock.json");
  EXPECT_EQ(pack_lock_path(root).value(), root / "system/pack-lock.json");
  // The path now points to a system lock that does not exist, and a missing lock reads as no
  // prefixes, not as a refusal.
  EXPECT_TRUE(read_pack_lock_prefixes(root).value().empty());
}

// Only a lock whose packs are an array is read; a prefix listed twice is
// given twice, as the apply passes them on.
TEST(PackLockPrefixes, OnlyAnArrayOfPacksIsReadAsTheInstalledPacks) {
  struct Case {
    std::string_view lock;
    std::string want;  // the prefixes joined by spaces, or the reason of the refusal
  };
  // In the long case Crm is dropped for its capital, and the object without a prefix, the bare
  // string, the number and the numeric prefix are passed over. What is left, crm, ab and crm, is
  // sorted to "ab crm crm".
  const std::vector<Case> cases = {
      {R"({"packs":[]})", ""},
      {R"({"packs":[{"bound_prefix":"crm"},{"bound_prefix":"Crm"},{"bound_prefix":"ab"},{"bound_prefix":"crm"},)"
       R"({"name":"x"},"crm",7,{"bound_prefix":7}],"other":{}})",
       "ab crm crm"},
      {"{}", "the pack lock does not list packs"},
      {"[]", "the pack lock does not list packs"},
      {R"({"packs":{}})", "the pack lock does not list packs"},
      {R"({"packs":{"bound_prefix":"crm"}})", "the pack lock does not list packs"},
      {R"({"packs":"x"})", "the pack lock does not list packs"},
      {R"({"packs":null})", "the pack lock does not list packs"},
      {R"({"packs":[]} x)", "the pack lock is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    test::TempDir module;
    const auto lock = module.path() / "system/pack-lock.json";
    write_file(lock, c.lock);
    const auto read = read_pack_lock_prefixes(module.path());
    std::string got;
    if (read) {
      // Puts a space before each prefix but the first, so an empty list gives "" and matches the
      // first case.
      for (const auto& prefix : *read) got += (got.empty() ? "" : " ") + prefix;
    } else {
      got = read.error();
    }
    // The opening words tell a refusal from a list of prefixes, so the table needs no extra
    // column. A refusal is then expected with the full path of the lock in it.
    const bool refused = c.want.starts_with("the pack lock");
    EXPECT_EQ(got,
              refused ? "schema apply: " + c.want + " (" + lock.string() + "). Apply stopped before prune." : c.want);
  }
}

TEST(PackFolders, ListsRealDirectoriesOfBothBasesOnceEachInNameOrder) {
  test::TempDir module;
  const auto root = module.path().string();
  EXPECT_TRUE(list_pack_folders(root).value().empty());
  // b is made before a, so the order checked below cannot come from the order of creation.
  stdfs::create_directories(module.path() / "system/packs/b");
  stdfs::create_directories(module.path() / "system/packs/a");
  stdfs::create_directories(module.path() / "packs/c");
  write_file(module.path() / "system/packs/README.md", "# Packs\n");
  // The link leads to a real pack folder, which would be listed a second time if links were
  // followed.
  stdfs::create_directory_symlink(module.path() / "system/packs/a", module.path() / "packs/linked");
  // Names are sorted within each base, and the system base comes first, so packs/c follows
  // system/packs/b.
  EXPECT_EQ(list_pack_folders(root).value(), (std::vector<std::string>{"system/packs/a", "system/packs/b", "packs/c"}));
  EXPECT_EQ(pack_directory(root, "c").value(), "packs/c");
  // The link in packs does not count as the pack's folder, so the name gets the default place
  // under system/packs, where nothing exists yet.
  EXPECT_EQ(pack_directory(root, "linked").value(), "system/packs/linked");

  stdfs::create_directories(module.path() / "packs/b");
  EXPECT_EQ(list_pack_folders(root).error(), "packs/b and system/packs/b both exist; neither was changed");
  // The clash over b still stands, yet the bad name is what gets reported for Crm.
  EXPECT_EQ(pack_directory(root, "Crm").error(), "the pack name is not a lowercase word");
}

}  // namespace
}  // namespace kavro::pack
