// The move of a module root from the old top-level layout to system/: what
// moves, what is dropped as an identical copy, what is left and reported,
// the .gitignore rewrite and the archive of a duplicate manifest, on real
// temporary trees.

#include "module_root/layout_migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "fs/fault_injection.hpp"
#include "temp_dir.hpp"

namespace kavro::module_root {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::tree_of;
using test::write_file;

// Reduces the outcome to one string a test can compare directly: an empty string means the layout
// settled, anything else is the text of the error.
std::string settle_error(const stdfs::path& root) {
  auto settled = settle_module_root_layout(root);
  if (settled) return {};
  return settled.error().text;
}

// Every case compares the whole rewritten file, so line order, line endings and the final newline
// are all part of the contract.
TEST(GitignoreForLayout, ChildModuleEntryAndPackTwins) {
  struct Case {
    std::string_view name, in, want;
  };
  // A pack-lock block with two entries and its end marker. The twins for `a` and `b` have to land
  // inside the block, just before that marker.
  const std::string block_in =
      "x\n# pack-lock: installed packs are restored from pack-lock.json\n/packs/a/\n/packs/b/\n# pack-lock end\n";
  // With a `/modules/` line present, the new entry goes right after it: `a`, `/modules/`, `b`
  // becomes `a`, `/modules/`, `/system/modules/`, `b`. Without one it goes at the end, and the
  // final newline follows the input: `a\nb` stays without one, `a\n` keeps it. Text that already
  // has what it needs comes back byte for byte, even with its CRLF, while text that is rewritten
  // gets LF. A pack block that lacks its end marker receives no twins.
  const Case cases[] = {
      {"modules in the middle, no final newline", "a\n/modules/\nb", "a\n/modules/\n/system/modules/\nb\n"},
      {"empty", "", "/system/modules/"},
      {"two lines without final newline", "a\nb", "a\nb\n/system/modules/"},
      {"final newline kept", "a\n", "a\n/system/modules/\n"},
      {"crlf lines become lf", "a\r\n/modules/\r\n", "a\n/modules/\n/system/modules/\n"},
      {"already taught", "/system/modules/\r\nz", "/system/modules/\r\nz"},
      {"pack twins before the end marker", block_in,
       "x\n# pack-lock: installed packs are restored from pack-lock.json\n/packs/a/\n/packs/b/\n/system/packs/a/\n"
       "/system/packs/b/\n# pack-lock end\n/system/modules/\n"},
      {"twin already present",
       "/system/modules/\n# pack-lock: installed packs are restored from pack-lock.json\n"
       "/packs/a/\n/system/packs/a/\n# pack-lock end\n",
       "/system/modules/\n# pack-lock: installed packs are restored from pack-lock.json\n/packs/a/\n/system/packs/a/\n"
       "# pack-lock end\n"},
      {"no end marker", "/system/modules/\n# pack-lock: installed packs are restored from pack-lock.json\n/packs/a/\n",
       "/system/modules/\n# pack-lock: installed packs are restored from pack-lock.json\n/packs/a/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The layout is settled again and again on the same root, so the output is fed back in. An
    // entry added twice would make the file grow with every run.
    const auto once = gitignore_for_layout(c.in);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(gitignore_for_layout(once), once);  // a second run changes nothing
  }
}

// One clash doesn't stop the rest of the move: the licence is reported as an error, yet the
// modules, the lock file, the packs and the ignore file all reach their new state in the same run.
TEST(SettleModuleRootLayout, LegacyRootMovesAndReportsTheDifferingLicence) {
  test::TempDir tmp;
  const auto root = tmp.path() / "alpha";
  write_file(root / "modules/a/system/declaration.json", "{}");
  write_file(root / "pack-lock.json", "{\"packs\":[]}");
  write_file(root / "LICENSE", "old licence");
  write_file(root / "system/LICENSE", "new licence");
  // Packs sit on both sides under different names, so the two folders can be merged: `p` joins `q`
  // and the emptied old folder goes away.
  write_file(root / "packs/p/pack.json", "p");
  write_file(root / "system/packs/q/pack.json", "q");
  // The mode set after this write lets the check further down notice a rewrite that gives the file
  // fresh permissions instead of carrying the old ones over.
  write_file(root / ".gitignore", "/node_modules/\n/modules/\n");
  ::chmod((root / ".gitignore").c_str(), 0640);

  EXPECT_EQ(settle_error(root), "system/LICENSE and LICENSE both exist and differ; neither was changed");
  EXPECT_EQ(read_file(root / "system/modules/a/system/declaration.json"), "{}");
  EXPECT_FALSE(stdfs::exists(root / "modules"));
  EXPECT_EQ(read_file(root / "system/pack-lock.json"), "{\"packs\":[]}");
  EXPECT_FALSE(stdfs::exists(root / "pack-lock.json"));
  EXPECT_EQ(read_file(root / "system/packs/p/pack.json"), "p");
  EXPECT_EQ(read_file(root / "system/packs/q/pack.json"), "q");
  EXPECT_FALSE(stdfs::exists(root / "packs"));
  EXPECT_EQ(read_file(root / "LICENSE"), "old licence");
  EXPECT_EQ(read_file(root / "system/LICENSE"), "new licence");
  // `/node_modules/` is not taken for the `/modules/` line: the new entry follows the exact match
  // and not the first line that contains the word.
  EXPECT_EQ(read_file(root / ".gitignore"), "/node_modules/\n/modules/\n/system/modules/\n");
  struct stat st {};
  ASSERT_EQ(::stat((root / ".gitignore").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The packs index reached the root and the moved child alike.
  EXPECT_TRUE(stdfs::is_regular_file(root / "system/packs/README.md"));
  // The child is found at its new path, so children are visited after `modules` has moved and not
  // at the place they came from.
  EXPECT_TRUE(stdfs::is_regular_file(root / "system/modules/a/system/packs/README.md"));
  // Nothing but the layout was left beside the root.
  EXPECT_FALSE(stdfs::exists(tmp.path() / "alpha.prior-manifests"));

  // With the old licence gone nothing is left to report, and a second run over the settled tree
  // succeeds.
  stdfs::remove(root / "LICENSE");
  EXPECT_EQ(settle_error(root), "");
}

// Children present on both sides are judged one by one. An old copy is dropped only when it holds
// nothing the new side lacks; otherwise it stays whole, because a partial merge would mix two
// modules.
TEST(SettleModuleRootLayout, ChildModulesOnBothSidesMergeOrStayWhole) {
  test::TempDir tmp;
  const auto root = tmp.path() / "m";
  // Only an empty metadata tree in the old place: dropped.
  stdfs::create_directories(root / "modules/empty/.kavro/module-git/x");
  // The old `empty` tree consists of directories alone, so dropping it loses no file content.
  write_file(root / "system/modules/empty/system/declaration.json", "{}");
  // The same tree on both sides: dropped.
  write_file(root / "modules/same/system/declaration.json", "{}");
  // Same relative path and same bytes as the old side, which makes the old tree a redundant copy.
  write_file(root / "system/modules/same/system/declaration.json", "{}");
  // A file the other side lacks: left whole, reported.
  write_file(root / "modules/more/notes.md", "mine");
  // `notes.md` exists only in the old tree, so the two sides can't count as equal even though no
  // single file conflicts.
  write_file(root / "system/modules/more/system/declaration.json", "{}");
  // A name only on the old side moves.
  write_file(root / "modules/fresh/system/declaration.json", "{}");
  // A second, unrelated clash shows that problems are collected and joined with "; " instead of
  // ending the run at the first one.
  write_file(root / "NOTICE", "n1");
  write_file(root / "system/NOTICE", "n2");

  // The order of the messages is part of the expectation: the clash over a root file comes before
  // the one over a child module.
  EXPECT_EQ(settle_error(root),
            "system/NOTICE and NOTICE both exist and differ; neither was changed; "
            "system/modules/more and modules/more both exist and differ; the child was left whole at modules/more");
  // The child left whole is still visited where it stands.
  EXPECT_EQ(tree_of(root / "modules"), (std::vector<std::string>{"more", "more/notes.md", "more/system",
                                                                 "more/system/packs", "more/system/packs/README.md"}));
  EXPECT_TRUE(stdfs::is_regular_file(root / "system/modules/fresh/system/declaration.json"));
  // The old metadata tree was discarded and not merged into the child on the new side.
  EXPECT_FALSE(stdfs::exists(root / "system/modules/empty/.kavro"));

  // Once both reported clashes are cleared by hand, the next run succeeds and also removes the
  // `modules` folder that it had to leave before.
  stdfs::remove_all(root / "modules/more");
  stdfs::remove(root / "NOTICE");
  EXPECT_EQ(settle_error(root), "");
  EXPECT_FALSE(stdfs::exists(root / "modules"));
}

// Symlinks and mismatched kinds are reported and left alone, while the ordinary duplicate beside
// them is still cleaned up.
TEST(SettleModuleRootLayout, KindsAndLinksAreLeftInPlace) {
  test::TempDir tmp;
  const auto root = tmp.path() / "m";
  write_file(root / "LICENSE", "same");
  write_file(root / "system/LICENSE", "same");
  // A directory on the old side against a file on the new one: their contents can't be compared,
  // so this gets a message of its own.
  stdfs::create_directories(root / "NOTICE");
  write_file(root / "system/NOTICE", "n");
  write_file(root / "outside", "o");
  // The link stands at the old path. It is reported as a link, and its target is neither moved nor
  // read as a lock file.
  stdfs::create_symlink(root / "outside", root / "pack-lock.json");
  stdfs::create_directories(root / "system");
  // Here the link stands at the destination. Moving `pack-frontends` onto it could replace the
  // link or write through it, so the old folder has to stay.
  stdfs::create_symlink(root / "outside", root / "system/pack-frontends");
  write_file(root / "pack-frontends/f", "f");

  EXPECT_EQ(settle_error(root),
            "pack-lock.json is a symlink and was left in place; "
            "system/NOTICE and NOTICE are not the same kind of entry; neither was changed; "
            "system/pack-frontends is a symlink and pack-frontends was left in place");
  EXPECT_FALSE(stdfs::exists(root / "LICENSE"));  // identical copy dropped
  // The target of both links still has its own bytes, so nothing was written through either of
  // them.
  EXPECT_EQ(read_file(root / "outside"), "o");
  EXPECT_EQ(read_file(root / "pack-frontends/f"), "f");
}

// If `system` itself is a link, every move would land outside the module root. The whole step is
// therefore refused before the first move.
TEST(SettleModuleRootLayout, LinkedSystemFolderRefusesWithThePacksText) {
  test::TempDir tmp;
  const auto root = tmp.path() / "m";
  stdfs::create_directories(tmp.path() / "elsewhere");
  stdfs::create_directories(root);
  stdfs::create_symlink(tmp.path() / "elsewhere", root / "system");
  write_file(root / "pack-lock.json", "{}");
  // This message carries the full path of the folder, unlike the messages about single entries,
  // which are relative to the root.
  EXPECT_EQ(settle_error(root), (root / "system").string() + " must be a plain directory; left unchanged");
  // The lock file is still at its old path and the link's target is still empty, so the refusal
  // came before any change.
  EXPECT_TRUE(stdfs::is_regular_file(root / "pack-lock.json"));
  EXPECT_TRUE(stdfs::is_empty(tmp.path() / "elsewhere"));
}

// The file layer's hook stands in for another writer racing the move and
// for a failing disk.
struct FaultHookGuard {
  explicit FaultHookGuard(fs::FaultHook hook) { fs::set_fault_hook(std::move(hook)); }
  ~FaultHookGuard() { fs::set_fault_hook({}); }
};

// Checking that the destination is free and then renaming leaves a gap. The rename itself has to
// refuse an existing destination, since a plain POSIX rename would replace the file.
TEST(SettleModuleRootLayout, DestinationAppearingBeforeTheRenameIsNeverOverwritten) {
  test::TempDir tmp;
  const auto root = tmp.path() / "m";
  write_file(root / "LICENSE", "ours");
  stdfs::create_directories(root / "system");
  {
    // The hook runs before the operation, and returning 0 lets it go ahead. The rival file
    // therefore appears after any earlier existence check, at the last moment before the rename.
    FaultHookGuard guard([&](fs::Op op, std::string_view name) {
      if (op == fs::Op::kRename && name == "LICENSE") write_file(root / "system/LICENSE", "theirs");
      return 0;
    });
    // Error 17 is EEXIST on Linux: the failure comes from the rename itself and not from the
    // comparison that reports two differing files.
    EXPECT_EQ(settle_error(root), "rename " + (root / "LICENSE").string() + " to " +
                                      (root / "system/LICENSE").string() + ": File exists (os error 17)");
  }
  EXPECT_EQ(read_file(root / "system/LICENSE"), "theirs");
  EXPECT_EQ(read_file(root / "LICENSE"), "ours");
}

// A failed rewrite must leave the old ignore file intact, and must also end the run before
// anything has moved.
TEST(SettleModuleRootLayout, FailedIgnoreRewriteLeavesTheOldFileWhole) {
  test::TempDir tmp;
  const auto root = tmp.path() / "m";
  write_file(root / "pack-lock.json", "{}");
  write_file(root / ".gitignore", "/modules/\n/dist/\n");
  {
    // A nonzero return is the errno the operation fails with. Matching the name limits the EIO to
    // the final rename of `.gitignore`.
    FaultHookGuard guard(
        [](fs::Op op, std::string_view name) { return op == fs::Op::kRename && name == ".gitignore" ? EIO : 0; });
    auto settled = settle_module_root_layout(root);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().kind, LayoutError::Kind::kIo);
  }
  EXPECT_EQ(read_file(root / ".gitignore"), "/modules/\n/dist/\n");
  // `pack-lock.json` is still at the top, so the ignore file is rewritten before the moves begin.
  // The exact listing also proves that no temporary file was left behind.
  EXPECT_EQ(tree_of(root), (std::vector<std::string>{".gitignore", "pack-lock.json", "system"}));
}

// The archive folder is named after the last part of the root's path, as in
// `alpha.prior-manifests`. For `/` there is no such part, and the call returns an error.
TEST(SettleModuleRootLayout, FileSystemRootHasNoName) {
  EXPECT_EQ(settle_error("/"), "module root has no name for manifest custody");
}

TEST(SettleModuleRootLayout, DuplicateManifestIsArchivedBesideTheRoot) {
  test::TempDir tmp;
  const auto root = tmp.path() / "alpha";
  // Both manifests carry this same `configure` object. The copy under `system` also has a
  // `reported` part, so a duplicate is recognised by module and incarnation even though the bytes
  // differ.
  const std::string configure =
      R"("configure":{"module":"alpha","incarnation":"0b6f1c1e-0000-4000-8000-000000000001"})";
  write_file(root / "module.config.json", "{" + configure + "}");
  write_file(root / "system/module.config.json",
             "{" + configure + R"(,"reported":{"generated":true,"values":{"a":1}}})");
  // The notice about the archived manifest goes to stderr and not into the result, so it has to be
  // captured while the call itself succeeds.
  testing::internal::CaptureStderr();
  EXPECT_EQ(settle_error(root), "");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(stdfs::exists(root / "module.config.json"));
  const auto archive = tmp.path() / "alpha.prior-manifests";
  auto entries = tree_of(archive);
  // Two entries: the folder made for this archive run and the manifest inside it. The folder's
  // path is a prefix of the file's, so it sorts first.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].starts_with(".kavro-prior-manifest-"));
  // The folder name ends in a six-character suffix that varies, so only its length can be checked.
  EXPECT_EQ(entries[0].size(), std::string_view(".kavro-prior-manifest-").size() + 6);
  EXPECT_EQ(read_file(archive / entries[1]), "{" + configure + "}");
  // The notice gives the archive folder, `entries[0]`, and not the file within it.
  EXPECT_EQ(said, "prior module manifest preserved at " + (archive / entries[0]).string() + " (source " +
                      (root / "module.config.json").string() + ")\n");
  // After the run, the lock file is the only thing left in the root's `.kavro` folder.
  EXPECT_EQ(test::tree_of(root / ".kavro"), (std::vector<std::string>{"manifest.lock"}));

  // A root manifest naming another module is not a duplicate: it stays and
  // meets the other in the move.
  write_file(root / "module.config.json", R"({"configure":{"module":"beta","incarnation":"x"}})");
  EXPECT_EQ(settle_error(root),
            "system/module.config.json and module.config.json both exist and differ; neither was changed");
  // Still the two entries from the first run: the `beta` manifest was not archived.
  EXPECT_EQ(tree_of(archive).size(), 2u);
}

TEST(SettleModuleRootLayout, ArchiveInTheWayIsRefused) {
  test::TempDir tmp;
  const auto root = tmp.path() / "alpha";
  const std::string config = R"({"configure":{"module":"alpha","incarnation":"i"}})";
  write_file(root / "module.config.json", config);
  write_file(root / "system/module.config.json", config);
  // A regular file occupies the name the archive folder needs. The manifest can't be preserved, so
  // it must not be removed either.
  write_file(tmp.path() / "alpha.prior-manifests", "not a folder");
  EXPECT_EQ(settle_error(root), "prior manifest archive is not a plain directory; manifest unchanged");
  EXPECT_EQ(read_file(root / "module.config.json"), config);
}

TEST(SettleModuleRootLayout, ChildrenBelowThirtyTwoLevelsAreNotVisited) {
  test::TempDir tmp;
  const auto root = tmp.path() / "m";
  stdfs::path level = root;
  // Builds `m/system/modules/c1/system/modules/c2` and so on down to `c33`, already in the new
  // layout, so each child is reached by visiting and none by moving.
  for (int depth = 1; depth <= 33; ++depth) level = level / "system/modules" / ("c" + std::to_string(depth));
  stdfs::create_directories(level);
  // Serves as a marker: a visit to this level would move the file to `system/LICENSE`.
  write_file(level / "LICENSE", "deep");
  // Reaching the bound is not an error. The check that follows climbs three path parts from `c33`,
  // past `modules` and `system`, and so arrives at `c32`.
  EXPECT_EQ(settle_error(root), "");
  // Depth 32 received its packs index; depth 33 was never visited.
  EXPECT_TRUE(stdfs::is_regular_file(level.parent_path().parent_path().parent_path() / "system/packs/README.md"));
  EXPECT_TRUE(stdfs::is_regular_file(level / "LICENSE"));
  EXPECT_FALSE(stdfs::exists(level / "system"));
}

}  // namespace
}  // namespace kavro::module_root
