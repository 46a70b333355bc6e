/*
 * Runs service admission against a test database whose `repo` bucket points at a different
 * directory from the module's current one, and checks when admission rewrites the bucket. The
 * helpers set and read the backend with root SQL, so the bucket is judged by what the database
 * holds, not by what admission returns. A single test takes one world through four admissions, and
 * each step starts from the tree and bucket the one before left, so their order matters.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "module/repo_bucket_backend.hpp"
#include "run_awaitable.hpp"
#include "session/repo_bucket_rebind.hpp"
#include "session/service_admission.hpp"
#include "watcher_world.hpp"

namespace kavro::session {
namespace {

namespace stdfs = std::filesystem;

// `back()` takes the result of the last statement, the RETURN; the LET before it has a result of
// its own.
std::string bucket_backend(const test::TestDatabase& where) {
  return test::expect_ok(test::root_sql(where,
                                        "LET $s = INFO FOR DB STRUCTURE; RETURN $s.buckets[WHERE name = "
                                        "'repo'][0].backend;"))
      .back()
      .get<std::string>();
}

// OVERWRITE lets the test call this again after a rebind, when the bucket is already defined.
// PERMISSIONS NONE is the clause the test later expects a rebind to keep.
void point_bucket_at(const test::TestDatabase& where, const stdfs::path& dir) {
  test::expect_ok(test::root_sql(where, "DEFINE BUCKET OVERWRITE repo BACKEND \"file:" + dir.string() +
                                            "\" PERMISSIONS NONE COMMENT 'repository files';"));
}

TEST(RepoBucketRebindDbTest, AMovedRepositoryIsRebound) {
  auto world = test::make_watcher_world("moved");
  const stdfs::path root = world->module_root->path();
  const stdfs::path legacy = root / "modules" / "alpha";
  // Not created here: the write of the lifetime file below needs the world to have made it, as an
  // ofstream creates no directories.
  const stdfs::path current = root / "system" / "modules" / "alpha";
  stdfs::create_directories(legacy);
  point_bucket_at(world->module, legacy);

  // Without a lifetime file naming the module, nothing is repaired.
  auto admitted = test::run(admit_configured_module_services(world->config()));
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(bucket_backend(world->module), "file:" + legacy.string());

  // The temporary stream is closed at the end of this statement, so the file is complete before
  // admission reads it.
  std::ofstream(current / ".kavro-lifetime") << R"({"module":"alpha","incarnation":")" << world->incarnation << R"("})";
  admitted = test::run(admit_configured_module_services(world->config()));
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(bucket_backend(world->module), module::repo_bucket_backend(current));
  // The unstructured INFO gives the bucket's definition as text, in which the permission clause
  // can be searched for.
  const auto definition =
      test::expect_ok(test::root_sql(world->module, "RETURN (INFO FOR DB).buckets.repo;")).back().get<std::string>();
  EXPECT_NE(definition.find("PERMISSIONS NONE"), std::string::npos) << definition;

  // Once rebound, a second admission finds nothing to repair.
  admitted = test::run(admit_configured_module_services(world->config()));
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(bucket_backend(world->module), module::repo_bucket_backend(current));

  // A link on the way to the current directory: the lifetime file is read
  // without following links, so it does not name the module and the bucket
  // stays as it is.
  point_bucket_at(world->module, legacy);
  const stdfs::path real = root / "elsewhere";
  stdfs::create_directories(real);
  // The whole tree moves, lifetime file included, and the link takes its old place. The path in
  // `current` still resolves to the same file, so the link is the one thing that can change the
  // outcome.
  stdfs::rename(root / "system", real / "system");
  stdfs::create_directory_symlink(real / "system", root / "system");
  admitted = test::run(admit_configured_module_services(world->config()));
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(bucket_backend(world->module), "file:" + legacy.string());
}

}  // namespace
}  // namespace kavro::session
