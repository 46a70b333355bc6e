// Module creation's file helpers on real trees: the three source paths and
// their settings, and the copy of a staged git state folder, which never
// follows a link and never goes deeper than its bound.

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "module_substrate/create_module_files.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace kavro::module_substrate {
namespace {

namespace stdfs = std::filesystem;
using test::ScopedEnv;

// The complete texts a caller receives. They name the missing thing but not the path that was
// tried.
constexpr std::string_view kServedMissing = "create_module: served source is unavailable";
constexpr std::string_view kRepositoryMissing = "create_module: source repository is unavailable";

TEST(CreateModuleSourcePaths, DefaultsSettingsAndRefusals) {
  test::TempDir tmp;
  const auto root = tmp.path();
  // The two default names under the root. Both must exist for the case without settings to pass.
  test::write_file(root / "served-source.json", "{}");
  stdfs::create_directories(root / "source-repository");
  test::write_file(root / "a-file", "x");
  stdfs::create_directories(root / "elsewhere");
  stdfs::create_directory_symlink(root / "elsewhere", root / "linked-repository");

  struct Case {
    std::string_view name;
    // `std::nullopt` stands for a setting that is absent, which selects the default. An empty
    // string counts as a value, so it is refused and not replaced by the default.
    std::optional<std::string> served, generations, repository;
    std::string want;  // an error text, or "ok"
  };
  // Makes an absolute path below the temporary root, wrapped as a setting that is present.
  const auto s = [&](std::string_view p) { return std::optional<std::string>((root / p).string()); };
  // A link to a directory is accepted as the repository, unlike the source of the recursive copy
  // tested below. When both paths are bad the served source is reported, so it is checked first.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, "ok"},
      {"a link to a directory counts", std::nullopt, std::nullopt, s("linked-repository"), "ok"},
      {"repository is a file", std::nullopt, std::nullopt, s("a-file"), std::string(kRepositoryMissing)},
      {"repository set empty", std::nullopt, std::nullopt, std::string(), std::string(kRepositoryMissing)},
      {"served source missing", s("nothing.json"), std::nullopt, std::nullopt, std::string(kServedMissing)},
      {"both missing: the served source first", s("nothing.json"), std::nullopt, s("a-file"),
       std::string(kServedMissing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three settings must still be in place when the paths are computed, so the guards are
    // named locals that last until the end of the loop body.
    ScopedEnv served("KAVRO_CORE_SPA_SOURCE", c.served);
    ScopedEnv generations("KAVRO_CHILD_GENERATIONS", c.generations);
    ScopedEnv repository("KAVRO_SOURCE_REPOSITORY", c.repository);
    auto paths = create_module_source_paths(root);
    if (c.want != "ok") {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error(), c.want);
      continue;
    }
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->served_source_file, root / "served-source.json");
    // This folder was never created in the test, so its path is returned without requiring that it
    // exists.
    EXPECT_EQ(paths->generations_root, root / "child-generations");
    // A repository given by a setting is returned as written, with a link left unresolved.
    EXPECT_EQ(paths->source_repository, c.repository ? stdfs::path(*c.repository) : root / "source-repository");
  }
}

TEST(CopyDirRecursive, CopiesFilesAndModesOverAnExistingDestination) {
  test::TempDir tmp;
  const auto from = tmp.path() / "from";
  const auto to = tmp.path() / "deep/to";
  test::write_file(from / "settings.json", "new");
  test::write_file(from / "home/config", "cfg");
  // An empty directory has no file to bring it along, so it is copied only if directories are
  // created for their own sake.
  stdfs::create_directories(from / "empty");
  ::chmod((from / "home/config").c_str(), 0640);
  // The destination already holds one file the source also has and one it lacks. The first is
  // overwritten and the second is kept: the copy adds to a folder and doesn't mirror the source.
  test::write_file(to / "settings.json", "old");
  test::write_file(to / "kept.txt", "mine");

  ASSERT_TRUE(copy_dir_recursive(from, to));
  EXPECT_EQ(test::read_file(to / "settings.json"), "new");
  EXPECT_EQ(test::read_file(to / "home/config"), "cfg");
  EXPECT_EQ(test::read_file(to / "kept.txt"), "mine");
  EXPECT_TRUE(stdfs::is_directory(to / "empty"));
  struct stat st {};
  ASSERT_EQ(::stat((to / "home/config").c_str(), &st), 0);
  // The copied file has the source's mode 0640, whatever the default for new files would be.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Links would let the copy read outside the staged folder (a link to the
// service's own files) or loop: each is refused where it stands, and nothing
// of its target is copied.
TEST(CopyDirRecursive, RefusesLinksOtherEntriesAndTooDeepTrees) {
  struct Case {
    std::string_view name;
    // Runs after `a` has been created in the source, so a case can place its entry there directly.
    std::function<void(const stdfs::path&, const stdfs::path&)> arrange;  // (source, outside)
    std::string want;
  };
  const Case cases[] = {
      {"a link to a directory outside",
       [](const auto& from, const auto& outside) { stdfs::create_directory_symlink(outside, from / "a/escape"); },
       "a/escape: a link is never copied"},
      {"a link to a file outside",
       [](const auto& from, const auto& outside) { stdfs::create_symlink(outside / "secret", from / "secret"); },
       "secret: a link is never copied"},
      {"a link to its own ancestor",
       [](const auto& from, const auto&) { stdfs::create_directory_symlink(from, from / "a/loop"); },
       "a/loop: a link is never copied"},
      {"a dangling link", [](const auto& from, const auto&) { stdfs::create_symlink("nowhere", from / "a/gone"); },
       "a/gone: a link is never copied"},
      {"a pipe", [](const auto& from, const auto&) { ::mkfifo((from / "a/pipe").c_str(), 0600); },
       "a/pipe: not a regular file"},
      {"too deep",
       [](const auto& from, const auto&) {
         auto p = from / "a";
         // `a` is the first level and 32 folders named `d` follow, so the innermost is level 33,
         // one past the bound.
         for (int i = 0; i < kCopyDepthLimit; ++i) p /= "d";
         stdfs::create_directories(p);
       },
       "a/" +
           [] {
             std::string d;
             // Builds the same chain as text: 32 times `d/`, with the last slash removed. The
             // number in the expected message is written out, so it has to change together with
             // `kCopyDepthLimit`.
             for (int i = 0; i < kCopyDepthLimit; ++i) d += "d/";
             d.pop_back();
             return d;
           }() +
           ": deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const auto from = tmp.path() / "from";
    const auto outside = tmp.path() / "outside";
    // The word `token` exists nowhere else in the trees, so finding it in the destination would
    // prove that a link had been followed.
    test::write_file(outside / "secret", "token");
    stdfs::create_directories(from / "a");
    c.arrange(from, outside);
    const auto to = tmp.path() / "to";
    auto copied = copy_dir_recursive(from, to);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), c.want);
    // The iterator throws if the folder is missing, so this loop also relies on the destination
    // having been created before the copy was refused.
    for (const auto& e : stdfs::recursive_directory_iterator(to)) {
      EXPECT_FALSE(e.is_regular_file() && test::read_file(e.path()) == "token") << e.path();
    }
  }
  // The source itself must be a real directory.
  test::TempDir tmp;
  stdfs::create_directories(tmp.path() / "real");
  // The rule on links covers the starting point too: the target is a real directory, but the
  // source path itself is a link and the copy fails.
  stdfs::create_directory_symlink(tmp.path() / "real", tmp.path() / "linked");
  EXPECT_FALSE(copy_dir_recursive(tmp.path() / "linked", tmp.path() / "to"));
}

}  // namespace
}  // namespace kavro::module_substrate
