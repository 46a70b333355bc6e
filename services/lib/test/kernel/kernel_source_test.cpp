// Reading a template's kernel folder the way the schema-sync tool applies
// it: byte order of the relative paths, the module root filled in, and no
// entry that could lead outside the folder.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "kernel/kernel_source.hpp"
#include "temp_dir.hpp"

namespace kavro::test {
namespace {

namespace stdfs = std::filesystem;

TEST(KernelSource, FilesInByteOrderWithTheModuleRootFilledIn) {
  const TempDir dir;
  const auto schema = dir.path() / "schema";
  write_file(schema / "a/z.surql", "in a folder;");
  write_file(schema / "a.surql", "'${MODULE_ROOT}/x' '${MODULE_ROOT}';");
  write_file(schema / "B.surql", "upper case first;");
  write_file(schema / "10_b.surql", "ten;");
  write_file(schema / "1_a.surql", "one;");
  write_file(schema / ".hidden.surql", "hidden;");
  write_file(schema / "notes.md", "not schema");
  write_file(schema / "a/readme.txt", "not schema");
  stdfs::create_directories(schema / "empty");

  auto files = kernel::read_kernel_source(schema, "/srv/m");
  ASSERT_TRUE(files.has_value()) << files.error().text();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // '.' (0x2e) sorts before '/' (0x2f), digits before capitals before small letters.
  EXPECT_EQ(paths,
            (std::vector<std::string>{".hidden.surql", "10_b.surql", "1_a.surql", "B.surql", "a.surql", "a/z.surql"}));
  EXPECT_EQ((*files)[4].text, "'/srv/m/x' '/srv/m';");
  EXPECT_EQ((*files)[5].text, "in a folder;");
}

TEST(KernelSource, ModuleRootHoldingThePlaceholderIsNotExpandedAgain) {
  EXPECT_EQ(kernel::with_module_root("${MODULE_ROOT}|${MODULE_ROOT}", "${MODULE_ROOT}x"),
            "${MODULE_ROOT}x|${MODULE_ROOT}x");
  EXPECT_EQ(kernel::with_module_root("${MODULE_ROOT", "/r"), "${MODULE_ROOT");
}

// Each entry that is not a folder or a regular file fails the whole read,
// naming the entry, before any text is handed out.
TEST(KernelSource, RefusesLinksAndSpecialEntries) {
  struct Case {
    const char* name;
    const char* entry;  // relative to the schema folder
    void (*make)(const stdfs::path& at, const stdfs::path& outside);
  };
  const Case cases[] = {
      {"link to a file outside", "20_link.surql",
       [](const stdfs::path& at, const stdfs::path& outside) { stdfs::create_symlink(outside / "evil.surql", at); }},
      {"link to a folder outside", "sub",
       [](const stdfs::path& at, const stdfs::path& outside) { stdfs::create_directory_symlink(outside, at); }},
      {"link without a .surql name", "sub/plain",
       [](const stdfs::path& at, const stdfs::path& outside) {
         stdfs::create_directories(at.parent_path());
         stdfs::create_symlink(outside / "evil.surql", at);
       }},
      {"dangling link", "30_gone.surql",
       [](const stdfs::path& at, const stdfs::path&) { stdfs::create_symlink("/nonexistent/kernel.surql", at); }},
      {"fifo", "40_fifo.surql",
       [](const stdfs::path& at, const stdfs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto schema = dir.path() / "schema";
    const auto outside = dir.path() / "outside";
    write_file(schema / "10_ok.surql", "ok;");
    write_file(outside / "evil.surql", "REMOVE TABLE user;");
    c.make(schema / c.entry, outside);
    auto files = kernel::read_kernel_source(schema, "/srv/m");
    ASSERT_FALSE(files.has_value());
    EXPECT_NE(files.error().text().find(c.entry), std::string::npos) << files.error().text();
  }
}

TEST(KernelSource, MissingFolderOrLinkedFolderIsAnError) {
  const TempDir dir;
  write_file(dir.path() / "real/1.surql", "one;");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  for (const char* name : {"absent", "linked"}) {
    auto files = kernel::read_kernel_source(dir.path() / name, "/srv/m");
    ASSERT_FALSE(files.has_value()) << name;
    EXPECT_NE(files.error().text().find("no kernel schema folder"), std::string::npos) << files.error().text();
  }
}

}  // namespace
}  // namespace kavro::test
