/*
 * Builds one small module layout per case in a fresh directory and compares the kind and the exact
 * message that check_module_layout returns. Most cases start from declared, the smallest layout
 * that passes, and add one thing, so a changed verdict can be traced to that addition. The cases
 * also fix which finding is reported when several apply.
 */
#include "repo/module_layout.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "repo_fixture.hpp"

namespace kavro::repo {
namespace {

using testing::write_file;
namespace stdfs = std::filesystem;
using Kind = LayoutCheck::Kind;

struct Case {
  std::string name;
  // Gets the empty scratch directory of its case and fills it.
  std::function<void(const stdfs::path&)> build;
  Kind kind;
  // Compared as a whole, including the leading tab of the leftover messages, and empty for a
  // declared module.
  std::string message;
};

void declared(const stdfs::path& d) { write_file(d / "system" / "declaration.json", "{}"); }

TEST(ModuleLayout, Verdicts) {
  const std::vector<Case> cases = {
      {"only system declaration", declared, Kind::kDeclared, ""},
      {"nothing", [](const stdfs::path&) {}, Kind::kNotDeclared, "no declaration.json"},
      {"root declaration", [](const stdfs::path& d) { write_file(d / "declaration.json", "{}"); }, Kind::kInvalidLayout,
       "declaration.json at the module root"},
      {"both",
       [](const stdfs::path& d) {
         // The root file alone has a message of its own. With both present the message must name
         // the two places.
         declared(d);
         write_file(d / "declaration.json", "{}");
       },
       Kind::kInvalidLayout, "both declaration.json and system/declaration.json"},
      {"system declaration is a link",
       [](const stdfs::path& d) {
         // The target is a plain file inside the module, so the link could be read. It is refused
         // for being a link.
         write_file(d / "real.json", "{}");
         stdfs::create_directories(d / "system");
         stdfs::create_symlink(d / "real.json", d / "system" / "declaration.json");
       },
       Kind::kInvalidLayout, "declaration.json is a symlink"},
      {"declaration is a directory",
       [](const stdfs::path& d) { stdfs::create_directories(d / "system" / "declaration.json"); }, Kind::kNotDeclared,
       "no declaration.json"},
      {"empty cortex",
       [](const stdfs::path& d) {
         // No file is needed: an empty folder with this name is already a leftover.
         declared(d);
         stdfs::create_directories(d / "cortex");
       },
       Kind::kInvalidLayout, "\tleftover cortex/"},
      {"web-app with only build output",
       [](const stdfs::path& d) {
         // Each of these three entries is passed over, so web-app counts as holding nothing and
         // the module stays declared.
         declared(d);
         write_file(d / "web-app" / "node_modules" / "x" / "y.js", "x");
         write_file(d / "web-app" / "dist" / "index.html", "x");
         write_file(d / "web-app" / ".env.local", "x");
       },
       Kind::kDeclared, ""},
      {"database with only snapshots",
       [](const stdfs::path& d) {
         // One snapshot file is enough for the database folder to be accepted.
         declared(d);
         write_file(d / "database" / "snapshots" / "2024-01-01.surql", "x");
       },
       Kind::kDeclared, ""},
      {"database with only empty snapshot folders",
       [](const stdfs::path& d) {
         // Without a file the same folder is a leftover, so it is the snapshot that excuses it and
         // not the folder name snapshots.
         declared(d);
         stdfs::create_directories(d / "database" / "snapshots" / "old");
       },
       Kind::kInvalidLayout, "\tleftover database/"},
      {"database with schema",
       [](const stdfs::path& d) {
         // A snapshot does not excuse other content beside it.
         declared(d);
         write_file(d / "database" / "snapshots" / "a.surql", "x");
         write_file(d / "database" / "schema" / "a.surql", "x");
       },
       Kind::kInvalidLayout, "\tleftover database/"},
      {"tools is a file",
       [](const stdfs::path& d) {
         // A plain file with the name of a legacy folder is reported too, and the message keeps
         // the slash.
         declared(d);
         write_file(d / "tools", "x");
       },
       Kind::kInvalidLayout, "\tleftover tools/"},
      {"tools is a dangling link",
       [](const stdfs::path& d) {
         // The link leads nowhere, so tools is treated as absent.
         declared(d);
         stdfs::create_symlink(d / "missing", d / "tools");
       },
       Kind::kDeclared, ""},
      {"templates is a link to a directory",
       [](const stdfs::path& d) {
         // The target holds nothing but node_modules, which is passed over inside web-app, yet a
         // link to a directory is reported all the same.
         declared(d);
         write_file(d / "elsewhere" / "node_modules" / "x", "x");
         stdfs::create_directory_symlink(d / "elsewhere", d / "templates");
       },
       Kind::kInvalidLayout, "\tleftover templates/"},
      {"a link inside a legacy folder",
       [](const stdfs::path& d) {
         // A dist folder is passed over in the web-app case, so here the link l is what makes e2e
         // a leftover.
         declared(d);
         write_file(d / "e2e" / "dist" / "x", "x");
         stdfs::create_symlink(d / "system", d / "e2e" / "l");
       },
       Kind::kInvalidLayout, "\tleftover e2e/"},
      {"first leftover wins",
       [](const stdfs::path& d) {
         // One leftover is reported, not a list, and creating tools first does not put it first.
         declared(d);
         stdfs::create_directories(d / "tools");
         stdfs::create_directories(d / "cortex");
       },
       Kind::kInvalidLayout, "\tleftover cortex/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = test::scratch_base(test::FsKind::kDisk);
    ASSERT_TRUE(base.has_value());
    // A new directory for each case, so that no layout inherits files from the one before.
    test::ScratchDir dir(*base);
    c.build(dir.path());
    auto verdict = check_module_layout(dir.path());
    // Cast to int so that a mismatch prints as two plain numbers.
    EXPECT_EQ(static_cast<int>(verdict.kind), static_cast<int>(c.kind));
    EXPECT_EQ(verdict.message, c.message);
  }
}

}  // namespace
}  // namespace kavro::repo
