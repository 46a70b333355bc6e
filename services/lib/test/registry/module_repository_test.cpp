// Module repository directories on disk, located through the seeded registry:
// the choice between "modules/<key>" and "system/modules/<key>" at every
// level, the module root's checks, and a creation that never leaves the root
// through a link.

#include "registry/module_repository.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "run_awaitable.hpp"
#include "seeded_registry.hpp"
#include "temp_dir.hpp"

namespace kavro::registry {
namespace {

namespace stdfs = std::filesystem;
using test::run;

// Folds both outcomes into one string so a case needs a single comparison. A failure carries the
// prefix "error: ", and no canonical path can begin that way.
std::string path_outcome(const stdfs::path& module_root, std::string_view module) {
  auto p = run(module_repository_path(test::seeded_registry().client, module_root, ModuleId(std::string(module))));
  return p ? p->string() : "error: " + p.error().text();
}

// Uses lstat, so a link is judged as itself and not by its target. The mask drops the file type
// bits, which lets a directory compare equal to 0700. A failed call gives 0, a mode no check here
// expects.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ModuleRepositoryPath, FollowsTheChainChoosingAtEveryLevel) {
  test::TempDir dir;
  // The expected strings are built on the canonical path because the function answers with one. A
  // temporary directory that is itself reached through a link would otherwise never match.
  const auto root = stdfs::canonical(dir.path());
  EXPECT_EQ(path_outcome(root, "root"), root.string());
  // The id a2 does not show in the path. Its row has parent alpha-1 and key docs, so the walk from
  // the root gives alpha-1, then docs. Neither directory exists yet, and both levels fall back to
  // "system/modules".
  EXPECT_EQ(path_outcome(root, "a2"), (root / "system/modules/alpha-1/system/modules/docs").string());
  EXPECT_EQ(path_outcome(root, "9lives"), (root / "system/modules/nine").string());

  // A real "modules/<key>" wins at its level only.
  stdfs::create_directories(root / "modules/alpha-1");
  // Only the alpha-1 level has a real directory so far. Below it there is no "modules/docs", so
  // the second level still falls back.
  EXPECT_EQ(path_outcome(root, "a2"), (root / "modules/alpha-1/system/modules/docs").string());
  stdfs::create_directories(root / "modules/alpha-1/modules/docs");
  EXPECT_EQ(path_outcome(root, "a2"), (root / "modules/alpha-1/modules/docs").string());

  // A link or a file under "modules" is not taken, even a link to a directory.
  stdfs::create_directories(dir.path() / "elsewhere");
  stdfs::create_directory_symlink(dir.path() / "elsewhere", root / "modules/nine");
  EXPECT_EQ(path_outcome(root, "9lives"), (root / "system/modules/nine").string());
  std::ofstream(root / "modules/notes-file") << "x";
  EXPECT_EQ(path_outcome(root, "b2"), (root / "modules/alpha-1/system/modules/notes").string());

  // Nor a "modules" that is itself a link, whatever it leads to.
  test::TempDir linked;
  const auto lroot = stdfs::canonical(linked.path());
  // The link's target gets a real "nine" directory, so "modules/nine" under lroot does lead to a
  // directory. Only a check of "modules" itself, and not just of the last segment, gives the
  // expected fallback.
  stdfs::create_directories(dir.path() / "elsewhere/nine");
  stdfs::create_directory_symlink(dir.path() / "elsewhere", lroot / "modules");
  EXPECT_EQ(path_outcome(lroot, "9lives"), (lroot / "system/modules/nine").string());

  // A module root reached through a link resolves to its canonical path.
  test::TempDir other;
  const auto link = other.path() / "root-link";
  stdfs::create_directory_symlink(root, link);
  EXPECT_EQ(path_outcome(link, "a2"), (root / "modules/alpha-1/modules/docs").string());

  // No row has the key "fresh": the parent's chain comes from the registry, and the child's key is
  // then placed by the same choice on disk. "modules/alpha-1" is real but holds no
  // "modules/fresh", hence the mixed path.
  auto child = run(child_repository_path(test::seeded_registry().client, root, ModuleId("alpha-1"), "fresh"));
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(*child, root / "modules/alpha-1/system/modules/fresh");
  // The key is checked as a module address before it becomes part of a path, so ".." cannot climb
  // out of the parent.
  auto bad = run(child_repository_path(test::seeded_registry().client, root, ModuleId("alpha-1"), "../up"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "database: invalid module address `../up`");
}

TEST(ModuleRepositoryPath, RegistryAndRootFailures) {
  test::TempDir dir;
  // The error names the disabled ancestor, not the module asked for: under-off is refused because
  // its parent is off.
  EXPECT_EQ(path_outcome(dir.path(), "under-off"), "error: database: disabled module `off`");
  EXPECT_EQ(path_outcome(dir.path(), "ghost"), "error: database: unknown module `ghost`");
  // The row of kid still refers to the first old-parent, which the seed deleted and created again.
  // The id exists, but its current incarnation differs from the one kid holds, and that breaks the
  // chain.
  EXPECT_EQ(path_outcome(dir.path(), "kid"), "error: database: module lifetime `old-parent@" +
                                                 test::seeded_registry().old_parent_incarnation + "` is not current");
  // The registry can answer for a2, as the test above shows, so the absent root directory alone
  // causes this failure.
  auto missing = run(module_repository_path(test::seeded_registry().client, dir.path() / "gone", ModuleId("a2")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(error::LibError::Kind::kIo)) << missing.error().debug();
}

// Reads the rows once, so that the creation tests can call create_child_repository without
// awaiting anything. It throws on failure because the fatal gtest assertions work only in
// functions that return void.
RegistrySnapshot seeded_snapshot() {
  auto s = run(read_registry_rows(ModuleId("root"), test::seeded_registry().client));
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

TEST(CreateChildRepository, CreatesAPrivateDirectoryUnderTheParent) {
  const auto s = seeded_snapshot();
  test::TempDir dir;
  const auto root = stdfs::canonical(dir.path());
  const auto alpha = s.modules.at(ModuleId("alpha-1")).module;

  // Nothing exists under the root yet, so this call also has to make the levels above the child,
  // from "system" down.
  auto made = create_child_repository(root, s, alpha, "fresh");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, root / "system/modules/alpha-1/system/modules/fresh");
  EXPECT_TRUE(stdfs::is_directory(*made));
  EXPECT_EQ(mode_of(*made), 0700u);

  // Again on the existing directory: success, and a wider mode is narrowed.
  ::chmod(made->c_str(), 0755);
  auto again = create_child_repository(root, s, alpha, "fresh");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(mode_of(*made), 0700u);

  // Under the root itself, preferring a real modules/<key>.
  stdfs::create_directories(root / "modules/second");
  // With the root as parent there is no chain to walk, and the child sits directly below the
  // module root.
  auto second = create_child_repository(root, s, s.modules.at(ModuleId("root")).module, "second");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, root / "modules/second");
}

TEST(CreateChildRepository, RefusesBadRootsChainsAndKeys) {
  const auto s = seeded_snapshot();
  test::TempDir dir;
  const auto root = stdfs::canonical(dir.path());
  const auto alpha = s.modules.at(ModuleId("alpha-1")).module;
  std::ofstream(root / "plain-file") << "x";
  struct Case {
    std::string name;
    stdfs::path module_root;
    ModuleRef parent;
    std::string key;
    std::string want;
  };
  // Each case spoils one argument of an otherwise good call, so the message belongs to that one
  // check. In the missing root case the system's own text for ENOENT, number 2, is part of the
  // expected message.
  const Case cases[] = {
      {"relative root", "relative/root", alpha, "k", "database: submodule repo root must be absolute"},
      {"empty root", "", alpha, "k", "database: submodule repo root must be absolute"},
      {"missing root", root / "gone", alpha, "k",
       "database: submodule repo root `" + (root / "gone").string() +
           "` is not a present local directory: No such file or directory (os error 2)"},
      {"file root", root / "plain-file", alpha, "k", "database: submodule repo root must be a directory"},
      {"disabled parent", root, s.modules.at(ModuleId("under-off")).module, "k", "database: disabled module `off`"},
      {"bad key", root, alpha, "../k", "database: invalid module address `../k`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = create_child_repository(c.module_root, s, c.parent, c.key);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.want);
  }
  // A chain for alpha-1 would begin with "system" here. Its absence shows that the disabled parent
  // and the bad key are refused before the first directory is made, with no half-built chain left
  // behind.
  EXPECT_FALSE(stdfs::exists(root / "system"));
}

TEST(CreateChildRepository, NeverLeavesTheRootThroughALink) {
  const auto s = seeded_snapshot();
  test::TempDir dir;
  test::TempDir outside;
  const auto root = stdfs::canonical(dir.path());
  ::chmod(outside.path().c_str(), 0755);
  // 0755 differs from the 0700 that creation sets, so a mode change made through a link would show
  // in the last check of this test.
  const auto outside_mode = mode_of(outside.path());
  // Here the link is the first level of the chain. Following it would create "modules/escape" in
  // the outside directory, which is why that directory must still be empty afterwards.
  stdfs::create_directory_symlink(outside.path(), root / "system");
  auto made = create_child_repository(root, s, s.modules.at(ModuleId("root")).module, "escape");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(error::LibError::Kind::kIo)) << made.error().debug();
  EXPECT_TRUE(stdfs::is_empty(outside.path()));

  // A link at the child's own name is not opened either.
  stdfs::remove(root / "system");
  stdfs::create_directories(root / "system/modules");
  stdfs::create_directory_symlink(outside.path(), root / "system/modules/escape");
  made = create_child_repository(root, s, s.modules.at(ModuleId("root")).module, "escape");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(error::LibError::Kind::kIo)) << made.error().debug();
  EXPECT_TRUE(stdfs::is_empty(outside.path()));
  EXPECT_EQ(mode_of(outside.path()), outside_mode);  // fchmod never reached it
}

}  // namespace
}  // namespace kavro::registry
