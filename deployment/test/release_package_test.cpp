// The paths of the flat layout a package may not keep, and release packages
// read from real git repositories at their commit: the layout cases, the
// projection's exclusions, the kernel contract and the generated
// module_service schema.

#include "deployment/release_package.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "kernel/kernel_schema.hpp"
#include "temp_dir.hpp"

namespace kavro::deployment {
namespace {

using testing::commit_all;
using testing::write;

// Set as the repository's remote and also named as the module source; the last test shows that a
// differing source is refused.
constexpr std::string_view kOrigin = "https://git.example.org/kavro/release.git";
// Relative to the package directory, as all tree keys are.
const std::string kServiceKey = "system/database/schema/020_tables/module_service.surql";

// A repository holding one package under repo/modules/<which>.
struct Package {
  // Members are initialised in declaration order, and repo is built from tmp.path(), so tmp must
  // stay first.
  kavro::test::TempDir tmp;
  std::filesystem::path repo = tmp.path() / "release";
  std::string which;
  explicit Package(std::string which_package, const std::vector<std::string>& files) : which(std::move(which_package)) {
    testing::init_repo(repo, std::string(kOrigin));
    // Each file's content is derived from its path, so a test can tell a file that was read from
    // one that was generated. The name which means the member here; the parameter has already been
    // moved from.
    for (const auto& f : files) write(repo / "repo/modules" / which / f, "x:" + f);
    write(repo / "README.md", "outside the package");
  }
  // Commits what changed and gives the commit.
  std::string head() {
    // Empty porcelain output means nothing changed since the last commit, so HEAD is reused and
    // repeated checks see the same commit. The constructor only writes files, so the first call
    // makes the commit.
    if (!testing::git(repo, {"status", "--porcelain"}).empty()) return commit_all(repo);
    return testing::git(repo, {"rev-parse", "HEAD"});
  }
  std::expected<ReleasePackageTree, std::string> check(limit_settings::GitLimits limits = {}) {
    // Packages are read at a commit, so pending writes have to be committed before the check.
    const std::string commit = head();
    // The given package path is replaced by the package directory.
    return check_release_package(repo, ModuleSource{std::string(kOrigin), commit, "ignored"}, which == "root", limits);
  }
};

std::vector<std::string> keys(const ReleasePackageTree& tree) {
  std::vector<std::string> out;
  for (const auto& [k, v] : tree) out.push_back(k);
  return out;
}

TEST(IsPlaceableRelativePath, LegacyFoldersOnly) {
  struct Case {
    std::string_view path;
    bool want;
  };
  // A listed folder is accepted alone or with a path below it. Names match by whole component:
  // database/snapshotsx passes while database/snapshots and its contents do not. Empty, "." and
  // ".." components are refused even beneath a listed folder.
  const Case cases[] = {
      {"web-app", true},
      {"web-app/index.html", true},
      {"declaration.json", true},
      {"database", true},
      {"database/x.surql", true},
      {"database/snapshots", false},
      {"database/snapshots/s1", false},
      {"database/snapshotsx", true},
      {"web-apps/x", false},
      {"system/tools/x", false},
      {"/tools/x", false},
      {"tools//x", false},
      {"tools/./x", false},
      {"tools/", false},
      {"", false},
      {"README.md", false},
      {"e2e/../x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_placeable_relative_path(c.path), c.want);
  }
}

TEST(ReleasePackage, ModulePackagePassesWithTheGeneratedServiceSchema) {
  // Nine files go in and four are dropped: both web-app/database paths, node_modules and
  // database/snapshots. The five left plus the generated schema make the six keys expected below.
  // The dropped files at old locations do not make the layout count as mixed, and .git-not stays
  // although its name begins with .git.
  Package p("core", {"system/declaration.json", "system/database/kernel-contract.json", "system/tools/a.md",
                     "notes/x.md", "web-app/database/x.surql", "system/web-app/database/y", ".git-not/x",
                     "node_modules/p/index.js", "database/snapshots/x"});
  auto tree = p.check();
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(keys(*tree), (std::vector<std::string>{".git-not/x", "notes/x.md", "system/database/kernel-contract.json",
                                                   kServiceKey, "system/declaration.json", "system/tools/a.md"}));
  EXPECT_EQ(tree->at(kServiceKey), kernel::MODULE_SERVICE_SCHEMA);
  EXPECT_EQ(tree->at("system/tools/a.md"), "x:system/tools/a.md");

  // The package's own file under that key stays.
  write(p.repo / "repo/modules/core" / kServiceKey, "-- own\n");
  // The write above left the work tree dirty, so this check makes and reads a second commit.
  auto own = p.check();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->at(kServiceKey), "-- own\n");
}

TEST(ReleasePackage, RootPackageGetsNoGeneratedFile) {
  Package p("root", {"system/declaration.json", "system/database/kernel-contract.json"});
  auto tree = p.check();
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_FALSE(tree->contains(kServiceKey));
}

TEST(ReleasePackage, LayoutAndContractRefusals) {
  struct Case {
    std::string which;
    std::vector<std::string> files;
    std::string error;
  };
  const std::string contract = "system/database/kernel-contract.json";
  // Layout is judged before the contract, so the two contract rows need a valid layout. In the
  // first row both cortex/x.md and tools/a.md are left over, yet the message names one. Layout
  // messages open differently for the root package, while the contract message changes only its
  // path.
  const Case cases[] = {
      {"core",
       {"system/declaration.json", contract, "tools/a.md", "cortex/x.md"},
       "module package requires system/declaration.json: module layout is mixed: leftover cortex/x.md"},
      {"core",
       {"declaration.json", contract},
       "module package requires system/declaration.json: module layout is mixed: declaration.json at the module root"},
      {"core",
       {contract},
       "module package requires system/declaration.json: module layout is incomplete: no declaration.json"},
      {"root",
       {"declaration.json", "system/declaration.json", contract},
       "root package requires repo/modules/root/system/declaration.json: module layout is mixed: both declaration.json "
       "and system/declaration.json"},
      {"core",
       {"system/declaration.json"},
       "module package requires repo/modules/core/system/database/kernel-contract.json"},
      {"root",
       {"system/declaration.json"},
       "module package requires repo/modules/root/system/database/kernel-contract.json"},
  };
  for (const auto& c : cases) {
    // A fresh repository per row keeps one row's files out of the next row's layout.
    Package p(c.which, c.files);
    auto tree = p.check();
    ASSERT_FALSE(tree) << c.error;
    EXPECT_EQ(tree.error(), c.error);
  }
}

TEST(ReleasePackage, BindingAndLimits) {
  Package p("core", {"system/declaration.json", "system/database/kernel-contract.json", "system/a", "system/b"});
  limit_settings::GitLimits limits;
  // The package holds four files, so three is one too few. README.md outside the package makes
  // five in the repository, and the pass at four shows that neither it nor the generated schema is
  // counted.
  limits.repository_files = 3;
  auto over = p.check(limits);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("module repository tree: ")) << over.error();
  limits.repository_files = 4;
  EXPECT_TRUE(p.check(limits)) << "four files fit a limit of four";

  // Nothing has changed since the last check, so this is a commit that already passed; the source
  // URL alone causes the refusal.
  const std::string commit = p.head();
  auto other = check_release_package(p.repo, ModuleSource{"https://git.example.org/other.git", commit, ""}, false, {});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("module repository source: ")) << other.error();
}

}  // namespace
}  // namespace kavro::deployment
