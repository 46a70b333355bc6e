// Child release preparation on disk: where the release source comes from
// (stamp before served file, the served file read strictly), the kernel
// contract proved byte for byte at the exact source, the manifest written
// for the child and its payloads proved, and a generation never published
// over anything.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "child_source_world.hpp"
#include "deployment/source_binding.hpp"
#include "file_helpers.hpp"
#include "module_substrate/child_release.hpp"
#include "temp_dir.hpp"

namespace kavro::module_substrate {
namespace {

namespace stdfs = std::filesystem;
using module::ModuleId;
using test::write_file;

TEST(ReadChildReleaseSource, StampWinsOverTheServedFile) {
  test::TempDir tmp;
  auto w = test::make_child_source(tmp.path());
  // The served file named here doesn't exist, so success shows that the stamp alone was enough.
  auto got = read_child_release_source(w.source_repository, tmp.path() / "missing.json");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->repository, test::kChildSourceRepository);
  EXPECT_EQ(got->commit, test::kChildSourceCommit);
  EXPECT_EQ(got->root, "repo/modules/core");

  // A damaged stamp is not treated as an absent one. The error speaks of the engine source and not
  // of a missing served file, so there is no quiet fallback to the second origin.
  write_file(w.source_repository / ".kavro-source.json", "{not json");
  auto broken = read_child_release_source(w.source_repository, tmp.path() / "missing.json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "database: child engine source: local Git repository is unavailable");
}

TEST(ReadChildReleaseSource, ServedFileIsReadStrictly) {
  test::TempDir tmp;
  // A directory without a stamp, which is what makes the reader turn to the served file.
  const auto plain = tmp.path() / "plain";
  stdfs::create_directories(plain);
  const auto served = tmp.path() / "served.json";
  const std::string good = R"({"repository":"https://example.test/r.git","commit":"abc","root":"repo/modules/core"})";
  struct Case {
    std::string_view name;
    std::string bytes;
    // Only the start of the message is compared, because the reader's own detail follows the path
    // for the invalid cases.
    std::string want_prefix;  // empty: passes
  };
  const std::string invalid = "database: child release source is invalid `" + served.string() + "`: ";
  // The object must hold exactly the three string keys, once each. A repeated key is refused even
  // when both values agree, and after the object only white space may follow. A well-formed object
  // that names the fabricated repository fails with a separate text.
  const Case cases[] = {
      {"exact", good, ""},
      {"white space after", good + "\n\t ", ""},
      {"extra key", R"({"repository":"r","commit":"c","root":"","x":"y"})", invalid},
      {"repeated key", R"({"repository":"r","repository":"r","commit":"c","root":""})", invalid},
      {"numeric commit", R"({"repository":"r","commit":1,"root":""})", invalid},
      {"trailing text", good + " x", invalid},
      {"fabricated", R"({"repository":"https://fabricated.invalid/none","commit":"c","root":""})",
       "database: child release source must not be fabricated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so the path inside the expected prefix is right for all
    // of them.
    write_file(served, c.bytes);
    auto got = read_child_release_source(plain, served);
    if (c.want_prefix.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->commit, "abc");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(c.want_prefix)) << got.error().text();
    }
  }
  auto missing = read_child_release_source(plain, tmp.path() / "none.json");
  ASSERT_FALSE(missing);
  // A file that is absent is "unavailable" and one that can't be accepted is "invalid", so the two
  // conditions can be told apart by their text.
  EXPECT_TRUE(missing.error().text().starts_with("database: child release source unavailable `"))
      << missing.error().text();
}

// The declared contract is accepted only if the repository holds the same bytes at the named
// commit. The identity and format are then taken from a contract proven that way.
TEST(PrepareBareSubmoduleKernel, ProvesTheDeclaredBytesAtTheExactSource) {
  test::TempDir tmp;
  auto w = test::make_child_source(tmp.path());
  auto kernel = prepare_bare_submodule_kernel(w.kernel_contract, w.source, w.source_repository);
  ASSERT_TRUE(kernel) << kernel.error().text();
  EXPECT_EQ(kernel->identity, "knowledge-corpus-s4");
  EXPECT_EQ(kernel->format, "kavro.kernel-schema/v1");
  // A SHA-256 digest has 32 bytes, so its hexadecimal form has 64 characters.
  EXPECT_EQ(kernel->sha256.size(), 64u);

  struct Case {
    std::string_view name;
    std::string declared;
    deployment::ModuleSource source;
    std::string want;
  };
  auto other_commit = w.source;
  // Forty characters have the shape of a full commit id, so the failure is that the repository
  // lacks the commit and not that the id is malformed.
  other_commit.commit = std::string(40, 'f');
  auto fabricated = w.source;
  fabricated.repository = std::string(kFabricatedSourceRepository);
  // Each case changes one input and leaves the others valid. The added newline would mean nothing
  // to a JSON parser, but it fails here because bytes are compared and not parsed values.
  const Case cases[] = {
      {"trailing newline differs", w.kernel_contract + "\n", w.source,
       "database: child kernel bytes do not match the declared commit"},
      {"another commit", w.kernel_contract, other_commit,
       "database: child kernel git source: resolved Git commit is unavailable"},
      {"fabricated", w.kernel_contract, fabricated, "database: child kernel source must not be fabricated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepare_bare_submodule_kernel(c.declared, c.source, w.source_repository);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(PrepareBareSubmoduleRelease, WritesTheChildManifestAndProvesEveryPayload) {
  test::TempDir tmp;
  auto w = test::make_child_source(tmp.path());
  auto kernel = prepare_bare_submodule_kernel(w.kernel_contract, w.source, w.source_repository);
  ASSERT_TRUE(kernel);
  // One built output is passed next to the package files. It is counted in `outputs` alone: both
  // `repo` lists keep the size of the package.
  auto release = prepare_bare_submodule_release(*kernel, ModuleId("kid"), ModuleId("root"), w.source,
                                                {{"dist/index.html", "<p>kid</p>"}}, w.package);
  ASSERT_TRUE(release) << release.error().text();
  const auto& manifest = release->descriptor.specification.manifest;
  EXPECT_EQ(manifest.identity, "kid");
  EXPECT_EQ(manifest.parent, "root");
  EXPECT_EQ(manifest.repo.size(), w.package.size());
  EXPECT_EQ(release->specification.repo.size(), w.package.size());
  EXPECT_EQ(manifest.readiness, (std::vector<std::string>{"public-shell-exact", "served-artifact-exact"}));
  ASSERT_EQ(release->outputs.size(), 1u);

  // A built output may not take the path `system/declaration.json`. The refusal comes from the
  // release build's own rule on outputs, whose text is passed on behind the child release prefix.
  auto clash = prepare_bare_submodule_release(*kernel, ModuleId("kid"), ModuleId("root"), w.source,
                                              {{"system/declaration.json", "x"}}, w.package);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(),
            "database: child release build failed: built outputs must be sorted, unique, safe, and SHA-256 bound");

  // `ModuleId` itself accepts this text, so a bad identity shows up only when the manifest is
  // validated. A caller can't take the type as proof of a valid address.
  auto bad_id =
      prepare_bare_submodule_release(*kernel, ModuleId("Not Valid"), ModuleId("root"), w.source, {}, w.package);
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(bad_id.error().text().starts_with("database: bare submodule manifest invalid: "))
      << bad_id.error().text();
}

// Publishing never replaces: an earlier generation, a dangling link and a leftover staging folder
// each stop it, and each is left for somebody to look at.
TEST(OpenChildGeneration, PublishesOnceAndNeverOverAnything) {
  test::TempDir tmp;
  auto w = test::make_child_source(tmp.path());
  auto kernel = prepare_bare_submodule_kernel(w.kernel_contract, w.source, w.source_repository);
  ASSERT_TRUE(kernel);
  // An empty list of built outputs is allowed, so the release consists of the package alone.
  auto release = prepare_bare_submodule_release(*kernel, ModuleId("kid"), ModuleId("root"), w.source, {}, w.package);
  ASSERT_TRUE(release);
  const auto root = tmp.path() / "generations";

  ASSERT_TRUE(open_child_generation(root, ModuleId("kid"), *release));
  EXPECT_TRUE(stdfs::is_regular_file(root / "kid/descriptor.json"));
  // Even the identical release is refused the second time. The call is not idempotent, and the
  // caller has to handle a generation that is already there.
  auto again = open_child_generation(root, ModuleId("kid"), *release);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "database: child generation already present: " + (root / "kid").string());

  // An existence test that follows links reports a dangling link as absent. The name is taken all
  // the same, so the check has to look at the entry itself.
  stdfs::create_symlink(tmp.path() / "nowhere", root / "dangling");
  auto link = open_child_generation(root, ModuleId("dangling"), *release);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().text().starts_with("database: child generation already present: "));

  // Staging for a child uses a hidden sibling named after it, `.other.staging`. One that already
  // exists may hold the remains of an unfinished attempt, so it is neither reused nor deleted.
  stdfs::create_directories(root / ".other.staging");
  auto staging = open_child_generation(root, ModuleId("other"), *release);
  ASSERT_FALSE(staging);
  EXPECT_EQ(staging.error().text(),
            "database: prior child staging retained; inspect before retrying: " + (root / ".other.staging").string());
  // The refusal happens before publication, so no folder appears under the child's final name.
  EXPECT_FALSE(stdfs::exists(root / "other"));
}

}  // namespace
}  // namespace kavro::module_substrate
