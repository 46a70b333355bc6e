// The child generation source written from a placed root generation, and
// what happens around a toolchain that cannot be prepared, on a generation
// placed through the deployment library.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "deployment/local_target.hpp"
#include "deployment/proven_placement.hpp"
#include "engine_fixture.hpp"
#include "module_substrate/child_release.hpp"
#include "place/root_generation.hpp"
#include "release_fixture.hpp"
#include "temp_dir.hpp"
#include "web_app_toolchain/package_manager_selection.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kIncarnation = "0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c";

class GenerationSource : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.path().c_str(), 0700);
    stdfs::create_directories(placement);
    ::chmod(placement.c_str(), 0700);
    // A root the toolchain preparation refuses: not private.
    stdfs::create_directories(shared);
    ::chmod(shared.c_str(), 0755);
    // With the setting aimed at this folder, toolchain preparation fails the same way in every
    // run, whatever the machine has installed.
    env.set(std::string(web_app_toolchain::kToolchainRootSetting), shared.native());
  }

  // Hands back an empty path when placement fails, after recording the failure, since an ASSERT
  // needs a void function.
  stdfs::path place(const deployment::PreparedRelease& release) {
    const std::string inc(kIncarnation);
    const deployment::BoundaryFile boundary{1, "root", "root", inc, "main", "root@" + inc + "/main"};
    auto placed = deployment::restore_prepared_release(placement / kRootPlacementDir, boundary, release, kServedEntry,
                                                       deployment::kRootGenerationLimits);
    EXPECT_TRUE(placed) << (placed ? "" : placed.error().text());
    return placed.value_or(stdfs::path());
  }

  // Members are initialised in the order they are declared, so tmp has to stay above the two paths
  // built from it.
  test::TempDir tmp;
  stdfs::path placement = tmp.path() / "module" / ".kavro-placement";
  stdfs::path shared = tmp.path() / "shared";
  test::EnvGuard env;
};

TEST_F(GenerationSource, WritesTheSourceAndRecordsAnUnpreparedToolchainBesideIt) {
  const auto release = deployment::testing::make_release("<p>root</p>");
  const auto generation = place(release);
  // An earlier record in the way that is not a file stays, and is reported.
  stdfs::create_directories(placement / "build-toolchain" / "unavailable.json");
  ::testing::internal::CaptureStderr();
  // The engine folder named here is not created by the test. A toolchain that cannot be prepared
  // is not an error for the caller: the paths still come back, and the reason goes only to
  // standard error, hence the capture around this call.
  auto paths = publish_root_generation_source(tmp.path() / "no-engine", placement, generation);
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(paths.has_value()) << web_app_toolchain::full_error_text(paths.error());
  const auto& source = release.descriptor.specification.manifest.source;
  // The file is compared as exact text, so key order and the lack of spaces count.
  EXPECT_EQ(testing::read_file(paths->core_spa_source), "{\"repository\":\"" + source.repository + "\",\"commit\":\"" +
                                                            source.commit + "\",\"root\":\"" + source.root + "\"}");
  EXPECT_TRUE(stdfs::is_directory(paths->child_generations));
  EXPECT_TRUE(stdfs::is_directory(paths->web_app_builds));
  EXPECT_NE(err.find("Web App rebuild toolchain is unavailable; the installed Web App remains available: "),
            std::string::npos)
      << err;
  // Failing to store the reason is reported separately from the reason itself, and it does not
  // fail the call either.
  EXPECT_NE(err.find("Web App toolchain failure reason was not recorded: existing Web App toolchain failure record "
                     "is not a regular file"),
            std::string::npos)
      << err;
  EXPECT_TRUE(stdfs::is_directory(placement / "build-toolchain" / "unavailable.json"));
  // The test created this folder with default permissions, which under a usual umask are wider
  // than 0700, so the call must have tightened them.
  EXPECT_EQ(testing::mode_of(placement / "build-toolchain"), 0700u);
}

TEST_F(GenerationSource, AFabricatedSourceStopsBeforeAnythingIsWritten) {
  auto release = deployment::testing::make_release("<p>root</p>");
  release.descriptor.specification.manifest.source.repository =
      std::string(module_substrate::kFabricatedSourceRepository);
  // The release was prepared before its source was changed, so it is prepared again from the
  // edited specification with the same outputs.
  auto rebuilt = deployment::prepare_release(deployment::ProvedSpecification{release.descriptor.specification, {}, {}},
                                             release.outputs, deployment::kChildReleaseEnvelope);
  ASSERT_TRUE(rebuilt.has_value());
  // Placement accepts the fabricated source; the refusal comes only from the publishing step
  // below.
  const auto generation = place(*rebuilt);
  auto paths = publish_root_generation_source(tmp.path() / "no-engine", placement, generation);
  ASSERT_FALSE(paths.has_value());
  // The full text joins the failed step and its cause with a colon, outermost first.
  EXPECT_EQ(web_app_toolchain::full_error_text(paths.error()),
            "write root generation source for child placement: root generation source is fabricated "
            "fabricated.invalid");
  // The source check has to come before any folder or file is made, so a refused source leaves
  // neither of these behind.
  EXPECT_FALSE(stdfs::exists(placement / "core-spa-source.json"));
  EXPECT_FALSE(stdfs::exists(placement / "child-generations"));
}

}  // namespace
}  // namespace kavro::place
