// Reading the host's toolchain record and its failure record.

#include "module_web_app/toolchain.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace kavro::module_web_app {
namespace {

// The members stand in the order write_build_toolchain puts them, with no white space, because the
// first test compares the rewritten record with this text byte for byte. The closing brace must
// stay the last byte, since the tests insert further members just before it.
const std::string kValidRecord =
    R"({"format":"kavro.web-app-toolchain/v1","bwrap":"/usr/bin/bwrap","node":"/usr/bin/node","pnpm_dir":"/p","store":"/s"})";

// Truncates an existing file, so one record path can serve case after case. The stream is a
// temporary, closed at the end of the statement, so the bytes are in place before the next load
// reads them. The parent directory has to exist already.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The root path here must be the one the tests hand to load_toolchain_record, as it becomes part
// of the message. Cases then differ in the reason alone; the full wording is spelled out in the
// last test.
std::string unavailable_text(const std::string& reason) { return toolchain_unavailable_error(reason, "/modules/a/"); }

TEST(ToolchainRecord, ReadsAValidRecordAndRefusesOthers) {
  test::TempDir dir;
  const auto record = dir.path() / "toolchain.json";
  // Padded with white space to exactly the limit.
  write(record, kValidRecord + std::string(kToolchainRecordLimit - kValidRecord.size(), ' '));
  auto loaded = load_toolchain_record(record, "/modules/a/");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->bwrap, "/usr/bin/bwrap");
  EXPECT_EQ(loaded->store, "/s");
  // The padding is gone after the round trip, so the text is rebuilt from the members and not kept
  // from the file.
  EXPECT_EQ(write_build_toolchain(*loaded), kValidRecord);

  const std::string not_readable = "this host's Web App toolchain configuration is not a readable ordinary file";
  const std::string invalid = "this host's Web App toolchain configuration is invalid";
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  std::string extra = kValidRecord;
  // Inserting at size() - 1 lands before the closing brace: the record then ends in
  // "store":"/s","x":"y"} and is still well-formed JSON.
  extra.insert(extra.size() - 1, R"(,"x":"y")");
  std::string twice = kValidRecord;
  // Two store members, /s and then /t: the record is refused instead of letting either value win.
  twice.insert(twice.size() - 1, R"(,"store":"/t")");
  // The first case holds a valid record and is one byte over the limit, so its size alone refuses
  // it, and with the "not readable" reason. The others are small enough to read and fail on their
  // content.
  const std::vector<Case> cases = {
      {"16385 bytes", kValidRecord + std::string(kToolchainRecordLimit + 1 - kValidRecord.size(), ' '), not_readable},
      {"extra member", extra, invalid},
      {"member twice", twice, invalid},
      {"missing member", R"({"format":"f","bwrap":"/b","node":"/n","pnpm_dir":"/p"})", invalid},
      {"number member", R"({"format":1,"bwrap":"/b","node":"/n","pnpm_dir":"/p","store":"/s"})", invalid},
      {"not JSON", "format=v1", invalid},
  };
  for (const auto& c : cases) {
    write(record, c.bytes);
    auto r = load_toolchain_record(record, "/modules/a/");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), unavailable_text(c.reason)) << c.name;
  }

  // Another format tag loads here; the build run refuses it.
  write(record, R"({"format":"other","bwrap":"/b","node":"/n","pnpm_dir":"/p","store":"/s"})");
  EXPECT_TRUE(load_toolchain_record(record, "/"));

  // A link to a valid record, a hard-linked record, a directory.
  write(dir.path() / "real.json", kValidRecord);
  std::filesystem::create_symlink(dir.path() / "real.json", dir.path() / "link.json");
  // The second name raises the file's link count to two. hard.json is a regular file by type, so
  // it takes the link count to tell it from an ordinary record.
  std::filesystem::create_hard_link(dir.path() / "real.json", dir.path() / "hard.json");
  std::filesystem::create_directory(dir.path() / "dir.json");
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "up");
  // The last name reaches the record that loaded a moment ago, but through a linked directory: a
  // link anywhere below the test directory refuses the path, not just one in its last part.
  for (const char* name : {"link.json", "hard.json", "dir.json", "up/toolchain.json"}) {
    auto r = load_toolchain_record(dir.path() / name, "/modules/a/");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), unavailable_text(not_readable)) << name;
  }
}

TEST(ToolchainRecord, AnAbsentRecordIsExplainedByUnavailableJson) {
  const std::string never = "this host's Web App toolchain was never prepared and recorded no reason";
  struct Case {
    std::string name;
    std::optional<std::string> failure_record;
    std::string reason;
  };
  const std::string good = R"({"format":"kavro.web-app-toolchain-unavailable/v1","reason":"node missing"})";
  // Trailing newlines are white space to JSON, so the padded record still gives its reason at the
  // limit and is ignored one byte later. A failure record that is too long, has an empty reason,
  // another tag or a third member yields no error of its own; the text for "never prepared" takes
  // its place.
  const std::vector<Case> cases = {
      {"a reason", good, "Web App toolchain preparation failed at host startup: node missing"},
      {"8192 bytes", good + std::string(kToolchainUnavailableLimit - good.size(), '\n'),
       "Web App toolchain preparation failed at host startup: node missing"},
      {"8193 bytes", good + std::string(kToolchainUnavailableLimit + 1 - good.size(), '\n'), never},
      {"empty reason", R"({"format":"kavro.web-app-toolchain-unavailable/v1","reason":""})", never},
      {"other tag", R"({"format":"kavro.web-app-toolchain-unavailable/v2","reason":"x"})", never},
      {"third member", R"({"format":"kavro.web-app-toolchain-unavailable/v1","reason":"x","at":"y"})", never},
      {"no failure record", std::nullopt, never},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps an earlier unavailable.json from answering for the case
    // that has none.
    test::TempDir dir;
    if (c.failure_record) write(dir.path() / "unavailable.json", *c.failure_record);
    // toolchain.json is never created here. The loader finds the failure record beside the path it
    // was given.
    auto r = load_toolchain_record(dir.path() / "toolchain.json", "/modules/a/");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), unavailable_text(c.reason)) << c.name;
  }
  {
    // A failure record that is a link counts as none.
    test::TempDir dir;
    write(dir.path() / "real.json", good);
    std::filesystem::create_symlink(dir.path() / "real.json", dir.path() / "unavailable.json");
    auto r = load_toolchain_record(dir.path() / "toolchain.json", "/modules/a/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), unavailable_text(never));
  }
}

TEST(ToolchainRecord, TheEnvironmentNamesTheRecordAndTheRootPath) {
  test::TempDir dir;
  ::unsetenv("KAVRO_WEB_APP_TOOLCHAIN");
  // The variable is removed first because the test process may have inherited one. Without a path
  // the message starts with the name passed in and carries no recovery text.
  auto unset = load_web_app_toolchain("web_app_packages");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(),
            "web_app_packages: toolchain_unavailable: this host's launcher supplied no Web App toolchain path");
  ::setenv("KAVRO_WEB_APP_TOOLCHAIN", (dir.path() / "missing.json").c_str(), 1);
  // The result is kept and the variable removed before the first assertion, since a failed ASSERT
  // returns at once and would leave the variable set for later tests. With a path set, the message
  // starts with build_web_app, whatever name was passed, and the root path is "/".
  auto missing = load_web_app_toolchain("web_app_packages");
  ::unsetenv("KAVRO_WEB_APP_TOOLCHAIN");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "build_web_app: toolchain_unavailable: this host's Web App toolchain was never prepared and recorded no "
            "reason. This is a host prerequisite, not this module's source; the previously activated Web App at / "
            "remains served. Recovery: correct the recorded prerequisite, then restart the local stack so it can "
            "prepare the toolchain at startup.");
}

}  // namespace
}  // namespace kavro::module_web_app
