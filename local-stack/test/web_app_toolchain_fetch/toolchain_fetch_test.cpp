// These fetch from the npm registry inside the sandbox (label network).

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "json/reader.hpp"
#include "module_web_app/toolchain.hpp"
#include "web_app_toolchain/package_manager_selection.hpp"
#include "web_app_toolchain/toolchain_preparation.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;

// Names only, without descending. They are sorted because directory_iterator promises no order.
std::vector<std::string> entries(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::ranges::sort(names);
  return names;
}

class ToolchainFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::accept_installed_bwrap();
    // A registry or bwrap path from the caller's environment would change what is tested; the
    // record is expected to name /usr/bin/bwrap.
    env_.unset("KAVRO_NPM_REGISTRY");
    env_.unset("BWRAP_BINARY");
  }
  testing::EngineSource engine_ = testing::make_engine_source();
  test::EnvGuard env_;
};

TEST_F(ToolchainFetch, PublishesOncePerFingerprintAndReusesWithoutASandbox) {
  env_.set("PATH", testing::path_with_pinned_pnpm());
  auto config = web_app_toolchain::prepare_web_app_toolchain(engine_.checkout, engine_.private_root());
  ASSERT_TRUE(config.has_value()) << web_app_toolchain::full_error_text(config.error());
  const std::string first = testing::read_file(*config);
  auto record = module_web_app::parse_build_toolchain(first);
  ASSERT_TRUE(record.has_value()) << first;
  EXPECT_EQ(record->format, "kavro.web-app-toolchain/v1");
  EXPECT_EQ(record->bwrap, "/usr/bin/bwrap");
  // The store path ends in <fingerprint>/store, so its parent is the published directory and that
  // directory's name is the fingerprint.
  const stdfs::path dir = stdfs::path(record->store).parent_path();
  const std::string fp = dir.filename();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(testing::read_file(dir / "ready"), fp);
  EXPECT_EQ(record->pnpm_dir, (dir / "pnpm").native());
  EXPECT_TRUE(stdfs::is_directory(dir / "store" / "v10" / "projects"));
  EXPECT_TRUE(stdfs::is_regular_file(dir / "inputs" / "pnpm-lock.yaml"));
  EXPECT_EQ(testing::mode_of(dir), 0700u);
  // Serves as the trace of a fetch: if the time is the same after the second call, the directory
  // was reused and not filled again.
  const auto fetched_at = stdfs::last_write_time(dir / "fetch-cwd.json");

  auto again = web_app_toolchain::prepare_web_app_toolchain(engine_.checkout, engine_.private_root());
  ASSERT_TRUE(again.has_value()) << web_app_toolchain::full_error_text(again.error());
  EXPECT_EQ(testing::read_file(*again), first);
  EXPECT_EQ(stdfs::last_write_time(dir / "fetch-cwd.json"), fetched_at);
  // The fingerprint's first digit orders it before or after config.json.
  std::vector<std::string> once{fp, "config.json"};
  std::ranges::sort(once);
  // The listing must match exactly, so a staging directory left behind would fail here.
  EXPECT_EQ(entries(engine_.private_root()), once);

  // One byte more in the lock: a new toolchain, prepared by two racers at
  // once; the old one stays.
  engine_.commit_web_app_file("pnpm-lock.yaml", testing::read_file(engine_.web_app() / "pnpm-lock.yaml") + "\n");
  // One slot per thread: each racer writes only its own element, and the elements are read after
  // the joins, so no lock is needed.
  std::expected<stdfs::path, error::ContextError> results[2] = {stdfs::path(), stdfs::path()};
  std::vector<std::thread> racers;
  for (auto& r : results) {
    racers.emplace_back(
        [&r, this] { r = web_app_toolchain::prepare_web_app_toolchain(engine_.checkout, engine_.private_root()); });
  }
  // Join before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable calls std::terminate.
  for (auto& t : racers) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << web_app_toolchain::full_error_text(r.error());
  auto newer = module_web_app::parse_build_toolchain(testing::read_file(*results[0]));
  ASSERT_TRUE(newer.has_value());
  const std::string fp2 = stdfs::path(newer->store).parent_path().filename();
  EXPECT_NE(fp2, fp);
  // Three entries mean that both racers ended on the one directory fp2, with no second copy or
  // leftover beside it.
  std::vector<std::string> want{fp, fp2, "config.json"};
  std::ranges::sort(want);
  EXPECT_EQ(entries(engine_.private_root()), want);
  // Publishing the new toolchain must leave the old directory usable, with its ready file still
  // holding its own fingerprint.
  EXPECT_EQ(testing::read_file(dir / "ready"), fp);
}

}  // namespace
}  // namespace kavro::place
