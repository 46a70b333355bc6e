// Reading built web app generations: which requests name a generation file,
// strict activation records, and the refusals of links, second hard links
// and oversized files.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "module_refresh/web_app_files.hpp"
#include "temp_dir.hpp"

namespace kavro::module_refresh {
namespace {

namespace stdfs = std::filesystem;

// The activation record names this generation. The other one below can be reached only by a
// request that spells out its id.
constexpr std::string_view kActive = "0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c";
constexpr std::string_view kOther = "11111111-2222-4333-8444-555555555555";

void put(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// What a resolution gave, as one comparable text.
std::string outcome(const std::expected<std::optional<std::string>, std::string>& r) {
  if (!r) return "error: " + r.error();
  // The outer level of the result is the error, the inner one the optional content. A missing file
  // thus reads "nothing" and stays distinct from an empty file, which would read "file: ".
  return *r ? "file: " + **r : "nothing";
}

// Builds a small tree of two generations in a fresh temporary folder for each test, so a test may
// overwrite or delete the activation record without affecting the others. Requests go through
// resolve(), which passes the same folder names that SetUp() used; the two have to stay in step.
class WebAppFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gens = tmp.path() / "builds" / "root" / "inc" / "main";
    put(gens / kActive / "dist" / "index.html", "index");
    put(gens / kActive / "dist" / "assets" / "app.js", "app");
    // The id occurs twice in this path. A pinned request is looked up in the dist folder of the
    // generation it names, with the whole request, prefix included, as the path below it.
    put(gens / kOther / "dist" / "__web_app" / kOther / "assets" / "app.js", "pinned");
    put(gens / "active.json", R"({"generation":")" + std::string(kActive) + R"("})");
  }
  std::string resolve(std::string_view request) {
    return outcome(resolve_web_app_file(tmp.path() / "builds", "root", "inc", "main", request));
  }

  test::TempDir tmp;
  stdfs::path gens;
};

TEST_F(WebAppFilesTest, RequestsThatNameAGenerationFile) {
  struct Case {
    std::string request, want;
  };
  // An empty request stands for index.html. Malformed requests give "nothing", just as a missing
  // file does, and not an error. "/assets/app.js" would name an existing file without its leading
  // slash, so the slash alone rules it out. The string with a NUL needs its explicit length 3, or
  // the constructor would stop after "a".
  const Case cases[] = {
      {"", "file: index"},
      {"index.html", "file: index"},
      {"assets/app.js", "file: app"},
      {"assets/missing.js", "nothing"},
      {"__web_app/" + std::string(kOther) + "/assets/app.js", "file: pinned"},
      {"__web_app/NOT-A-UUID/assets/app.js", "nothing"},
      {"__web_app/" + std::string(kOther) + "/missing.js", "nothing"},
      {"config.js", "nothing"},
      {"a/../b", "nothing"},
      {"./a", "nothing"},
      {"a//b", "nothing"},
      {"/assets/app.js", "nothing"},
      {"assets/", "nothing"},
      {"a?x=1", "nothing"},
      {"a#b", "nothing"},
      {"a\\b", "nothing"},
      {std::string("a\0b", 3), "nothing"},
      {std::string(4097, 'a'), "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(resolve(c.request), c.want);
  }
}

TEST_F(WebAppFilesTest, StrictActivationRecord) {
  const std::string upper(R"({"generation":"0B6C9A6E-4F0E-4A53-9D1E-7D3F1C1A2B3C"})");
  struct Case {
    std::string record, want;
  };
  // A record that is not exactly one object with a single generation string is an invalid Web App,
  // even if the only flaw is an extra or repeated key. A well-formed record whose string is not a
  // canonical id gets the address error instead. The 1025 spaces are refused for their size,
  // before any parsing.
  const Case cases[] = {
      {R"({"generation":")" + std::string(kActive) + R"(","x":1})", "error: build_web_app: invalid active Web App"},
      {R"({"generation":")" + std::string(kActive) + R"(","generation":"a"})",
       "error: build_web_app: invalid active Web App"},
      {R"({})", "error: build_web_app: invalid active Web App"},
      {R"({"generation":7})", "error: build_web_app: invalid active Web App"},
      {R"({"generation":")" + std::string(kActive) + R"("} [])", "error: build_web_app: invalid active Web App"},
      {upper, "error: build_web_app: invalid generation address"},
      {R"({"generation":"0b6c9a6e4f0e4a539d1e7d3f1c1a2b3c"})", "error: build_web_app: invalid generation address"},
      {std::string(1025, ' '), "error: build_web_app: artifact is not a bounded ordinary file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.substr(0, 60));
    put(gens / "active.json", c.record);
    EXPECT_EQ(resolve("assets/app.js"), c.want);
  }
  // Without a record there is no active generation, which is not an error. The pinned request
  // still works, because it carries its own generation id.
  stdfs::remove(gens / "active.json");
  EXPECT_EQ(resolve("assets/app.js"), "nothing");
  EXPECT_EQ(resolve("__web_app/" + std::string(kOther) + "/assets/app.js"), "file: pinned");
}

TEST_F(WebAppFilesTest, LinksSecondHardLinksAndSizeAreRefused) {
  const auto dist = gens / kActive / "dist";
  // Both links point to valid content inside the same dist folder and are refused all the same,
  // whether the link is the file itself or a folder on the way.
  stdfs::create_symlink("assets/app.js", dist / "linked.js");
  stdfs::create_directory_symlink("assets", dist / "linkdir");
  put(tmp.path() / "outside.js", "outside");
  // A hard link is an ordinary directory entry and does not show up as a link. What gives it away
  // is the file's link count, which is 2 here.
  stdfs::create_hard_link(tmp.path() / "outside.js", dist / "twice.js");
  stdfs::create_directory(dist / "dir.js");
  EXPECT_EQ(resolve("linked.js"), "error: build_web_app: linked artifacts are refused");
  EXPECT_EQ(resolve("linkdir/app.js"), "error: build_web_app: linked artifacts are refused");
  EXPECT_EQ(resolve("twice.js"), "error: build_web_app: artifact is not a bounded ordinary file");
  EXPECT_EQ(resolve("dir.js"), "error: build_web_app: artifact is not a bounded ordinary file");

  put(tmp.path() / "big", std::string(10, 'x'));
  // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9.
  EXPECT_EQ(read_web_app_artifact(tmp.path() / "big", 10).value(), std::string(10, 'x'));
  EXPECT_EQ(read_web_app_artifact(tmp.path() / "big", 9).error(),
            "build_web_app: artifact is not a bounded ordinary file");
  EXPECT_EQ(read_web_app_artifact(tmp.path() / "absent", 9).error(), "build_web_app: artifact is unavailable");
  ::chmod((tmp.path() / "big").c_str(), 0);
  // Root can open a file whatever its mode bits say, so the failure to open can only be expected
  // for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(read_web_app_artifact(tmp.path() / "big", 10).error(), "build_web_app: cannot open artifact");
  }
}

TEST(GenerationAddressTest, OnlyTheCanonicalForm) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The braced, "urn:uuid:" and undashed spellings are ones that lenient UUID parsers take. Here
  // each address has one accepted spelling, so equal addresses are equal strings. The last id is
  // one digit short.
  const Case cases[] = {
      {"0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c", true},
      {"0B6C9A6E-4F0E-4A53-9D1E-7D3F1C1A2B3C", false},
      {"0b6c9a6e4f0e4a539d1e7d3f1c1a2b3c", false},
      {"{0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c}", false},
      {"urn:uuid:0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c", false},
      {"0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = check_generation_address(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error(), "build_web_app: invalid generation address");
    }
  }
}

TEST(ToolchainUnavailableTest, ControlsDroppedCutAndTrimmed) {
  struct Case {
    std::string name, failure, reason;
  };
  // Tab and newline survive inside the text, while other control characters go, including the
  // two-byte U+0085. Only the escape byte of a colour sequence is dropped, so "[0m" stays. The
  // limit counts bytes: 2047 plus a two-byte character makes 2049, one over 2048. The literal is
  // split because "e" and "f" would otherwise be read as further digits of the hex escapes before
  // them.
  const Case cases[] = {
      {"long text then spaces", std::string(3000, 'a') + "   ", std::string(2048, 'a')},
      {"controls",
       "a\rb\x1b[0m\tc\nd\x7f"
       "e\xc2\x85"
       "f",
       "ab[0m\tc\ndef"},
      {"trimmed", "  \n reason \t\n", "reason"},
      // A cut inside a two-byte character moves back to its start.
      {"cut at boundary", std::string(2047, 'a') + "\xc3\xa9", std::string(2047, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = toolchain_unavailable_record(c.failure);
    EXPECT_EQ(record.format, "kavro.web-app-toolchain-unavailable/v1");
    EXPECT_EQ(record.reason, c.reason);
  }
}

}  // namespace
}  // namespace kavro::module_refresh
