/*
 * Runs the module configuration file functions against real files in a scratch module root.
 * Locating reports which state the file is in, reading returns its JSON, and writing stores a
 * normalised form, and the tests check that the three agree on which of two possible places is in
 * use. The other concern is what stays on disk after a refusal or failure, so many tests compare
 * file bytes, directory listings or stamps as well as the returned error.
 */
#include "module/module_config_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "fs/fault_injection.hpp"
#include "json/reader.hpp"
#include "module/module_config_format.hpp"
#include "module_files_fixture.hpp"

namespace kavro::module {
namespace {

using testing::age;
using testing::ModuleRootTest;
using testing::read_file;
using testing::stamp_of;
using testing::tree_of;
using testing::write_file;

// The exact bytes a write produces for identity m1/i1: two-space indent, members in sorted order
// and one final line break.
constexpr std::string_view kWritten =
    "{\n  \"configure\": {\n    \"incarnation\": \"i1\",\n    \"module\": "
    "\"m1\"\n  }\n}\n";

json::Value identity_config() {
  json::Value config = json::Value::object({});
  set_config_identity(config, "m1", "i1");
  return config;
}

using ModuleConfigFile = ModuleRootTest;

TEST_F(ModuleConfigFile, MissingFileReadsAsEmptyAndIsCreatedUnderSystem) {
  auto status = locate_module_config(root());
  ASSERT_TRUE(status.has_value());
  // A missing file is a successful status, not an error, and it reads as an empty object, so a
  // caller can add to the result and write it back.
  EXPECT_EQ(*status, ModuleConfigStatus::kMissing);
  auto config = read_module_config(root());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, json::Value::object({}));
  EXPECT_EQ(module_config_path(root()), root() / "system/module.config.json");

  ASSERT_TRUE(write_module_config(root(), identity_config()).has_value());
  EXPECT_EQ(read_file(root() / "system/module.config.json"), kWritten);
  // The exact listing also proves that the write leaves no temporary file behind.
  EXPECT_EQ(tree_of(root()), (std::vector<std::string>{"system", "system/module.config.json"}));
}

// With no file under system, the root-level one is the file in use. A write must stay there and
// not start a second copy, so the system folder must not appear.
TEST_F(ModuleConfigFile, RootLevelFileAloneIsReadAndRewrittenInPlace) {
  write_file(root() / "module.config.json", R"({"configure":{"module":"m1","incarnation":"i1"}})");
  EXPECT_EQ(module_config_path(root()), root() / "module.config.json");
  auto config = read_module_config(root());
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(write_module_config(root(), *config).has_value());
  EXPECT_EQ(read_file(root() / "module.config.json"), kWritten);
  EXPECT_FALSE(std::filesystem::exists(root() / "system"));
}

// Copies with equal bytes hold nothing that could be lost, so a write may keep the system one and
// delete the other.
TEST_F(ModuleConfigFile, IdenticalCopiesCollapseIntoTheSystemFile) {
  const std::string bytes = R"({"configure":{"module":"m1"}})";
  write_file(root() / "module.config.json", bytes);
  write_file(root() / "system/module.config.json", bytes);
  ASSERT_TRUE(write_module_config(root(), identity_config()).has_value());
  EXPECT_FALSE(std::filesystem::exists(root() / "module.config.json"));
  EXPECT_EQ(read_file(root() / "system/module.config.json"), kWritten);
}

TEST_F(ModuleConfigFile, DifferingCopiesRefuseEveryWriteAndStay) {
  write_file(root() / "module.config.json", "{}");
  // The two copies are the same JSON and differ by one trailing space, which shows that they are
  // compared by bytes, not by value.
  write_file(root() / "system/module.config.json", "{} ");
  auto status = locate_module_config(root());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ModuleConfigError::Kind::kRefused);
  EXPECT_EQ(status.error().text(),
            "system/module.config.json and module.config.json both exist and "
            "differ; neither was changed");

  auto written = write_module_config(root(), identity_config());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), status.error().text());
  EXPECT_EQ(read_file(root() / "module.config.json"), "{}");
  EXPECT_EQ(read_file(root() / "system/module.config.json"), "{} ");
}

TEST_F(ModuleConfigFile, WrittenFormIsLeftAloneOtherLayoutsAreRewritten) {
  const auto path = root() / "system/module.config.json";
  write_file(path, std::string(kWritten));
  // Moving the time two days back makes a rewrite visible even where file times are coarse.
  age(path);
  const auto before = stamp_of(path);
  ASSERT_TRUE(write_module_config(root(), identity_config()).has_value());
  EXPECT_EQ(stamp_of(path), before);

  // The same value in another layout. It must be rewritten, so the choice to skip a write rests on
  // the file's bytes, not on the parsed content.
  write_file(path, R"({"configure":{"incarnation":"i1","module":"m1"}})");
  age(path);
  const auto compact = stamp_of(path);
  ASSERT_TRUE(write_module_config(root(), identity_config()).has_value());
  EXPECT_EQ(read_file(path), kWritten);
  EXPECT_FALSE(stamp_of(path) == compact);
}

TEST_F(ModuleConfigFile, InvalidContentIsReportedNotGuessed) {
  struct Case {
    std::string_view name, bytes;
  };
  const Case cases[] = {
      {"not JSON", "{"},
      {"repeated member", R"({"configure":{},"configure":{}})"},
      {"unknown member", R"({"name":"x"})"},
      {"report without generated", R"({"reported":{}})"},
  };
  // Bad content is a status when locating but an error when reading, so a caller that only locates
  // must check for kInvalid itself. The text is the same for broken JSON and for a wrong shape.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root() / "system/module.config.json", std::string(c.bytes));
    auto status = locate_module_config(root());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, ModuleConfigStatus::kInvalid);
    auto config = read_module_config(root());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ModuleConfigError::Kind::kInvalidConfig);
    EXPECT_EQ(config.error().text(),
              "module.config.json is not this module's "
              "manifest and was left unchanged");
  }
}

// A configuration is read as text: bytes that are not UTF-8 make it
// unreadable, not a manifest of the wrong shape.
TEST_F(ModuleConfigFile, BytesThatAreNotUtf8AreAnIoFailure) {
  // The byte 0xff never occurs in UTF-8. Unlike the bad shapes above, this makes locating fail as
  // well.
  write_file(root() / "system/module.config.json", "{\"configure\":{\"module\":\"m\xff\"}}");
  const std::string_view want = "module manifest: system/module.config.json is not UTF-8 text";
  auto status = locate_module_config(root());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), want);
  auto config = read_module_config(root());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), ModuleConfigError::Kind::kIoFailure);
  EXPECT_EQ(config.error().text(), want);
}

TEST_F(ModuleConfigFile, LinkInPlaceOfTheFileIsNeverFollowed) {
  const auto outside = scratch() / "outside.json";
  // The target is a valid configuration, so following the link would show up as a successful read.
  write_file(outside, R"({"configure":{"module":"elsewhere","incarnation":"x"}})");
  std::filesystem::create_directories(root() / "system");
  std::filesystem::create_symlink(outside, root() / "system/module.config.json");

  auto status = locate_module_config(root());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ModuleConfigError::Kind::kIoFailure);
  EXPECT_EQ(status.error().text(), "module manifest: system/module.config.json is not a regular file");
  EXPECT_FALSE(read_module_config(root()).has_value());
  // The link still counts as the file in use, so a root-level copy cannot take
  // over.
  write_file(root() / "module.config.json", "{}");
  EXPECT_EQ(module_config_path(root()), root() / "system/module.config.json");

  // A write replaces the link itself; the file it pointed at is never written.
  std::filesystem::remove(root() / "module.config.json");
  ASSERT_TRUE(write_module_config(root(), identity_config()).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(root() / "system/module.config.json"));
  EXPECT_EQ(read_file(root() / "system/module.config.json"), kWritten);
  EXPECT_EQ(read_file(outside), R"({"configure":{"module":"elsewhere","incarnation":"x"}})");
}

TEST_F(ModuleConfigFile, LinkedModuleRootIsRefused) {
  // The link leads to a real root with a valid file, so the refusal can only come from the root
  // itself being a link.
  std::filesystem::create_directory_symlink(root(), scratch() / "linked");
  write_file(root() / "system/module.config.json", "{}");
  auto status = locate_module_config(scratch() / "linked");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ModuleConfigError::Kind::kIoFailure);
}

TEST_F(ModuleConfigFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const auto path = root() / "system/module.config.json";
  write_file(path, "{}");
  // The hook returns the errno to inject, or 0 to let the operation run. Only the file sync fails,
  // so the old file must still be untouched at that point.
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kSyncFile ? EIO : 0; });
  auto written = write_module_config(root(), identity_config());
  // Cleared before the assertions, because a failed ASSERT leaves the test body at once. The
  // fixture's TearDown clears it too.
  fs::set_fault_hook({});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ModuleConfigError::Kind::kIoFailure);
  EXPECT_EQ(written.error().text(), "module manifest: Input/output error (os error 5)");
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(tree_of(root()), (std::vector<std::string>{"system", "system/module.config.json"}));
}

}  // namespace
}  // namespace kavro::module
