// Build paths, digests, staging, output admission and activation on a real
// file system.

#include "module_web_app/build_workspace.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "registry/module_chain.hpp"
#include "temp_dir.hpp"
#include "toolchain_fixture.hpp"

namespace kavro::module_web_app {
namespace {

// Shared by the output and activation tests. Its first six characters, "0f8e4a", differ from the
// "111111" of the other generation used below, so the two building directories get different
// names.
const std::string kGeneration = "0f8e4a52-5c3b-4d55-9b0e-3a1d2c4b5e6f";

// Uses lstat, so a symbolic link would report its own mode instead of its target's. The mask drops
// the file type and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the
// expectation is recorded and the zeroed struct yields 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(BuildPath, ValidityTable) {
  struct Case {
    std::string path;
    bool valid;
  };
  // The two long strings pin the limit: 4096 bytes pass, 4097 do not. The NUL case passes its
  // length, 3, because construction from a bare literal would stop at the NUL and leave "a", a
  // valid path.
  const std::vector<Case> cases = {
      {"a/b.js", true},
      {"index.html", true},
      {std::string(4096, 'x'), true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a#b", false},
      {"a?b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {std::string(4097, 'x'), false},
      {".", false},
      {"..", false},
  };
  // The path is cut to 20 characters so that a failure on a 4096-byte case stays readable.
  for (const auto& c : cases) EXPECT_EQ(is_valid_build_path(c.path), c.valid) << c.path.substr(0, 20);
}

// An empty map hashes like zero bytes of input, so no entry count or header goes into the digest.
// Each length precedes its data as eight bytes, high byte first: for {"a", "b"} that makes 8 + 1 +
// 8 + 1 = 18 bytes.
TEST(FileMapDigest, LengthsFrameEveryEntry) {
  const WebAppFiles base = {{"a.js", "xy"}, {"b/c.css", "z"}};
  EXPECT_EQ(file_map_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string digest = file_map_sha256(base);
  EXPECT_EQ(digest.size(), 64u);
  // Both variants keep every length equal to the base and change one byte, first in a path and
  // then in a content, so path and content must each reach the hash.
  EXPECT_NE(file_map_sha256({{"a.jt", "xy"}, {"b/c.css", "z"}}), digest);
  EXPECT_NE(file_map_sha256({{"a.js", "xz"}, {"b/c.css", "z"}}), digest);
  // A byte moved from the end of a path into its content: same concatenation, other digest.
  EXPECT_NE(file_map_sha256({{"a.j", "sxy"}, {"b/c.css", "z"}}), digest);
  // One entry (path + 8-byte length, content + 8-byte length) computed by hand.
  EXPECT_EQ(file_map_sha256({{"a", "b"}}), crypto::sha256_hex(std::string("\0\0\0\0\0\0\0\1a\0\0\0\0\0\0\0\1b", 18)));
}

// An empty chain gives the bare root. Each link appends "modules/", its key and a slash, so the
// result ends in a slash at any depth.
TEST(WebAppPath, RootAndNestedModules) {
  EXPECT_EQ(module_web_app_path(registry::ModuleChain{}), "/");
  registry::ModuleChain chain(2);
  chain[0].key = "a";
  chain[1].key = "b";
  EXPECT_EQ(module_web_app_path(chain), "/modules/a/modules/b/");
  EXPECT_EQ(join_path3("/builds", "m", "i", "s"), std::filesystem::path("/builds/m/i/s"));
}

TEST(ArtifactDir, CreatesPrivateComponentsAndRefusesLinks) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "kept");
  // Set explicitly because the mode from create_directory depends on the umask. The later 0755
  // check then shows that an existing directory keeps its mode while newly made components get
  // 0700.
  std::filesystem::permissions(dir.path() / "kept", std::filesystem::perms(0755));
  const auto target = dir.path() / "kept" / "m" / "i" / "s";
  ASSERT_TRUE(ensure_private_artifact_dir(target.native())) << target;
  EXPECT_EQ(mode_of(dir.path() / "kept"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "kept" / "m"), 0700u);
  EXPECT_EQ(mode_of(target), 0700u);
  // A second call on an existing directory succeeds, and the doubled slash and "." component are
  // tolerated. A ".." component is refused below, even in an absolute path.
  EXPECT_TRUE(ensure_private_artifact_dir(target.native() + "//./"));

  // The link leads to a real directory, so code that followed it would succeed in creating "m".
  // The expected refusal shows that a link is rejected even as an intermediate component.
  std::filesystem::create_directory_symlink(dir.path() / "kept", dir.path() / "link");
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "build_web_app: host artifact directory must be absolute"},
      {"relative/dir", "build_web_app: host artifact directory must be absolute"},
      {"/a/../b", "build_web_app: host artifact directory must be absolute"},
      {(dir.path() / "link" / "m").native(), "build_web_app: artifact path is not an ordinary directory"},
      {(dir.path() / "file" / "m").native(), "build_web_app: artifact path is not an ordinary directory"},
  };
  for (const auto& c : cases) {
    auto r = ensure_private_artifact_dir(c.path);
    // ASSERT leaves the whole test at the first unexpected success, so error() is read just for a
    // failed result.
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.text) << c.path;
  }
}

TEST(StageFileMap, WritesPrivateFilesAndRefusesToOverwrite) {
  test::TempDir dir;
  const auto staged = dir.path() / "w" / "source";
  // Neither "w" nor "source" exists yet, so staging has to create the root's parents as well as
  // the nested "src/deep".
  ASSERT_TRUE(stage_file_map(staged, {{"index.html", "<p>"}, {"src/deep/main.ts", "x"}}));
  EXPECT_EQ(test::read_file(staged / "src/deep/main.ts"), "x");
  EXPECT_EQ(mode_of(staged / "index.html"), 0600u);
  // A file and a directory of the same name: the second entry cannot be staged.
  auto clash = stage_file_map(dir.path() / "clash", {{"a", "1"}, {"a/b", "2"}});
  // The error names the directory because "a" already exists as a regular file when "a/b" needs it
  // as its parent.
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "build_web_app: cannot stage build directory");
  // The existing root directory is accepted; it is the existing file that stops the call, and its
  // old content "<p>" must survive.
  auto again = stage_file_map(staged, {{"index.html", "new"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "build_web_app: cannot stage build file");
  EXPECT_EQ(test::read_file(staged / "index.html"), "<p>");
  auto invalid = stage_file_map(dir.path() / "bad", {{"a/../b", "1"}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "build_web_app: invalid build path");
}

// A small admitted output: the document mentions the versioned asset prefix and a script lies
// beneath it. The table below varies it, mostly one entry at a time.
WebAppFiles good_output() {
  const std::string assets = versioned_asset_prefix(kGeneration);
  return {{"index.html", "<script src=\"./" + assets + "index-1.js\"></script>"}, {assets + "index-1.js", "x"}};
}

TEST(CheckBuildOutput, AdmissionTable) {
  const std::string assets = versioned_asset_prefix(kGeneration);
  EXPECT_TRUE(check_build_output(good_output(), kGeneration));
  struct Case {
    std::string name;
    WebAppFiles output;
    std::string text;  // empty: admitted
  };
  // Adds or replaces one entry in a fresh copy, so no case affects another.
  auto with = [&](std::string path, std::string bytes) {
    auto o = good_output();
    o[std::move(path)] = std::move(bytes);
    return o;
  };
  auto index = [&](std::string bytes) { return with("index.html", std::move(bytes)); };
  std::string big(1048577, 'a');
  // Overwrites as many bytes as it inserts, so the size stays at 1048577, one past 1 MiB. The
  // prefix at the front lets the version cut to 1048576 bytes pass the asset check, leaving size
  // as the difference between the two cases.
  big.replace(0, assets.size(), assets);
  // The admitted cases at the end mark the edges of the reserved names: "config.js" is refused at
  // the root but allowed in "sub", and ".envrc" passes although ".env" and ".env.local" do not.
  // The style sheet case has the prefix in its document, yet fails for want of a script.
  const std::vector<Case> cases = {
      {"invalid path", with("a//b", "x"), "build_web_app: invalid output path"},
      {"no index", {{assets + "a.js", "x"}}, "build_web_app: build produced no index.html"},
      {"empty index", index(""), "build_web_app: invalid Web App document"},
      {"index past 1 MiB", index(big), "build_web_app: invalid Web App document"},
      {"index at 1 MiB", index(big.substr(0, 1048576)), ""},
      {"index not UTF-8", index(assets + "\xff"), "build_web_app: Web App document is not UTF-8"},
      {"index without the asset prefix", index("<p>"),
       "build_web_app: Vite output must retain the host's versioned asset directory"},
      {"only a style sheet",
       {{"index.html", assets}, {assets + "a.css", "x"}},
       "build_web_app: Vite output must retain the host's versioned asset directory"},
      {"config.js", with("config.js", "x"), "build_web_app: build output contains a reserved host path"},
      {".env.local", with("assets/.env.local", "x"), "build_web_app: build output contains a reserved host path"},
      {".env", with(".env", "x"), "build_web_app: build output contains a reserved host path"},
      {".kavro", with("x/.kavro/y", "x"), "build_web_app: build output contains a reserved host path"},
      {"other generation", with("__web_app/other/assets/a.js", "x"),
       "build_web_app: build output contains a reserved host path"},
      {"sub/config.js", with("sub/config.js", "x"), ""},
      {".envrc", with(".envrc", "x"), ""},
  };
  for (const auto& c : cases) {
    auto r = check_build_output(c.output, kGeneration);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.text) << c.name;
    }
  }
}

TEST(ActivateGeneration, PublishesAndSelectsKeepingThePrevious) {
  test::TempDir dir;
  const auto build_dir = dir.path() / "builds" / "m" / "i" / "s";
  ASSERT_TRUE(ensure_private_artifact_dir(build_dir.native()));
  const std::string first = "11111111-1111-4111-8111-111111111111";
  for (const std::string& generation : {first, kGeneration}) {
    // The ready tree sits below build_dir, so publishing can rename it within one file system.
    const auto ready = build_dir / (".building-" + generation.substr(0, 6)) / "ready";
    ASSERT_TRUE(stage_file_map(ready / "dist", {{"index.html", generation}}));
    auto r = activate_generation(build_dir, ready, generation);
    ASSERT_TRUE(r) << r.error();
  }
  // The generation activated last is the selected one, while the earlier tree stays readable under
  // its own name.
  EXPECT_EQ(test::read_file(build_dir / "active.json"), "{\"generation\":\"" + kGeneration + "\"}");
  EXPECT_EQ(mode_of(build_dir / "active.json"), 0600u);
  EXPECT_EQ(test::read_file(build_dir / first / "dist" / "index.html"), first);
  EXPECT_EQ(test::read_file(build_dir / kGeneration / "dist" / "index.html"), kGeneration);

  // The same name again fails at the publishing rename and changes nothing.
  const auto ready = build_dir / ".building-again" / "ready";
  ASSERT_TRUE(stage_file_map(ready / "dist", {{"index.html", "other"}}));
  // Reuses the older name while kGeneration is selected. Were the selection written before the
  // rename, active.json would now name the older generation despite the failure.
  auto again = activate_generation(build_dir, ready, first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "build_web_app: cannot publish completed Web App");
  EXPECT_EQ(test::read_file(build_dir / "active.json"), "{\"generation\":\"" + kGeneration + "\"}");
  EXPECT_EQ(test::read_file(build_dir / first / "dist" / "index.html"), first);
  // The failed call leaves the staged tree where it was.
  EXPECT_TRUE(std::filesystem::exists(ready / "dist" / "index.html"));
  // Looks at the direct entries of build_dir, where neither the successful activations nor the
  // failed one may leave a temporary file.
  for (const auto& entry : std::filesystem::directory_iterator(build_dir)) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace kavro::module_web_app
