/*
 * Runs prepare_created_module_web_app end to end on a copy of the fixture app, then checks the
 * helpers place_under_dist, read_source_package_files and new_generation_name on their own. The
 * fixture passes the toolchain record and the builds folder through two environment variables,
 * which are set before each of its tests and cleared after. One test inspects a successful build;
 * the other breaks one setting or source file at a time and compares the exact refusal. The helper
 * tests need neither the toolchain nor the environment.
 */
#include "module_web_app/created_module_web_app.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "run_awaitable.hpp"
#include "temp_dir.hpp"
#include "toolchain_fixture.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;

// The real toolchain, seen through a generation whose seed lock is the
// fixture's lock, so the build uses the offline store and nothing is fetched.
class CreatedModuleWebApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two preparations come first because the record, the variables and the build all depend
    // on a usable sandbox program and toolchain.
    test::accept_installed_bwrap();
    test::require_real_toolchain();
    // The helper picks the record's place itself, while the variable below names record(). If the
    // two differed, the build would be pointed at a path nobody wrote, so the test stops here
    // instead.
    ASSERT_EQ(test::write_fixture_toolchain_record(dir_.path()), record());
    ::setenv("KAVRO_WEB_APP_TOOLCHAIN", record().c_str(), 1);
    ::setenv("KAVRO_WEB_APP_BUILDS", (dir_.path() / "builds").c_str(), 1);
    // Each test gets its own copy, so renaming or deleting files in source() never reaches the
    // shared fixture app.
    stdfs::copy(test::fixture_web_app(), source(), stdfs::copy_options::recursive);
  }
  // GoogleTest calls this even when an assertion in SetUp failed, and unsetting a variable that
  // was never set does nothing, so no state leaks into later tests of the process.
  void TearDown() override {
    ::unsetenv("KAVRO_WEB_APP_TOOLCHAIN");
    ::unsetenv("KAVRO_WEB_APP_BUILDS");
  }
  [[nodiscard]] stdfs::path record() const { return dir_.path() / "toolchain" / "web-app-toolchain.json"; }
  [[nodiscard]] stdfs::path source() const { return dir_.path() / "web-app"; }
  // A build that succeeds yields "built", so an expected refusal that does not come shows up as a
  // plain text mismatch rather than as a read of a missing error.
  [[nodiscard]] std::string failure() const {
    auto got = test::run(prepare_created_module_web_app(source()));
    return got ? std::string("built") : got.error();
  }

  test::TempDir dir_;
};

TEST_F(CreatedModuleWebApp, FixtureBuildsIntoDistPairs) {
  auto got = test::run(prepare_created_module_web_app(source()));
  ASSERT_TRUE(got) << got.error();
  ASSERT_FALSE(got->empty());
  bool has_index = false;
  for (std::size_t i = 0; i < got->size(); ++i) {
    EXPECT_TRUE((*got)[i].first.starts_with("dist/")) << (*got)[i].first;
    if (i > 0) {
      // Strictly less, so this holds the order and also rules out two entries with the same path.
      EXPECT_LT((*got)[i - 1].first, (*got)[i].first);
    }
    has_index = has_index || (*got)[i].first == "dist/index.html";
  }
  EXPECT_TRUE(has_index);
  // The packages come from the fixture's offline store, so the build must not have made a store of
  // its own in the builds folder.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "builds" / "package-store"));
}

// The steps share one source tree and one environment. Each step therefore puts back what it
// changed before the next, or the earlier refusal would hide the later one.
TEST_F(CreatedModuleWebApp, ExactTextsOfMissingSettingsAndRefusedPackageFiles) {
  ::unsetenv("KAVRO_WEB_APP_TOOLCHAIN");
  EXPECT_EQ(failure(),
            "create_module: this host has no Web App toolchain; the selected source was not installed as Core");
  ::setenv("KAVRO_WEB_APP_TOOLCHAIN", record().c_str(), 1);
  ::unsetenv("KAVRO_WEB_APP_BUILDS");
  EXPECT_EQ(failure(),
            "create_module: this host has no Web App package store; the selected source was not installed as Core");
  ::setenv("KAVRO_WEB_APP_BUILDS", (dir_.path() / "builds").c_str(), 1);

  // The link points at the intact original beside it, so the refusal is about the link itself and
  // not about a missing or broken target.
  stdfs::rename(source() / "package.json", source() / "real-package.json");
  stdfs::create_symlink("real-package.json", source() / "package.json");
  EXPECT_EQ(failure(),
            "create_module: selected Web App package step failed: package.json cannot be a symlink. The standard app "
            "was not installed");
  stdfs::remove(source() / "package.json");
  stdfs::rename(source() / "real-package.json", source() / "package.json");

  test::write_text(source() / "patches", "not a folder");
  EXPECT_EQ(failure(),
            "create_module: selected Web App package step failed: patches is not a directory. The standard app was "
            "not installed");
  stdfs::remove(source() / "patches");
  // The target is a real folder, so a check that followed the link would accept it. The link has
  // to be noticed before the kind of its target.
  stdfs::create_directory_symlink(dir_.path(), source() / "patches");
  EXPECT_EQ(failure(),
            "create_module: selected Web App package step failed: patches cannot be a symlink. The standard app was "
            "not installed");
  stdfs::remove(source() / "patches");

  stdfs::remove(source() / "pnpm-lock.yaml");
  stdfs::create_directory(source() / "pnpm-lock.yaml");
  EXPECT_EQ(failure(),
            "create_module: selected Web App package step failed: pnpm-lock.yaml is not a file. The standard app was "
            "not installed");
}

TEST(CreatedModuleWebAppParts, OutputPathsGoUnderDistWithoutCollisions) {
  // "distx" only shares letters with the folder name. Without the slash it counts as an ordinary
  // path and becomes dist/distx, while dist/a.js keeps its place. The result is sorted by the
  // final path.
  auto placed = place_under_dist({{"index.html", "i"}, {"dist/a.js", "a"}, {"distx", "d"}});
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, (BuiltFiles{{"dist/a.js", "a"}, {"dist/distx", "d"}, {"dist/index.html", "i"}}));
  // "x" moves to dist/x, which the second entry already names, so the two would overwrite each
  // other.
  auto collided = place_under_dist({{"x", "1"}, {"dist/x", "2"}});
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error(), "build output names dist/x twice");
}

TEST(CreatedModuleWebAppParts, PackageFilesAndGenerationNames) {
  test::TempDir dir;
  test::write_text(dir.path() / "package.json", "{}");
  test::write_text(dir.path() / "patches" / "a" / "fix.patch", "p");
  // A source file next to the package files shows that the reader picks its files and does not
  // take the whole tree.
  test::write_text(dir.path() / "src" / "main.ts", "not a package file");
  auto files = read_source_package_files(dir.path());
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (WebAppFiles{{"package.json", "{}"}, {"patches/a/fix.patch", "p"}}));

  const auto a = new_generation_name();
  const auto b = new_generation_name();
  EXPECT_NE(a, b);
  // The size guards the indexing below. 36 characters with '-' at index 8 and '4' at index 14 fit
  // the text form of a version 4 UUID, here in lower case only.
  ASSERT_EQ(a.size(), 36U);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

}  // namespace
}  // namespace kavro::module_web_app
