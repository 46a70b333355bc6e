/*
 * Exercises how a module's identity, a module and incarnation pair, is recorded, moved and checked
 * on disk. The identity may stand in the configuration file or in a separate lifetime file, and
 * the two must never disagree. Writing and reconciling both move it into the configuration and
 * then drop the lifetime file, while checking only compares. A manifest lock serialises the
 * changes: the write is called without one, whereas reconciling is handed a lock the caller
 * already holds. The later tests cover the lock itself and two racing writers.
 */
#include "module_files/module_identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "module/lifetime_file.hpp"
#include "module/manifest_lock.hpp"
#include "module_files_fixture.hpp"
#include "pack/packs_readme.hpp"

namespace kavro::module {
namespace {

using testing::age;
using testing::ModuleRootTest;
using testing::read_file;
using testing::stamp_of;
using testing::write_file;

constexpr std::string_view kWrittenIdentity =
    "{\n  \"configure\": {\n    \"incarnation\": \"i1\",\n    \"module\": "
    "\"m1\"\n  }\n}\n";
constexpr std::string_view kDisagrees =
    "module identity disagrees between module.config.json and .kavro-lifetime; "
    "neither file was changed";

// Adds the two places an identity can stand to the scratch root. SetUp creates only the root
// folder, so each test starts with neither file.
class ModuleIdentity : public ModuleRootTest {
 protected:
  [[nodiscard]] std::filesystem::path config() const { return root() / "system/module.config.json"; }
  [[nodiscard]] std::filesystem::path lifetime() const { return root() / ".kavro-lifetime"; }
  // The extra note member shows that unknown members are tolerated here, unlike in the
  // configuration. The texts are pasted in without escaping, so they must not contain quotes or
  // backslashes.
  void write_lifetime(std::string_view module, std::string_view incarnation) const {
    write_file(lifetime(), std::string(R"({"module":")") + std::string(module) + R"(","incarnation":")" +
                               std::string(incarnation) + R"(","note":1})");
  }
};

TEST_F(ModuleIdentity, WriteRecordsTheIdentityAndThePacksIndexAndRepeatsAsANoOp) {
  ASSERT_TRUE(module_files::write_module_identity(root(), "m1", "i1").has_value());
  EXPECT_EQ(read_file(config()), kWrittenIdentity);
  EXPECT_EQ(read_file(root() / "system/packs/README.md"), pack::packs_readme_text());
  // The lock file stays after the write returns. Its presence alone therefore does not mean that
  // the lock is held.
  EXPECT_TRUE(std::filesystem::is_regular_file(root() / ".kavro/manifest.lock"));

  age(config());
  // Equal stamps after the repeat mean that the file was neither rewritten in place nor replaced
  // by a new one, which would change the inode.
  const auto before = stamp_of(config());
  ASSERT_TRUE(module_files::write_module_identity(root(), "m1", "i1").has_value());
  EXPECT_EQ(stamp_of(config()), before);
}

TEST_F(ModuleIdentity, WriteRefusesAnEmptyIdentityBeforeTouchingTheDisk) {
  for (auto [module, incarnation] : {std::pair{"", "i1"}, std::pair{"m1", ""}}) {
    auto written = module_files::write_module_identity(root(), module, incarnation);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), "module identity needs a module and an incarnation");
  }
  // Even the .kavro folder is absent, so the arguments are checked before the lock is taken, as
  // locking would create it.
  EXPECT_TRUE(std::filesystem::is_empty(root()));
}

TEST_F(ModuleIdentity, ARecordedIdentityIsNeverReplaced) {
  ASSERT_TRUE(module_files::write_module_identity(root(), "m1", "i1").has_value());
  // Each pair differs from the record in one half only. That is enough for a refusal, so a new
  // incarnation of the same module cannot be written over the old one.
  for (auto [module, incarnation] : {std::pair{"m2", "i1"}, std::pair{"m1", "i2"}}) {
    auto written = module_files::write_module_identity(root(), module, incarnation);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), kDisagrees);
  }
  EXPECT_EQ(read_file(config()), kWrittenIdentity);
}

TEST_F(ModuleIdentity, WriteMovesAnAgreeingLifetimeFileAndRefusesAnotherOne) {
  // The lifetime file alone blocks the write although no configuration exists yet. Both files must
  // be left as they were, so the comparison has to come before the first change.
  write_lifetime("m1", "i2");
  auto refused = module_files::write_module_identity(root(), "m1", "i1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kDisagrees);
  EXPECT_FALSE(std::filesystem::exists(config()));
  EXPECT_TRUE(std::filesystem::exists(lifetime()));

  write_lifetime("m1", "i1");
  ASSERT_TRUE(module_files::write_module_identity(root(), "m1", "i1").has_value());
  EXPECT_EQ(read_file(config()), kWrittenIdentity);
  // Once the configuration holds the identity, the old file goes, which leaves one place to read
  // it from.
  EXPECT_FALSE(std::filesystem::exists(lifetime()));
}

TEST_F(ModuleIdentity, WriteRefusesAnInvalidConfiguration) {
  // The module is a number, so the shape is wrong. The write must not repair or replace such a
  // file, since it may belong to something else.
  write_file(config(), R"({"configure":{"module":1}})");
  auto written = module_files::write_module_identity(root(), "m1", "i1");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ModuleConfigError::Kind::kInvalidConfig);
  EXPECT_EQ(read_file(config()), R"({"configure":{"module":1}})");
}

TEST_F(ModuleIdentity, PacksIndexInTheWayIsRefusedAfterTheIdentityIsWritten) {
  // A folder stands where the index file belongs, so that step cannot succeed.
  std::filesystem::create_directories(root() / "system/packs/README.md");
  auto written = module_files::write_module_identity(root(), "m1", "i1");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ModuleConfigError::Kind::kRefused);
  EXPECT_EQ(written.error().text(),
            (root() / "system/packs/README.md").string() + " must be a plain file; left unchanged");
  // A failed call can still have recorded the identity, because the index is written after it.
  // Callers must not take an error to mean that nothing changed.
  EXPECT_EQ(read_file(config()), kWrittenIdentity);
}

TEST_F(ModuleIdentity, ReconcileMovesAnOldLifetimeFileIntoTheConfiguration) {
  write_lifetime("m1", "i1");
  // The configuration has settings but no identity, so the move must merge into it and keep the
  // git member.
  write_file(config(), R"({"configure":{"git":{"branch":"main"}}})");
  auto lock = lock_module_manifest(root());
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  // The held lock is passed in, so the caller must take it first. It is released when the local
  // variable goes out of scope, after the checks below.
  ASSERT_TRUE(module_files::reconcile_lifetime_identity(root(), *lock).has_value());
  EXPECT_EQ(read_file(config()),
            "{\n  \"configure\": {\n    \"git\": {\n      \"branch\": "
            "\"main\"\n    },\n"
            "    \"incarnation\": \"i1\",\n    \"module\": \"m1\"\n  }\n}\n");
  EXPECT_FALSE(std::filesystem::exists(lifetime()));
}

TEST_F(ModuleIdentity, ReconcileRemovesAnAgreeingLifetimeFileAndKeepsTheConfiguration) {
  write_file(config(), R"({"configure":{"module":"m1","incarnation":"i1"}})");
  write_lifetime("m1", "i1");
  auto lock = lock_module_manifest(root());
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(module_files::reconcile_lifetime_identity(root(), *lock).has_value());
  EXPECT_FALSE(std::filesystem::exists(lifetime()));
  // The compact layout is still there: when the configuration already has the identity,
  // reconciling deletes the lifetime file without reformatting the other.
  EXPECT_EQ(read_file(config()), R"({"configure":{"module":"m1","incarnation":"i1"}})");
}

TEST_F(ModuleIdentity, ReconcileRefusesTwoIdentitiesAndChangesNothing) {
  write_file(config(), R"({"configure":{"module":"m1","incarnation":"i1"}})");
  // Only the module differs. Neither file can be shown to be the right one, so both must survive.
  write_lifetime("m2", "i1");
  auto lock = lock_module_manifest(root());
  ASSERT_TRUE(lock.has_value());
  auto reconciled = module_files::reconcile_lifetime_identity(root(), *lock);
  ASSERT_FALSE(reconciled.has_value());
  EXPECT_EQ(reconciled.error().text(), kDisagrees);
  EXPECT_TRUE(std::filesystem::exists(lifetime()));
  EXPECT_EQ(read_file(config()), R"({"configure":{"module":"m1","incarnation":"i1"}})");
}

TEST_F(ModuleIdentity, ReconcileWithoutALifetimeFileChangesNothing) {
  auto lock = lock_module_manifest(root());
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(module_files::reconcile_lifetime_identity(root(), *lock).has_value());
  // With nothing to move, no empty configuration is created.
  EXPECT_FALSE(std::filesystem::exists(config()));
}

TEST_F(ModuleIdentity, LifetimeFileThatNamesNothingIsRefused) {
  struct Case {
    std::string_view name, bytes, want;
  };
  // A repeated member is reported as invalid JSON, so it is never settled by picking one of the
  // two values. Valid JSON without two non-empty texts gets its own message.
  const Case cases[] = {
      {"not JSON", "m1@i1", ".kavro-lifetime is not valid JSON"},
      {"repeated member", R"({"module":"a","module":"b","incarnation":"i"})", ".kavro-lifetime is not valid JSON"},
      {"empty module", R"({"module":"","incarnation":"i"})", ".kavro-lifetime does not name a module and incarnation"},
      {"no incarnation", R"({"module":"m"})", ".kavro-lifetime does not name a module and incarnation"},
      {"an array", R"(["m","i"])", ".kavro-lifetime does not name a module and incarnation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(lifetime(), std::string(c.bytes));
    auto read = read_lifetime_identity(root());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), c.want);
    // The write reports the same text as the direct read and creates no configuration, so an
    // unreadable lifetime file stops it before it records anything.
    auto written = module_files::write_module_identity(root(), "m1", "i1");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), c.want);
    EXPECT_FALSE(std::filesystem::exists(config()));
  }
}

TEST_F(ModuleIdentity, CheckComparesTheRecordedIdentity) {
  using K = module_files::IdentityCheck::Kind;
  struct Case {
    std::string_view name;
    std::string_view config;    // empty: no file
    std::string_view lifetime;  // empty: no file
    K want;
    std::string_view code;
  };
  // The code is filled only for kUnusable, and tells the reasons apart. In the case of two
  // identities the configuration does match m1/i1, yet the lifetime file's i0 makes the result a
  // conflict, so a match in one file is not enough. Half an identity counts as none, not as a
  // difference.
  const Case cases[] = {
      {"neither file", "", "", K::kNoIdentity, ""},
      {"configuration matches", R"({"configure":{"module":"m1","incarnation":"i1"}})", "", K::kMatches, ""},
      {"lifetime file matches", "", R"({"module":"m1","incarnation":"i1"})", K::kMatches, ""},
      {"other incarnation", R"({"configure":{"module":"m1","incarnation":"i2"}})", "", K::kDiffers, ""},
      {"configuration without identity", R"({"configure":{"module":"m1"}})", "", K::kNoIdentity, ""},
      {"invalid configuration", R"({"x":1})", "", K::kUnusable, "unrelated_manifest"},
      {"two identities", R"({"configure":{"module":"m1","incarnation":"i1"}})", R"({"module":"m1","incarnation":"i0"})",
       K::kUnusable, "identity_conflict"},
      {"unreadable lifetime file", "", "{", K::kUnusable, "manifest_unreadable"},
      {"configuration not UTF-8", "{\"configure\":{\"module\":\"m\xff\"}}", "", K::kUnusable, "manifest_unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from the previous case would change the result, and an empty text means that no file
    // is written, so the root is rebuilt each time.
    std::filesystem::remove_all(root());
    std::filesystem::create_directory(root());
    if (!c.config.empty()) write_file(config(), std::string(c.config));
    if (!c.lifetime.empty()) write_file(lifetime(), std::string(c.lifetime));
    auto check = module_files::check_module_identity(root(), "m1", "i1");
    EXPECT_EQ(check.kind, c.want);
    EXPECT_EQ(check.code, c.code);
  }
}

TEST_F(ModuleIdentity, CheckReportsCopiesThatDifferAsUnreadable) {
  write_file(root() / "module.config.json", "{}");
  // Each copy is valid on its own and neither names an identity. The code is therefore the one for
  // an unreadable manifest, not for an identity conflict.
  write_file(config(), R"({"configure":{}})");
  auto check = module_files::check_module_identity(root(), "m1", "i1");
  EXPECT_EQ(check.kind, module_files::IdentityCheck::Kind::kUnusable);
  EXPECT_EQ(check.code, "manifest_unreadable");
}

TEST_F(ModuleIdentity, ManifestLockIsExclusiveUntilReleased) {
  // A flock belongs to the open file description, so a second open in the same process competes
  // with the held lock as another process would. The open has no O_CREAT, so it also requires that
  // the lock file exists.
  auto try_lock = [&] {
    int fd = ::open((root() / ".kavro/manifest.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    int r = ::flock(fd, LOCK_EX | LOCK_NB);
    // Saved before the close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return r == 0 ? 0 : e;
  };
  {
    auto lock = lock_module_manifest(root());
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(try_lock(), EWOULDBLOCK);
  }
  // The scope above has ended, so the lock object is gone. Its file remains, and it can be locked
  // again.
  EXPECT_EQ(try_lock(), 0);
}

TEST_F(ModuleIdentity, ManifestLockRefusesALinkInItsPlace) {
  const auto outside = scratch() / "elsewhere";
  write_file(outside, "keep");
  std::filesystem::create_directory(root() / ".kavro");
  std::filesystem::create_symlink(outside, root() / ".kavro/manifest.lock");
  auto lock = lock_module_manifest(root());
  ASSERT_FALSE(lock.has_value());
  // ELOOP is the error for a symbolic link that may not be followed. The write below fails for the
  // same reason, and reports it as an I/O failure.
  EXPECT_EQ(lock.error().os_error, ELOOP);
  auto written = module_files::write_module_identity(root(), "m1", "i1");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ModuleConfigError::Kind::kIoFailure);
  EXPECT_EQ(read_file(outside), "keep");
}

TEST_F(ModuleIdentity, ManifestLockCreatesMissingFoldersButNeverClimbsOut) {
  auto deep = lock_module_manifest(scratch() / "a/b/child");
  ASSERT_TRUE(deep.has_value()) << deep.error().text();
  EXPECT_TRUE(std::filesystem::is_regular_file(scratch() / "a/b/child/.kavro/manifest.lock"));

  // The path would resolve inside the scratch folder, but its ".." is refused anyway. That new
  // does not exist afterwards shows that the path is rejected before any folder is made.
  auto climbing = lock_module_manifest(scratch() / "new/../child");
  ASSERT_FALSE(climbing.has_value());
  EXPECT_FALSE(std::filesystem::exists(scratch() / "new"));
}

TEST_F(ModuleIdentity, RacingWritersOfTwoIdentitiesLeaveExactlyOne) {
  // Whatever the interleaving, the lock makes the second writer see the
  // first one's identity; without it both could read "no identity" and win.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Each round needs its own folder, because a recorded identity is never replaced and would
    // decide the next round in advance.
    const auto dir = scratch() / ("race" + std::to_string(round));
    std::filesystem::create_directory(dir);
    bool first = false;
    bool second = false;
    // Each thread writes its own flag, and both flags are read only after the joins, so they need
    // no atomics.
    std::thread a([&] { first = module_files::write_module_identity(dir, "m1", "i1").has_value(); });
    std::thread b([&] { second = module_files::write_module_identity(dir, "m2", "i2").has_value(); });
    a.join();
    b.join();
    // One must succeed and the other fail: two successes would mean a lost identity, two failures
    // that neither got through.
    EXPECT_NE(first, second);
    auto winner = first ? std::pair{"m1", "i1"} : std::pair{"m2", "i2"};
    // The record must be the winner's whole pair, so a mixture such as m1 with i2 would fail here.
    EXPECT_EQ(module_files::check_module_identity(dir, winner.first, winner.second).kind,
              module_files::IdentityCheck::Kind::kMatches);
  }
}

}  // namespace
}  // namespace kavro::module
