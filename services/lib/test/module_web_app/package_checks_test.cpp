/*
 * Pins down which package manager files a build accepts, and the exact words of each refusal. Most
 * tests are tables of input and expected text: small helpers build a file map around the one file
 * under test, and checked turns the outcome into "ok" or the error, so a single string comparison
 * covers both. The companion files in the map are valid, so the varied file alone decides the
 * result. Further tests cover package spec grammar, file selection and patch collection on a real
 * directory. The last group feeds the YAML reader directly, including texts it must refuse before
 * they reach the parser.
 */
#include "module_web_app/package_checks.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_helpers.hpp"
#include "json/yaml_reader.hpp"
#include "temp_dir.hpp"

namespace kavro::module_web_app {
namespace {

constexpr std::string_view kHost = "registry.npmjs.org";
// Enough of a lock to pass, which is needed because a missing lock is an error in its own right.
constexpr std::string_view kMinimalLock = "lockfileVersion: '9.0'\n";

std::string checked(const WebAppFiles& files) {
  auto r = check_package_files(files, kHost);
  return r ? std::string("ok") : r.error();
}

std::string with_manifest(const std::string& manifest) {
  return checked({{"package.json", manifest}, {"pnpm-lock.yaml", std::string(kMinimalLock)}});
}

// No package.json is supplied, so the "ok" rows also show that its absence is accepted.
std::string with_lock(const std::string& lock) { return checked({{"pnpm-lock.yaml", lock}}); }

TEST(PackageChecks, ManifestDependencySources) {
  struct Case {
    std::string manifest;
    std::string expected;
  };
  // Scheme, port and user part count as well as the host: http, port 8443 and "u@" are each
  // refused on the right host, while upper case, an explicit :443 and surrounding spaces pass.
  // Values that are neither text nor a list, such as 1 or {}, are passed over, as is a
  // dependencies entry that is not an object. Overrides are checked under pnpm but not at the top
  // level, and a list there is searched item by item, so "1.0.0" passes and "link:x" is named.
  const std::vector<Case> cases = {
      {R"({"dependencies":{"a":"git+https://x/y.git"}})",
       "package.json dependencies.a names 'git+https://x/y.git', which is not https://registry.npmjs.org"},
      {R"({"devDependencies":{"b":"github:u/r"}})",
       "package.json devDependencies.b names 'github:u/r', which is not https://registry.npmjs.org"},
      {R"({"optionalDependencies":{"c":"file:../c"}})",
       "package.json optionalDependencies.c names 'file:../c', which is not https://registry.npmjs.org"},
      {R"({"peerDependencies":{"d":"link:../d"}})",
       "package.json peerDependencies.d names 'link:../d', which is not https://registry.npmjs.org"},
      {R"({"dependencies":{"e":"workspace:*"}})",
       "package.json dependencies.e names 'workspace:*', which is not https://registry.npmjs.org"},
      {R"({"dependencies":{"f":"http://registry.npmjs.org/f.tgz"}})",
       "package.json dependencies.f names 'http://registry.npmjs.org/f.tgz', which is not https://registry.npmjs.org"},
      {R"({"dependencies":{"g":"https://registry.npmjs.org:8443/g.tgz"}})",
       "package.json dependencies.g names 'https://registry.npmjs.org:8443/g.tgz', which is not "
       "https://registry.npmjs.org"},
      {R"({"dependencies":{"h":"https://u@registry.npmjs.org/h.tgz"}})",
       "package.json dependencies.h names 'https://u@registry.npmjs.org/h.tgz', which is not "
       "https://registry.npmjs.org"},
      {R"({"dependencies":{"i":"https://evil.example/i.tgz"}})",
       "package.json dependencies.i names 'https://evil.example/i.tgz', which is not https://registry.npmjs.org"},
      // Ranges, aliases, shorthands, catalogs and registry URLs pass.
      {R"({"dependencies":{"a":"^1.2.3","b":"npm:c@1","d":"user/repo","e":"catalog:","f":1,"g":{},
          "h":" https://REGISTRY.npmjs.org:443/h.tgz "}})",
       "ok"},
      {R"({"overrides":{"a":"file:../a"}})", "ok"},
      {R"({"pnpm":{"overrides":{"a":"file:../a"}}})",
       "package.json pnpm.overrides.a names 'file:../a', which is not https://registry.npmjs.org"},
      {R"({"pnpm":{"overrides":{"a":["1.0.0","link:x"]}}})",
       "package.json pnpm.overrides.a names 'link:x', which is not https://registry.npmjs.org"},
      {R"({"dependencies":"git+x"})", "ok"},
      {"{", "package.json is not valid JSON"},
      {"[]", "package.json is not a JSON object"},
  };
  // Streaming the input into the failure message identifies the row, since all rows share this one
  // assertion.
  for (const auto& c : cases) EXPECT_EQ(with_manifest(c.manifest), c.expected) << c.manifest;
}

TEST(PackageChecks, LockShapeAndResolutions) {
  struct Case {
    std::string lock;
    std::string expected;
  };
  // A bad resolution is reported under its package key, other values under their full path. In
  // "importers...dependencies" the middle dot is the key "." itself and the outer two are
  // separators. A tarball that is not text, such as 12, is shown as ''. An empty lock is refused
  // as invalid YAML, whereas an empty workspace file passes further down.
  const std::vector<Case> cases = {
      {"", "pnpm-lock.yaml is not valid YAML"},
      {"a: 1\n---\nb: 2\n", "pnpm-lock.yaml is not valid YAML"},
      {"a: [\n", "pnpm-lock.yaml is not valid YAML"},
      {"- a\n- b\n", "pnpm-lock.yaml is not a mapping"},
      {"\xff: 1\n", "pnpm-lock.yaml is not UTF-8"},
      {"packages: [1]\n", "pnpm-lock.yaml packages is not a mapping"},
      {"packages:\n  a@1.0.0:\n    resolution: {integrity: sha512-x}\n", "ok"},
      {"packages:\n  a@1.0.0:\n    resolution: x\n", "pnpm-lock.yaml a@1.0.0 names a resolution that is not a mapping"},
      {"packages:\n  a@1.0.0:\n    resolution: {tarball: 12}\n",
       "pnpm-lock.yaml a@1.0.0 names '', which is not https://registry.npmjs.org"},
      {"packages:\n  a@1.0.0:\n    resolution: {tarball: 'https://registry.npmjs.org/a/-/a-1.0.0.tgz'}\n", "ok"},
      {"packages:\n  a@1.0.0:\n    resolution: {tarball: 'https://evil.example/a.tgz'}\n",
       "pnpm-lock.yaml a@1.0.0 names 'https://evil.example/a.tgz', which is not https://registry.npmjs.org"},
      {"packages:\n  a@1.0.0:\n    resolution: {directory: 'https://registry.npmjs.org/'}\n", "ok"},
      {"packages:\n  a@1.0.0:\n    resolution: {directory: ../a}\n",
       "pnpm-lock.yaml a@1.0.0 names '../a', which is not https://registry.npmjs.org"},
      {"importers:\n  .:\n    dependencies:\n      a:\n        version: link:../a\n",
       "pnpm-lock.yaml importers...dependencies.a.version names 'link:../a', which is not https://registry.npmjs.org"},
      {"settings:\n  x: file:y\n", "pnpm-lock.yaml settings.x names 'file:y', which is not https://registry.npmjs.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_lock(c.lock), c.expected) << c.lock;
  // A valid manifest does not make up for the missing lock.
  EXPECT_EQ(checked({{"package.json", "{}"}}), "pnpm-lock.yaml is missing");
}

TEST(PackageChecks, PatchedDependencyPaths) {
  // An entry may be a plain path or a mapping with a path key, and the same rule applies to both
  // forms.
  const auto lock = [](const std::string& entry) { return "patchedDependencies:\n  a@1: " + entry + "\n"; };
  EXPECT_EQ(with_lock(lock("patches/a.patch")), "ok");
  EXPECT_EQ(with_lock(lock("patches/a/b.patch")), "ok");
  EXPECT_EQ(with_lock(lock("{path: patches/a.patch, hash: abc}")), "ok");
  EXPECT_EQ(with_lock(lock("{hash: abc}")),
            "pnpm-lock.yaml a@1 names a patchedDependencies entry without a path under patches/");
  EXPECT_EQ(with_lock("patchedDependencies: [a]\n"), "pnpm-lock.yaml patchedDependencies is not a mapping");
  // Each path breaks one condition: no file below patches/, a leading "./" or "/", an empty, "."
  // or ".." segment, a backslash, or a URL.
  for (const char* bad : {"patches", "patches/", "./patches/x", "/patches/x", "patches//x", "patches/../x",
                          "patches/./x", "'patches/a\\b'", "'https://x/patches/a'"}) {
    // The message shows the value after YAML parsing, so the quotes around an entry have to come
    // off before comparing: 'patches/a\b' in the file is reported as patches/a\b.
    const std::string shown =
        std::string(bad).starts_with('\'') ? std::string(bad).substr(1, std::string(bad).size() - 2) : std::string(bad);
    EXPECT_EQ(with_lock(lock(bad)), "pnpm-lock.yaml a@1 names '" + shown + "', which is not a path under patches/")
        << bad;
  }
}

// Anything in the workspace file beyond what a build needs could steer pnpm
// (a registries entry outranks the service's own --registry flag).
TEST(PackageChecks, WorkspaceFileHoldsOnlyWhatABuildNeeds) {
  // The valid lock is there so that the outcome depends on the workspace text alone.
  const auto with_workspace = [](const std::string& workspace) {
    return checked({{"pnpm-lock.yaml", std::string(kMinimalLock)}, {"pnpm-workspace.yaml", workspace}});
  };
  constexpr std::string_view kOnly =
      "pnpm-workspace.yaml may hold only packages, catalog, catalogs, onlyBuiltDependencies and "
      "ignoredBuiltDependencies; it also sets ";
  struct Case {
    std::string workspace;
    std::string expected;
  };
  // An unlisted key is refused by name whatever its value, even one like overrides that the
  // manifest may carry. Listed keys still have their values checked: package globs may be negated
  // with "!" but not be absolute, climb with ".." or carry a scheme, and catalog values must be
  // version texts that pass the same source rule as dependencies.
  const std::vector<Case> cases = {
      {"", "ok"},
      {"# nothing\n", "ok"},
      {"packages:\n  - \".\"\n", "ok"},
      {"packages: ['apps/*', '!apps/old']\ncatalog: {react: ^18.2.0}\ncatalogs: {legacy: {react: '17'}}\n"
       "onlyBuiltDependencies: [esbuild]\nignoredBuiltDependencies: ['@swc/core']\n",
       "ok"},
      {"registries:\n  '@evilscope': http://127.0.0.1:18777/\n", std::string(kOnly) + "'registries'"},
      {"registry: http://127.0.0.1:18777/\n", std::string(kOnly) + "'registry'"},
      {"'@evilscope:registry': http://127.0.0.1:18777/\n", std::string(kOnly) + "'@evilscope:registry'"},
      {"packages: ['.']\nhttpsProxy: http://127.0.0.1:3128\n", std::string(kOnly) + "'httpsProxy'"},
      {"storeDir: /tmp/elsewhere\n", std::string(kOnly) + "'storeDir'"},
      {"overrides: {a: 'https://evil.example/a.tgz'}\n", std::string(kOnly) + "'overrides'"},
      {"- packages\n", "pnpm-workspace.yaml is not a mapping"},
      {"packages: [\n", "pnpm-workspace.yaml is not valid YAML"},
      {"packages: .\n", "pnpm-workspace.yaml packages is not a list"},
      {"packages: ['/etc']\n", "pnpm-workspace.yaml packages holds '/etc', which is not allowed"},
      {"packages: ['../other']\n", "pnpm-workspace.yaml packages holds '../other', which is not allowed"},
      {"packages: ['a/../../b']\n", "pnpm-workspace.yaml packages holds 'a/../../b', which is not allowed"},
      {"packages: ['link:x']\n", "pnpm-workspace.yaml packages holds 'link:x', which is not allowed"},
      {"onlyBuiltDependencies: ['esbuild@1']\n",
       "pnpm-workspace.yaml onlyBuiltDependencies holds 'esbuild@1', which is not allowed"},
      {"catalog: {a: 'http://127.0.0.1:18777/a.tgz'}\n",
       "pnpm-workspace.yaml catalog.a names 'http://127.0.0.1:18777/a.tgz', which is not https://registry.npmjs.org"},
      {"catalogs: {x: {a: 'git+ssh://h/r'}}\n",
       "pnpm-workspace.yaml catalogs.x.a names 'git+ssh://h/r', which is not https://registry.npmjs.org"},
      {"catalog: {a: {version: '1'}}\n", "pnpm-workspace.yaml catalog.a is not a version text"},
      {"catalogs: [a]\n", "pnpm-workspace.yaml catalogs is not a mapping"},
      // A lone CR ends a line for YAML (and pnpm) as LF and CR LF do, so no
      // line-end form lets a mapping pass as one long comment.
      {"# workspace\rpackages:\r  - '.'\rregistries:\r  '@evilscope': http://127.0.0.1:18777/\r",
       std::string(kOnly) + "'registries'"},
      {"# workspace\r\nregistries:\r\n  '@evilscope': http://127.0.0.1:18777/\r\n",
       std::string(kOnly) + "'registries'"},
      {"# a\n# b\rstoreDir: /tmp/elsewhere\n", std::string(kOnly) + "'storeDir'"},
      {"# only\r# comments\r\n\r", "ok"},
      {"packages:\r  - '.'\r", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_workspace(c.workspace), c.expected) << c.workspace;
  // The byte 0xff never occurs in UTF-8, so the text is refused although its YAML structure is
  // sound.
  EXPECT_EQ(with_workspace("packages: ['\xff']\n"), "pnpm-workspace.yaml is not UTF-8");
}

TEST(PackageChecks, PackageSpecGrammar) {
  struct Case {
    std::string spec;
    bool without_range;
    bool with_range;
  };
  // The two flags say whether the spec is valid when a range is not allowed and when it is. A
  // leading "@" marks a scope, so in "@types/node@20" it is the second "@" that starts the range.
  // Scope and name each have their own limit of 214 characters, which is why a spec of 1 + 214 + 1
  // + 214 = 430 passes; a range may have 64. Ranges with spaces or comparison signs and aliases
  // with a colon are refused either way.
  const std::vector<Case> cases = {
      {"react", true, true},
      {"@types/node", true, true},
      {"@types/node@20", false, true},
      {"react@^18.2.0", false, true},
      {"vite@latest", false, true},
      {"a@>=1 <2", false, false},
      {"a@npm:b", false, false},
      {"a@", false, false},
      {"@types", false, false},
      {"@types/", false, false},
      {"React", false, false},
      {"@Types/node", false, false},
      {".hidden", false, false},
      {"", false, false},
      {std::string(214, 'a'), true, true},
      {std::string(215, 'a'), false, false},
      {"@" + std::string(214, 's') + "/" + std::string(214, 'p'), true, true},
      {"@s/" + std::string(215, 'p'), false, false},
      {"a@" + std::string(64, '1'), false, true},
      {"a@" + std::string(65, '1'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_npm_package_spec(c.spec, false), c.without_range) << c.spec;
    EXPECT_EQ(is_valid_npm_package_spec(c.spec, true), c.with_range) << c.spec;
  }
}

TEST(PackageChecks, SelectionTakesOnlyPackageManagerFiles) {
  // Matching is by exact, case-sensitive path from the root: "Patches/b.patch", a plain file
  // called "patches" and the nested "src/package.json" are all left out.
  const WebAppFiles files = {{"package.json", "p"},     {"pnpm-lock.yaml", "l"},  {"pnpm-workspace.yaml", "w"},
                             {"patches/a.patch", "a"},  {"Patches/b.patch", "b"}, {"patches", "f"},
                             {"src/package.json", "s"}, {"index.html", "i"}};
  const auto selected = select_package_files(files);
  EXPECT_EQ(
      selected,
      (WebAppFiles{
          {"package.json", "p"}, {"pnpm-lock.yaml", "l"}, {"pnpm-workspace.yaml", "w"}, {"patches/a.patch", "a"}}));
}

TEST(PackageChecks, PatchCollectionLimitsAndLinks) {
  test::TempDir dir;
  const auto base = dir.path();
  const auto patches = base / "patches";
  // 255 files spread over d0 and d1, plus last.patch, make exactly the 256 allowed, so the count
  // has to run across subdirectories.
  for (int i = 0; i < 255; ++i) test::write_file(patches / ("d" + std::to_string(i % 2)) / std::to_string(i), "x");
  test::write_file(patches / "last.patch", "y");
  // The pipe must be skipped without being opened or counted: opening a pipe for reading can block
  // while nobody writes to it, and counting it would make 257 entries.
  ASSERT_EQ(::mkfifo((patches / "pipe").c_str(), 0600), 0);
  WebAppFiles files;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  ASSERT_TRUE(collect_patch_files(base, patches, files, count, bytes));
  EXPECT_EQ(files.size(), 256U);
  EXPECT_EQ(files.at("patches/last.patch"), "y");
  EXPECT_TRUE(files.contains("patches/d1/1"));

  // An empty file adds no bytes, so the refusal here comes from the file count alone.
  test::write_file(patches / "one-more", "");
  // The map, the count and the byte total are all cleared before each further call, so that
  // nothing from the previous call can affect its result.
  files.clear();
  count = 0;
  bytes = 0;
  EXPECT_EQ(collect_patch_files(base, patches, files, count, bytes).error(), "patches exceed 256 files or 32 MiB");

  std::filesystem::remove_all(patches);
  // One file of exactly kMaxPatchBytes passes; the single byte added next takes the total over the
  // limit while the count is just two.
  test::write_file(patches / "big", std::string(kMaxPatchBytes, 'b'));
  files.clear();
  count = 0;
  bytes = 0;
  EXPECT_TRUE(collect_patch_files(base, patches, files, count, bytes));
  test::write_file(patches / "more", "1");
  files.clear();
  count = 0;
  bytes = 0;
  EXPECT_FALSE(collect_patch_files(base, patches, files, count, bytes));

  std::filesystem::remove_all(patches);
  test::write_file(patches / "sub" / "a", "a");
  // The link points to the regular file beside it, so it is refused for being a link, not for
  // where it leads.
  std::filesystem::create_symlink("a", patches / "sub" / "l");
  files.clear();
  count = 0;
  bytes = 0;
  EXPECT_EQ(collect_patch_files(base, patches, files, count, bytes).error(), "patches cannot contain a symlink");
}

TEST(YamlDocument, PlainScalarsFollowTheCoreSchema) {
  auto doc = json::read_yaml_document("a: 12\nb: '12'\nc: true\nd: ~\ne: 1.5\nf: 0x1f\n");
  ASSERT_TRUE(doc);
  // Quoting keeps '12' a string while the bare 12 becomes a number; "~" reads as null, and 0x1f is
  // 16 + 15 = 31.
  EXPECT_EQ(*doc, nlohmann::json::parse(R"({"a":12,"b":"12","c":true,"d":null,"e":1.5,"f":31})"));
}

// The same document with every line-end form reads alike, and the nesting
// bound sees lines ended by a lone CR.
TEST(YamlDocument, EveryLineBreakFormEndsALine) {
  // "c" has its value spread over two lines, which YAML folds into one space, giving "d e".
  const auto expected = nlohmann::json::parse(R"({"a":{"b":[1,"x"]},"c":"d e"})");
  for (const std::string eol : {"\n", "\r", "\r\n"}) {
    const auto text =
        "# c" + eol + "a:" + eol + "  b:" + eol + "    - 1" + eol + "    - x" + eol + "c: d" + eol + "  e" + eol;
    const auto doc = json::read_yaml_document(text);
    ASSERT_TRUE(doc) << testing::PrintToString(text);
    EXPECT_EQ(*doc, expected) << testing::PrintToString(text);
  }
  std::string deep;
  // Each key sits one space deeper than the one before, giving 400 levels without a single LF. A
  // check that ended lines at LF alone would see one long line and miss the depth.
  for (int i = 0; i < 400; ++i) deep += std::string(static_cast<std::size_t>(i), ' ') + "k:\r";
  EXPECT_FALSE(json::yaml_nesting_within_limit(deep));
  EXPECT_FALSE(json::read_yaml_document(deep));
}

TEST(YamlDocument, ControlCharactersAreRefusedBeforeTheParserSeesThem) {
  // A fuzzer's find: yaml-cpp made nodes without end on this text.
  const std::string nul_after_markers = ",--- a\n--- b\n" + std::string(60, '\0');
  // The 60 NUL bytes are added as a std::string with a length, because a C string literal would be
  // cut at the first of them.
  EXPECT_FALSE(json::read_yaml_document(nul_after_markers).has_value());
  EXPECT_FALSE(json::read_yaml_document("a: 1\x01\n").has_value());
  EXPECT_FALSE(json::read_yaml_document("a: 1\x7f\n").has_value());
  // Tabs and either line end stay readable.
  auto doc = json::read_yaml_document("a:\t1\r\nb: 2\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, nlohmann::json::parse(R"({"a":1,"b":2})"));
}

// A fuzzer's find: yaml-cpp reads a "," outside any flow collection as the
// start of one empty document after another and built them until memory ran
// out; such a text is refused, and commas where YAML has them still read.
TEST(YamlDocument, AStrayFlowEntryIsRefusedNotExpandedForever) {
  // The line breaks stand in an ordinary literal, as a raw string would keep "\n" as a backslash
  // and an "n".
  const std::string found =
      R"yaml(!b&aLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLc*c, inar&a yfo'e":LLLLLLLLLLLLLLLL(LLLLRLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLc*c, *, *b])yaml"
      "\n\n";
  // A comma is refused alone, after a quoted scalar and at the end of a line, so the check cannot
  // look just at the first character.
  for (const std::string& text : {std::string(","), std::string("'a', b"), std::string("\"a\",\n"), found}) {
    EXPECT_FALSE(json::read_yaml_document(text).has_value()) << testing::PrintToString(text);
  }
  // In "x, y" the comma is part of a plain scalar, and inside brackets or braces it separates
  // entries; neither may be mistaken for a stray one.
  const auto doc = json::read_yaml_document("a: x, y\nb: [1, 2]\nc: {d: 3, e: 4}\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, nlohmann::json::parse(R"({"a":"x, y","b":[1,2],"c":{"d":3,"e":4}})"));
}

}  // namespace
}  // namespace kavro::module_web_app
