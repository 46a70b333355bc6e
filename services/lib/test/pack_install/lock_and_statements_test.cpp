// The pack lock's pin rules and `.gitignore` block, and the removal
// statements of a pack's schema objects, on small module trees.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "pack/install_record.hpp"
#include "pack/lock_file.hpp"
#include "pack/pack_lock_upkeep.hpp"
#include "pack/pack_removal.hpp"
#include "pack/pack_removal_statements.hpp"
#include "temp_dir.hpp"

namespace kavro::pack::lock_upkeep_test {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::write_file;

// Forty hex digits in mixed case (16 + 16 + 8), so a test can tell whether a commit was lowered or
// merely accepted.
const std::string kCommit = "0123456789abcdef0123456789ABCDEF01234567";
constexpr const char* kRepo = "https://packs.example.test/crm.git";

TEST(PackPin, CommitsAreFortyHexCharactersKeptInLowerCase) {
  auto lower = check_pin_commit(kCommit);
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, "0123456789abcdef0123456789abcdef01234567");
  // The four refusals are 39 characters, 41 characters, a non-hex letter at the right length, and
  // a two-byte UTF-8 letter in place of two digits. The last is still 40 bytes long, so a length
  // check alone would let it through.
  for (const std::string& bad :
       {kCommit.substr(1), kCommit + "0", "g" + kCommit.substr(1), "\xc3\xa9" + kCommit.substr(2)}) {
    auto refused = check_pin_commit(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "a pack commit must be a 40-character sha");
  }
}

TEST(PackPin, ReadingALockValidatesEveryPin) {
  struct Case {
    PackPin pin;
    std::string want;
  };
  // The pin fields are name, repository, commit and prefix. The first two cases fail by name, the
  // third by its uppercase prefix with the same error, and the last because a ref name is no
  // commit.
  const Case cases[] = {
      {{"..", kRepo, kCommit, "crm"}, std::string(kPinNameInvalid)},
      {{"a\nb", kRepo, kCommit, "crm"}, std::string(kPinNameInvalid)},
      {{"crm", kRepo, kCommit, "Crm"}, std::string(kPinNameInvalid)},
      {{"crm", kRepo, "HEAD", "crm"}, "a pack commit must be a 40-character sha"},
  };
  for (const auto& c : cases) {
    test::TempDir module;
    // Rendering does not check the pins, which is what lets a bad one reach the file. The refusal
    // therefore has to come from the reader.
    write_file(module.path() / "system/pack-lock.json", render_lock_file(LockFile{{c.pin}}));
    auto read = read_pack_lock(module.path());
    ASSERT_FALSE(read) << c.pin.name;
    EXPECT_EQ(read.error(), c.want);
  }
  test::TempDir module;
  // The star unwraps the result, leaving an optional: a module without a lock file is a success
  // that holds no lock, not an error.
  EXPECT_FALSE(*read_pack_lock(module.path()));
  // This is valid JSON, but the entry has only a name. A pin with missing fields makes the whole
  // lock unreadable instead of giving one of the pin errors above.
  write_file(module.path() / "system/pack-lock.json", "{\"packs\":[{\"name\":\"crm\"}]}");
  EXPECT_EQ(read_pack_lock(module.path()).error(), kPackLockUnreadable);
}

TEST(PackLockBlock, KeepsUserLinesAndIsRefusedWhenIncomplete) {
  test::TempDir module;
  const auto gitignore = module.path() / ".gitignore";
  // The first pin has a prefix that differs from its name, so the block shows which is used where:
  // schema folders go by prefix (zz), pack folders by name (zeta). The pins are also out of order,
  // while the expected lines are sorted.
  const std::vector<PackPin> pins = {{"zeta", kRepo, kCommit, "zz"}, {"crm", kRepo, kCommit, "crm"}};
  // The user's last line has no newline. The writer has to end it and add a blank line first, or
  // the block's opening marker would be glued to "dist".
  write_file(gitignore, "dist");
  ASSERT_TRUE(write_pack_lock(module.path(), pins));
  const std::string block =
      "# pack-lock: installed packs are restored from pack-lock.json\n"
      "/system/database/schema/900_extension/crm/\n"
      "/system/database/schema/900_extension/zz/\n"
      "/system/packs/crm/\n"
      "/system/packs/zeta/\n"
      "# pack-lock end\n";
  EXPECT_EQ(read_file(gitignore), "dist\n\n" + block);
  // With user lines on both sides, a rewrite for one pin must replace the block where it stands
  // and leave "before" and "after" as they are.
  write_file(gitignore, "before\n" + block + "after\n");
  ASSERT_TRUE(write_pack_lock(module.path(), {pins[1]}));
  EXPECT_EQ(read_file(gitignore),
            "before\n# pack-lock: installed packs are restored from pack-lock.json\n"
            "/system/database/schema/900_extension/crm/\n/system/packs/crm/\n# pack-lock end\nafter\n");

  // Without a start marker followed by its end marker, the extent of the block is unknown. The
  // write is refused and the file keeps its bytes, since a guess could delete user lines.
  for (const std::string& broken : std::vector<std::string>{
           "# pack-lock end\n# pack-lock: installed packs are restored from pack-lock.json\n", "# pack-lock end\n"}) {
    write_file(gitignore, broken);
    auto refused = write_pack_lock(module.path(), pins);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kGitignoreBlockIncomplete);
    EXPECT_EQ(read_file(gitignore), broken);
  }
  // Taken out again: the file goes when the block was all it held.
  write_file(gitignore, render_gitignore_pack_block(pins));
  ASSERT_TRUE(update_gitignore_pack_block(module.path(), {}, false));
  EXPECT_FALSE(stdfs::exists(gitignore));
}

TEST(PackLockFiles, AreNeverWrittenThroughALink) {
  test::TempDir module;
  test::TempDir elsewhere;
  const auto outside = elsewhere.path() / "target.json";
  write_file(outside, "outside\n");
  stdfs::create_directories(module.path() / "system");
  stdfs::create_symlink(outside, module.path() / ".gitignore");
  // A link at the file's own path is replaced by a regular file; the link's target keeps its
  // content.
  ASSERT_TRUE(write_pack_lock(module.path(), {{"crm", kRepo, kCommit, "crm"}}));
  EXPECT_EQ(read_file(outside), "outside\n");
  EXPECT_FALSE(stdfs::is_symlink(module.path() / ".gitignore"));

  // The write above created files under system, so the folder has to go before a link can take its
  // path. A linked folder is refused outright, unlike the linked file, even with no pins to write.
  stdfs::remove_all(module.path() / "system");
  stdfs::create_directory_symlink(elsewhere.path(), module.path() / "system");
  auto refused = write_pack_lock(module.path(), {});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(stdfs::exists(elsewhere.path() / "pack-lock.json"));
}

TEST(PackRemovalStatements, KindOrderAndRefusals) {
  // The table comes first here but must be removed last, after the index and field statements that
  // name it.
  const std::vector<SchemaObject> objects = {
      {"table", "crm__deal", std::nullopt},     {"field", "crm__status", "crm__deal"},
      {"index", "crm__by_status", "crm__deal"}, {"function", "fn::crm__score", std::nullopt},
      {"param", "$crm__limit", std::nullopt},   {"api", "/crm/deals", std::nullopt},
  };
  auto statements = pack_schema_removal_statements("crm", objects);
  ASSERT_TRUE(statements) << statements.error();
  // A field takes two statements: REMOVE FIELD drops the definition, and UPDATE ... UNSET clears
  // the values still stored in rows. The WHERE clause skips rows without a value. An API path
  // carries no crm__ prefix and is matched by its first segment, /crm/.
  EXPECT_EQ(*statements, (std::vector<std::string>{
                             "REMOVE INDEX IF EXISTS crm__by_status ON crm__deal;",
                             "REMOVE FIELD IF EXISTS crm__status ON crm__deal;",
                             "UPDATE crm__deal UNSET crm__status WHERE crm__status != NONE RETURN NONE;",
                             "REMOVE FUNCTION IF EXISTS fn::crm__score;",
                             "REMOVE PARAM IF EXISTS $crm__limit;",
                             "REMOVE API IF EXISTS \"/crm/deals\";",
                             "REMOVE TABLE IF EXISTS crm__deal;",
                         }));

  struct Case {
    SchemaObject object;
    std::string_view want;
  };
  // A right prefix is not enough: crm__Deal fails for its uppercase letter, the param for its
  // missing $, the next to last field for having no table, and access is refused as a kind
  // although crm__login fits.
  const Case refusals[] = {
      {{"table", "other__x", std::nullopt}, kRemovalOutsidePrefix},
      {{"table", "crm__Deal", std::nullopt}, kRemovalOutsidePrefix},
      {{"param", "crm__limit", std::nullopt}, kRemovalOutsidePrefix},
      {{"api", "/other/deals\"; REMOVE TABLE user; --", std::nullopt}, kRemovalOutsidePrefix},
      {{"field", "crm__status", "Deal"}, "a pack removal only emits lowercase schema names"},
      {{"field", "crm__status", std::nullopt}, kRemovalNeedsScope},
      {{"access", "crm__login", std::nullopt}, kRemovalOfAccess},
  };
  for (const auto& c : refusals) {
    // A valid table goes in front of each bad object, so this also shows that one bad object
    // refuses the whole list instead of being skipped.
    auto refused = pack_schema_removal_statements("crm", {objects[0], c.object});
    ASSERT_FALSE(refused) << c.object.name;
    EXPECT_EQ(refused.error(), c.want) << c.object.name;
  }
  EXPECT_TRUE(pack_schema_removal_statements("crm", {})->empty());
}

TEST(PackLockRebuild, PinsTheInstalledPacksWithARepository) {
  test::TempDir module;
  const auto& root = module.path();
  // With no install records the rebuild succeeds and creates no empty lock file.
  auto none = rebuild_pack_lock(root);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(stdfs::exists(root / "system/pack-lock.json"));
  // The records are written with zeta before crm, yet the pins come back sorted by name. The pack
  // "local" has neither repository nor commit, so nothing could restore it and it is reported in
  // not_pinned.
  for (const auto* name : {"zeta", "crm", "local"}) {
    InstallRecord record;
    record.id = record.name = record.declared_prefix = record.bound_prefix = name;
    record.version = "1.0.0";
    if (std::string_view(name) != "local") {
      record.repository = kRepo;
      record.commit = kCommit;
    }
    ASSERT_TRUE(write_install_record(root, record));
  }
  auto rebuilt = migrate_packs_to_lock(root);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  // The records hold the mixed-case commit; the pins must hold its lowered form.
  const std::string lower = *check_pin_commit(kCommit);
  EXPECT_EQ(rebuilt->pins, (std::vector<PackPin>{{"crm", kRepo, lower, "crm"}, {"zeta", kRepo, lower, "zeta"}}));
  EXPECT_EQ(rebuilt->not_pinned, std::vector<std::string>{"local"});
  auto lock = read_pack_lock(root);
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ((*lock)->packs, rebuilt->pins);
}

TEST(PackRemovalPlan, DependentsAndUnprovenPrefixes) {
  test::TempDir module;
  const auto& root = module.path();
  write_file(root / "system/database/schema/010_kernel/tables.surql", "DEFINE TABLE user SCHEMAFULL COMMENT 'u';\n");
  for (const auto* name : {"base", "left", "right"}) {
    InstallRecord record;
    record.id = record.name = record.declared_prefix = record.bound_prefix = name;
    record.version = "1.0.0";
    if (std::string_view(name) != "base") record.depends = {Depend{"base", "*"}};
    ASSERT_TRUE(write_install_record(root, record));
  }
  // Even a detach, which keeps the files, is refused while other installed packs list this one in
  // their depends.
  auto refused = plan_pack_removal(root, "base", PackRemovalMode::kDetach);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "pack base cannot be removed; packs left, right depend on it");

  // Known only through a unit row, and passing the checks at no prefix.
  write_file(root / "system/packs/shop/pack.json",
             R"({"id":"shop","name":"shop","version":"1.0.0","prefix":"shop","kavro":"*"})");
  // The manifest claims the prefix shop, but the schema defines other__x, so the claim does not
  // hold for what the pack contains.
  write_file(root / "system/packs/shop/database/schema/a.surql", "DEFINE TABLE other__x SCHEMAFULL COMMENT 'x';\n");
  write_file(root / ".kavro/unit-install/u1.json", R"({"path":"system/packs/shop"})");
  auto dry = plan_pack_removal(root, "shop", PackRemovalMode::kDryRun);
  ASSERT_TRUE(dry) << dry.error();
  // A dry run reports the mode that could be carried out: it falls back to detach, says why in the
  // note and lists no statements.
  EXPECT_EQ(dry->mode, PackRemovalMode::kDetach);
  EXPECT_EQ(dry->note, "This dry run came back as detach because a pack folder has no prefix this purge can prove.");
  EXPECT_TRUE(dry->statements.empty());
  // Asking for the purge itself gives an error, not a silent detach, and the pack's files stay.
  auto purge = detach_or_purge_pack(root, "shop", PackRemovalMode::kPurge);
  ASSERT_FALSE(purge);
  EXPECT_EQ(purge.error(), kPurgeUnproven);
  EXPECT_TRUE(stdfs::exists(root / "system/packs/shop/pack.json"));
}

}  // namespace
}  // namespace kavro::pack::lock_upkeep_test
