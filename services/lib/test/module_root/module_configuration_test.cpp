// The configuration check that opens a tree refresh: the layout is settled
// first, the files that exist are validated, and the configuration file
// loses its group and other bits.

#include "module_root/module_configuration.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "temp_dir.hpp"

namespace kavro::module_root {
namespace {

namespace stdfs = std::filesystem;
using test::write_file;

// Uses `lstat`, so a link reports its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits beside the permissions, and a path that can't be read gives 0.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CheckModuleConfiguration, SettlesValidatesAndNarrows) {
  test::TempDir tmp;
  const auto root = tmp.path() / "m";
  const auto config = root / "system/module.config.json";
  write_file(root / "pack-lock.json", "{}");
  write_file(config, R"({"configure":{"module":"m","incarnation":"i"}})");
  ::chmod(config.c_str(), 02664);
  // An array is valid JSON but not an object, so the refusal is about the kind of value and not
  // the syntax.
  write_file(root / "system/declaration.json", "[]");

  auto checked = check_module_configuration(root);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "system/declaration.json is not a JSON object");
  EXPECT_TRUE(stdfs::is_regular_file(root / "system/pack-lock.json"));  // settled before the files are read

  write_file(root / "system/declaration.json", "{}");
  checked = check_module_configuration(root);
  ASSERT_TRUE(checked) << checked.error();
  // 02664 becomes 02600: the group's read and write and the others' read are cleared, while the
  // owner's bits and the set-group-ID bit stay.
  EXPECT_EQ(mode_of(config), 02600u);

  // This manifest has no incarnation and has a key beside `configure`. It is refused with a text
  // of its own, and the result names the file without its folder.
  write_file(config, R"({"configure":{"module":"m"},"extra":1})");
  checked = check_module_configuration(root);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "module.config.json is not this module's manifest and was left unchanged");
}

TEST(CheckModuleConfiguration, LinkedConfigurationSkipsTheLayoutStep) {
  test::TempDir tmp;
  const auto root = tmp.path() / "m";
  write_file(tmp.path() / "elsewhere.json", "{}");
  // Serves as a marker: settling the layout would move this file to `system/LICENSE`.
  write_file(root / "LICENSE", "l");
  stdfs::create_directories(root / "system");
  stdfs::create_symlink(tmp.path() / "elsewhere.json", root / "system/module.config.json");
  auto checked = check_module_configuration(root);
  ASSERT_FALSE(checked);  // the reader refuses the link
  // The licence is still at its old path, so the linked configuration was noticed before the
  // layout step and not only when the file was read.
  EXPECT_TRUE(stdfs::is_regular_file(root / "LICENSE"));
  EXPECT_FALSE(stdfs::exists(root / "system/LICENSE"));
}

TEST(CheckModuleConfiguration, NothingConfiguredIsFine) {
  test::TempDir tmp;
  stdfs::create_directories(tmp.path() / "m");
  // Neither a configuration nor a declaration exists, and a file that is absent is no error. The
  // layout step still runs, which is why the packs index appears.
  EXPECT_TRUE(check_module_configuration(tmp.path() / "m"));
  EXPECT_TRUE(stdfs::is_regular_file(tmp.path() / "m/system/packs/README.md"));
}

}  // namespace
}  // namespace kavro::module_root
