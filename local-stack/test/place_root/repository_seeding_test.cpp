// Seeding the module root from a prepared root release: the kernel contract
// agreement, and the initial commit only into a module root that was empty
// (the placement directory aside).

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "place/embedded_texts.hpp"
#include "place/root_placement.hpp"
#include "release_fixture.hpp"
#include "temp_dir.hpp"
#include "web_app_toolchain/package_manager_selection.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;

deployment::PreparedRelease release_with(std::string contract_path, std::string contract) {
  auto release = deployment::testing::make_release("<p>root</p>");
  release.specification.repo = {{std::move(contract_path), std::move(contract)}, {"system/declaration.json", "{}\n"}};
  return release;
}

std::string commits(const stdfs::path& module_root) {
  return deployment::testing::git(module_root,
                                  {"--git-dir", (module_root / ".kavro/module-git/git").native(), "--work-tree",
                                   module_root.native(), "log", "--format=%s"},
                                  true);
}

TEST(RepositorySeeding, AReleaseKernelThatDiffersInAnyByteIsRefusedBeforeAnythingIsSeeded) {
  test::TempDir tmp;
  const std::string installed(kInstalledKernelContract);
  struct Case {
    std::string path;
    std::string contract;
  };
  int n = 0;
  for (const auto& c : {Case{"system/database/kernel-contract.json", installed + "\n"},
                        Case{"system/database/kernel-contract.json", installed.substr(0, installed.size() - 1)},
                        Case{"database/kernel-contract.json", " " + installed}}) {
    const auto root = tmp.path() / fmt::format("module{}", n++);
    auto seeded = seed_root_module_repository(root, release_with(c.path, c.contract));
    ASSERT_FALSE(seeded.has_value());
    EXPECT_EQ(web_app_toolchain::full_error_text(seeded.error()),
              "root repository kernel differs from the installed kernel");
    EXPECT_TRUE(stdfs::is_empty(root));
  }
}

TEST(RepositorySeeding, AnEmptyRootGetsTheInitialCommitAndAUsedOneDoesNot) {
  test::TempDir tmp;
  const std::string installed(kInstalledKernelContract);

  // The older contract place agrees with the kernel, but a database/ folder
  // at the module root is a leftover of the old layout.
  const auto older = tmp.path() / "older";
  auto mixed = seed_root_module_repository(older, release_with("database/kernel-contract.json", installed));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(web_app_toolchain::full_error_text(mixed.error()), "module layout is mixed: leftover database/");

  // Empty but for the placement directory.
  const auto fresh = tmp.path() / "fresh";
  stdfs::create_directories(fresh / ".kavro-placement");
  auto seeded = seed_root_module_repository(fresh, release_with("system/database/kernel-contract.json", installed));
  ASSERT_TRUE(seeded.has_value()) << web_app_toolchain::full_error_text(seeded.error());
  EXPECT_EQ(testing::read_file(fresh / "system/database/kernel-contract.json"), installed);
  EXPECT_EQ(commits(fresh), "Initial module source");
  // Seeding again rewrites nothing and commits nothing more.
  ASSERT_TRUE(seed_root_module_repository(fresh, release_with("system/database/kernel-contract.json", installed)));
  EXPECT_EQ(commits(fresh), "Initial module source");

  const auto used = tmp.path() / "used";
  deployment::testing::write(used / "notes.md", "mine\n");
  ASSERT_TRUE(seed_root_module_repository(used, release_with("system/database/kernel-contract.json", installed)));
  EXPECT_EQ(testing::read_file(used / "notes.md"), "mine\n");
  EXPECT_EQ(commits(used), "");
}

}  // namespace
}  // namespace kavro::place
