// The walk that counts a module's bytes by projection class, and the reading
// of a stored canonical storage cap.

#include "repo/module_storage.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deep_tree.hpp"
#include "json/reader.hpp"
#include "temp_dir.hpp"

namespace kavro::repo {
namespace {

namespace stdfs = std::filesystem;

// Writes a file of exactly size bytes and makes its parent folders, so the totals below can be
// worked out from the calls.
void put(const stdfs::path& p, std::size_t size) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

TEST(WalkModuleStorage, CountsEachClassAndWalksChildModulesOnTheirOwn) {
  test::TempDir dir;
  const auto& m = dir.path();
  // The sizes run from 3 to 14 without a repeat, so a file counted in the wrong class changes the
  // sums.
  put(m / "docs/a.md", 3);
  put(m / "docs/b.md", 4);
  put(m / ".git/HEAD", 5);
  put(m / "database/snapshots/s.json", 6);
  put(m / "surrealdb-data-rocksdb/000001.sst", 7);
  put(m / "web-app/node_modules/p/index.js", 8);
  put(m / ".env", 9);
  // This file makes zeta a declared module. The child alpha has none and is still listed, with
  // declared false.
  put(m / "modules/zeta/system/declaration.json", 10);
  put(m / "modules/zeta/docs/z.md", 11);
  put(m / "modules/alpha/notes.md", 12);
  // Children are found under system/modules as well as under modules.
  put(m / "system/modules/beta/b.md", 13);
  put(m / "system/declaration.json", 14);
  // A link to a large file is counted as a link, never sized or followed.
  test::TempDir outside;
  // Large enough to swamp each total if a link to it were followed.
  put(outside.path() / "huge.bin", 100000);
  stdfs::create_symlink(outside.path() / "huge.bin", m / "docs/huge.bin");
  stdfs::create_directory_symlink(outside.path(), m / "docs/elsewhere");
  // A pipe is neither file, folder nor link, and is the one entry counted under other.
  ASSERT_EQ(::mkfifo((m / "docs/pipe").c_str(), 0600), 0);

  auto totals = walk_module_storage(m);
  ASSERT_TRUE(totals) << totals.error();
  // "bytes/files" of one class.
  auto of = [&](ProjectionClass c) { return fmt::format("{}/{}", totals->of(c).bytes, totals->of(c).files); };
  // 3 + 4 + 14 = 21 bytes from the two notes and system/declaration.json. The files of the three
  // children are left out, as they are counted in the children's own totals.
  EXPECT_EQ(of(ProjectionClass::kCanonical), "21/3");
  EXPECT_EQ(of(ProjectionClass::kGitMetadata), "5/1");
  EXPECT_EQ(of(ProjectionClass::kDatabaseSnapshots), "6/1");
  EXPECT_EQ(of(ProjectionClass::kDatabaseData), "7/1");
  EXPECT_EQ(of(ProjectionClass::kBuildOutput), "8/1");
  EXPECT_EQ(of(ProjectionClass::kOtherExcluded), "9/1");
  // One link to a file and one to a directory; neither adds bytes to a class.
  EXPECT_EQ(totals->symlinks, 2u);
  EXPECT_EQ(totals->other, 1u);
  EXPECT_FALSE(totals->depth_bound_hit);

  ASSERT_EQ(totals->children.size(), 3u);
  // Children come sorted by name, whatever folder they were found in and in whatever order they
  // were made.
  EXPECT_EQ(totals->children[0].name, "alpha");
  EXPECT_FALSE(totals->children[0].declared);
  EXPECT_EQ(totals->children[0].totals.of(ProjectionClass::kCanonical).bytes, 12u);
  EXPECT_EQ(totals->children[1].name, "beta");
  EXPECT_EQ(totals->children[1].totals.of(ProjectionClass::kCanonical).bytes, 13u);
  EXPECT_EQ(totals->children[2].name, "zeta");
  EXPECT_TRUE(totals->children[2].declared);
  // This is 10 + 11, and only by chance the same as the 21 of the parent.
  EXPECT_EQ(totals->children[2].totals.of(ProjectionClass::kCanonical).bytes, 21u);
}

TEST(WalkModuleStorage, StopsDescendingAtTheDepthBound) {
  test::TempDir dir;
  // A directory of 1023 segments is walked, its files counted; one of 1024
  // is not descended.
  const int bound = static_cast<int>(kStorageWalkDepthBound);
  test::make_deep_tree(dir.path(), bound - 1, "d", "f");
  auto totals = walk_module_storage(dir.path());
  ASSERT_TRUE(totals) << totals.error();
  // The single byte is the file f at the bottom of the chain, so the deepest folder allowed is
  // still read.
  EXPECT_EQ(totals->of(ProjectionClass::kCanonical).bytes, 1u);
  EXPECT_FALSE(totals->depth_bound_hit);

  test::make_deep_tree(dir.path(), bound, "d", "g");
  totals = walk_module_storage(dir.path());
  ASSERT_TRUE(totals) << totals.error();
  // The file g lies one folder deeper in the same chain and is not reached, so the total stays at
  // the one byte of f. The walk still succeeds, and depth_bound_hit is what tells a caller that
  // the totals are incomplete.
  EXPECT_EQ(totals->of(ProjectionClass::kCanonical).bytes, 1u);
  EXPECT_TRUE(totals->depth_bound_hit);
  test::remove_deep_tree(dir.path(), "d");
}

TEST(WalkModuleStorage, FailsOnAMissingOrLinkedRootAndOnNamesThatAreNotUtf8) {
  test::TempDir dir;
  EXPECT_EQ(walk_module_storage(dir.path() / "gone").error(),
            "read " + (dir.path() / "gone").string() + ": No such file or directory (os error 2)");

  stdfs::create_directory(dir.path() / "real");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The target is an ordinary folder that could be walked, so the failure is about the link
  // itself. Only the start of the message is compared, which leaves the system's error text open.
  auto linked = walk_module_storage(dir.path() / "link");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("read " + (dir.path() / "link").string() + ": ")) << linked.error();

  // One such name fails the whole walk, whereas the directory listing just hides it. A total that
  // left the file out would be too low without saying so.
  put(dir.path() / "real" / "bad\xff.md", 1);
  EXPECT_EQ(walk_module_storage(dir.path() / "real").error(), "module path is not utf-8");
}

TEST(ReadCanonicalBytes, AbsentByteCountOrNot) {
  using Kind = CapReading::Kind;
  struct Case {
    std::string_view json;
    Kind kind;
    // Read only for kBytes, so the other rows leave it at 0.
    std::uint64_t bytes = 0;
  };
  // The value may sit in an object or in an array of exactly one object. A missing or null field
  // is absent, but a null in place of the object is not. The largest count is
  // 18446744073709551615, or 2^64 - 1, and one more is refused as a number and as a string.
  // Strings may have one plus sign and leading zeros, so "007" gives 7, but no blanks. Numbers
  // must be plain digits: -0 and 1e3 are refused even though their values are whole.
  const Case cases[] = {
      {R"({})", Kind::kAbsent},
      {R"({"canonical_bytes": null})", Kind::kAbsent},
      {R"([{"canonical_bytes": null}])", Kind::kAbsent},
      {R"({"canonical_bytes": 0})", Kind::kBytes, 0},
      {R"([{"canonical_bytes": 50}])", Kind::kBytes, 50},
      {R"({"canonical_bytes": 18446744073709551615})", Kind::kBytes, 18446744073709551615ull},
      {R"({"canonical_bytes": "42"})", Kind::kBytes, 42},
      {R"({"canonical_bytes": "+42"})", Kind::kBytes, 42},
      {R"({"canonical_bytes": "007"})", Kind::kBytes, 7},
      {R"({"canonical_bytes": 18446744073709551616})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": "18446744073709551616"})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": -1})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": -0})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": 1.5})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": 1e3})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": "-5"})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": "1.5"})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": ""})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": "+"})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": "++5"})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": " 5"})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": true})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": [5]})", Kind::kNotAByteCount},
      {R"({"canonical_bytes": {"n": 5}})", Kind::kNotAByteCount},
      {R"(null)", Kind::kNotAByteCount},
      {R"(5)", Kind::kNotAByteCount},
      {R"([])", Kind::kNotAByteCount},
      {R"([{}, {}])", Kind::kNotAByteCount},
      {R"([5])", Kind::kNotAByteCount},
  };
  for (const auto& c : cases) {
    auto value = json::read(c.json);
    // Each row has to be valid JSON, so a refusal comes from read_canonical_bytes and not from the
    // parser.
    ASSERT_TRUE(value) << c.json;
    const auto reading = read_canonical_bytes(*value);
    EXPECT_EQ(reading.kind, c.kind) << c.json;
    if (c.kind == Kind::kBytes) {
      EXPECT_EQ(reading.bytes, c.bytes) << c.json;
    }
  }
}

}  // namespace
}  // namespace kavro::repo
