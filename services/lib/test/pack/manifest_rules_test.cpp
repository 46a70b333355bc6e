// The naming, version and dependency rules a pack manifest is held to.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "pack/archive_limits.hpp"
#include "pack/install_rows.hpp"
#include "pack/manifest_rules.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "temp_dir.hpp"

namespace kavro::pack {
namespace {

// Holds names, versions, requirements, API paths and whole manifests to their rules, mostly
// through tables whose entries sit just inside and just outside a limit. The first tests check
// plain strings; the later ones write pack.json into a temporary folder, or a small module tree,
// and look at which error comes back. Message texts are compared in full in nearly all cases, so
// rewording an error or reordering the checks shows up here.
constexpr std::string_view kVersionText = "a pack version is major.minor.patch with no prerelease or build";
// Reported when the operator is not recognised; a known operator followed by a bad number gives
// the version text instead.
constexpr std::string_view kRequirementText = "a pack dependency version is *, >=X.Y.Z, or =X.Y.Z";

TEST(PackNames, LowercaseWordsAreOneToSixtyFourLettersOrDigitsAfterALetter) {
  for (const auto& word : std::vector<std::string>{"a", "a1", std::string(64, 'z')})
    EXPECT_TRUE(is_lowercase_word(word)) << word;
  // The accented word fails because its last letter is two non-ASCII bytes in UTF-8, and 65
  // letters is one past the limit.
  for (const auto& word : std::vector<std::string>{"", "1a", "a_b", "a-b", "Ab", "caf\xC3\xA9", std::string(65, 'z')}) {
    EXPECT_FALSE(is_lowercase_word(word)) << word;
  }
}

TEST(PackVersions, ThreePlainNumbersAndThreeRequirementForms) {
  // The large number is the highest an unsigned 64-bit integer holds. One more, in the next list,
  // must be refused and not wrap round to 0.
  for (const auto* text : {"0.0.0", "1.2.3", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_pack_version(text).has_value()) << text;
  }
  for (const auto* text :
       {"01.2.3", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", "1.2.3+build", " 1.2.3", "18446744073709551616.0.0", ""}) {
    EXPECT_EQ(parse_pack_version(text).error(), kVersionText) << text;
  }
  struct Case {
    const char* requirement;
    // Holding the answer and the error in one string lets a single table cover all three outcomes.
    std::string_view expected;  // "true", "false" or the error text
  };
  // Numbers are compared as numbers: 1.4.0 does not meet >=1.10.0 because 4 is less than 10,
  // though as text it would sort later. In =<1.4.0 the = is taken as the operator and <1.4.0 then
  // fails as a version, while == and => are refused as operators.
  const Case cases[] = {
      {"*", "true"},
      {">=1.2.0", "true"},
      {">=1.4.0", "true"},
      {">=1.10.0", "false"},
      {"=1.4.0", "true"},
      {"=1.4.1", "false"},
      {"==1.4.0", kRequirementText},
      {"=>1.4.0", kRequirementText},
      {"=<1.4.0", kVersionText},
      {"=", kVersionText},
      {">=", kVersionText},
      {"<2.0.0", kRequirementText},
      {"^1.0.0", kRequirementText},
      {"~1.4", kRequirementText},
      {"* ", kRequirementText},
      {"", kRequirementText},
  };
  for (const auto& c : cases) {
    const auto met = pack_version_satisfies(c.requirement, "1.4.0");
    // An unmet requirement is a value of false, not an error, so the result is tested before its
    // content.
    const std::string got = met ? (*met ? "true" : "false") : met.error();
    EXPECT_EQ(got, c.expected) << c.requirement;
  }
  // Even *, which accepts every version, does not excuse a malformed installed version.
  EXPECT_EQ(pack_version_satisfies("*", "1.4").error(), kVersionText);
}

TEST(PackNames, PrefixedSchemaNamesAndApiPaths) {
  const std::string rest64 = "d" + std::string(63, 'x');
  struct Case {
    std::string name;
    bool passes;
  };
  // The 64-character limit applies to the part after crm__, so a name of 5 + 64 = 69 characters
  // passes and 70 fails. The crmx and cr entries catch a check that compares too little of the
  // prefix or reads past a short name.
  const Case schema_names[] = {
      {"crm__deal", true},
      {"crm__deal_2", true},
      {"crm__" + rest64, true},
      {"crm__" + rest64 + "x", false},
      {"crm__", false},
      {"crm_deal", false},
      {"crm__2x", false},
      {"crm__Deal", false},
      {"crmx__deal", false},
      {"crm", false},
      {"cr", false},
      {"crm__d\u00e9al", false},
  };
  for (const auto& c : schema_names) EXPECT_EQ(is_prefixed_schema_name("crm", c.name), c.passes) << c.name;

  const std::string segment64 = "a" + std::string(63, 'b');
  // The sum is 6 + 64 + 1 + 64 + 1 + 64 = 200. The path below trades the last 64 letters for 63
  // and /d, one byte more, so only the total length can refuse it.
  const std::string long_path =  // 200 bytes
      "/acme/" + std::string(64, 'a') + "/" + std::string(64, 'b') + "/" + std::string(64, 'c');
  const std::string over_long_path =  // 201 bytes, every segment good
      "/acme/" + std::string(64, 'a') + "/" + std::string(64, 'b') + "/" + std::string(63, 'c') + "/d";
  // Hyphens are allowed inside a segment, but each segment starts with a lowercase letter. A
  // doubled or trailing slash fails because it leaves an empty segment, and the prefix alone is
  // not a path.
  const Case api_paths[] = {
      {"/acme/orders", true},
      {"/acme/orders/by-day", true},
      {"/acme/" + segment64, true},
      {"/acme/" + segment64 + "b", false},
      {long_path, true},
      {over_long_path, false},
      {"/acme", false},
      {"/acme/", false},
      {"/acme/Orders", false},
      {"/acme//orders", false},
      {"/acme/orders/", false},
      {"/acme/1st", false},
      {"acme/orders", false},
      {"/acmex/orders", false},
      {"/ac/orders", false},
      {"", false},
      {"/acme/or ders", false},
  };
  for (const auto& c : api_paths) EXPECT_EQ(is_pack_api_path("acme", c.name), c.passes) << c.name;

  // The sense is the reverse of parse_pack_version: an empty optional means the version is good,
  // and a value is the error text.
  EXPECT_EQ(validate_pack_version("1.2.3"), std::nullopt);
  for (const char* bad : {"", "1.2", "1.2.3-rc1", "1.2.3+b", "01.2.3", " 1.2.3", "1.2.x"}) {
    EXPECT_EQ(validate_pack_version(bad), std::optional<std::string>(kVersionText)) << bad;
  }
}

// A null web entry or screens kept in the pack itself gives an empty optional, which is a
// successful answer. A missing pack.json is an error instead.
TEST(PackManifestRules, SeparateScreenRepositoryIsAWebFrontend) {
  test::TempDir folder;
  // The argument is pasted in as raw JSON, so it must be a complete value such as null or an
  // object. Each call replaces the previous manifest.
  const auto write = [&](std::string_view web) {
    test::write_file(
        folder.path() / "pack.json",
        fmt::format(R"({{"id":"shop","name":"shop","version":"1.0.0","prefix":"shop","kavro":"*","web":{}}})", web));
  };
  EXPECT_EQ(find_separate_screen_repository(folder.path()).error(), "a pack repository needs pack.json at its root");
  write("null");
  EXPECT_EQ(find_separate_screen_repository(folder.path()).value(), std::nullopt);
  write(R"({"screens":"screens"})");
  EXPECT_EQ(find_separate_screen_repository(folder.path()).value(), std::nullopt);
  write(R"({"frontend":{"repository":"https://example.com/shop-screens.git","path":"app"}})");
  EXPECT_EQ(find_separate_screen_repository(folder.path()).value(), std::optional<std::string>("shop"));
}

TEST(PackManifestRules, NamesBeforeVersionAndCompatibilityExactly) {
  test::TempDir folder;
  const auto write = [&](std::string_view id, std::string_view version, std::string_view kavro) {
    test::write_file(
        folder.path() / "pack.json",
        fmt::format(R"({{"id":"{}","name":"n","version":"{}","prefix":"p","kavro":"{}"}})", id, version, kavro));
  };
  EXPECT_EQ(parse_pack_manifest(folder.path()).error(), "a pack repository needs pack.json at its root");
  write("ok", "1.0.0", "*");
  EXPECT_EQ(parse_pack_manifest(folder.path()).value().id, "ok");
  // Both the id and the version are wrong here, so the naming error shows that names are checked
  // first.
  write("Bad", "x", "*");
  EXPECT_EQ(parse_pack_manifest(folder.path()).error(),
            "a pack id, name, and prefix are lowercase words starting with a letter");
  // Compatibility is compared as a whole string, so ** does not pass for starting with *.
  write("ok", "1.0.0", "**");
  EXPECT_EQ(parse_pack_manifest(folder.path()).error(), "this pack loader accepts kavro compatibility *");
  write("ok", "1.0", "*");
  EXPECT_EQ(parse_pack_manifest(folder.path()).error(), kVersionText);
  // Leaves out kavro alone, so the missing field is the one thing wrong. Just the start of the
  // message is compared.
  test::write_file(folder.path() / "pack.json", R"({"id":"ok","name":"n","version":"1.0.0","prefix":"p"})");
  EXPECT_TRUE(parse_pack_manifest(folder.path()).error().starts_with("pack.json is not a pack manifest: missing field"))
      << parse_pack_manifest(folder.path()).error();
}

// A manifest larger than a whole pack may be is refused from its size, so
// a pack folder of any origin never makes the reader hold it.
TEST(PackManifestRules, AManifestOverTheArchiveByteLimitIsNotRead) {
  test::TempDir folder;
  // It needs a name: a temporary would be destroyed at the end of this statement, before either
  // parse ran.
  const ScopedArchiveLimits limits(ArchiveLimits{16, 2048});
  const std::string manifest = R"({"id":"ok","name":"n","version":"1.0.0","prefix":"p","kavro":"*"})";
  // JSON allows trailing spaces, so the padding changes the size and nothing else: 2048 bytes is
  // still read and 2049 is refused. The subtraction is unsigned, so the manifest text must stay
  // shorter than the limit.
  test::write_file(folder.path() / "pack.json", manifest + std::string(2048 - manifest.size(), ' '));
  EXPECT_EQ(parse_pack_manifest(folder.path()).value().id, "ok");
  test::write_file(folder.path() / "pack.json", manifest + std::string(2049 - manifest.size(), ' '));
  EXPECT_EQ(parse_pack_manifest(folder.path()).error(),
            "this pack is over the archive limit of 16 files and 2048 bytes. An administrator changes that under "
            "Settings → Packs → Archive");
}

TEST(PackDependencies, MeasuredAgainstInstalledPacksOrTheReplacingManifest) {
  test::TempDir module;
  const auto& root = module.path();
  test::write_file(root / "system/packs/crm/pack.json",
                   R"({"id":"crm","name":"crm","version":"1.9.9","prefix":"crm","kavro":"*"})");
  // The listing passes over a readable folder that nothing names, so the row is written to make
  // crm an installed pack.
  ASSERT_TRUE(write_pack_install_row(root, "crm", "crm", {}).has_value());
  Manifest manifest;
  manifest.id = "shop";
  // This version meets the >=2.0.0 that the installed 1.9.9 misses, so naming crm as the pack
  // being replaced turns the answer round.
  manifest.version = "2.0.0";
  manifest.depends = {Depend{"crm", ">=2.0.0"}};
  EXPECT_EQ(check_pack_dependencies(root, manifest).error(),
            "installed pack crm is version 1.9.9, which does not satisfy >=2.0.0");
  // Updating crm itself: the new manifest's version counts.
  EXPECT_TRUE(check_pack_dependencies(root, manifest, "crm").has_value());
  // Version 1.9.9 meets >=1.0.0, so the error must come from ops: * accepts any version but still
  // needs the pack to be installed.
  manifest.depends = {Depend{"crm", ">=1.0.0"}, Depend{"ops", "*"}};
  EXPECT_EQ(check_pack_dependencies(root, manifest).error(),
            "pack ops is not installed; this loader does not fetch dependencies");
  manifest.depends = {};
  EXPECT_TRUE(check_pack_dependencies(root, manifest).has_value());
}

}  // namespace
}  // namespace kavro::pack
