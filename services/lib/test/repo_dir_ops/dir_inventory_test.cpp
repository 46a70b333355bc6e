// The revision of an inventory, rebasing and the grant checks derived from
// it: pure computation over hand-made status records.

#include "repo/dir_inventory.hpp"

#include <gtest/gtest.h>

#include "repo/dir_grant_checks.hpp"

namespace kavro::repo {
namespace {

// Fields without a parameter, such as st_nlink, st_uid and st_atim, stay zero through the empty
// initialiser, which keeps the digests below reproducible.
struct stat make_status(std::uint64_t dev, std::uint64_t ino, mode_t mode, off_t size, std::int64_t mtime,
                        long mtime_ns, std::int64_t ctime, long ctime_ns) {
  struct stat st {};
  st.st_dev = dev;
  st.st_ino = ino;
  st.st_mode = mode;
  st.st_size = size;
  st.st_mtim.tv_sec = mtime;
  st.st_mtim.tv_nsec = mtime_ns;
  st.st_ctim.tv_sec = ctime;
  st.st_ctim.tv_nsec = ctime_ns;
  return st;
}

// All eight bytes differ, so a swapped byte order or a cut to 32 bits would show in the digest.
constexpr std::uint64_t kDev = 0x0102030405060708;

DirectoryInventory sample() {
  DirectoryInventory inv;
  inv.path = "docs/a";
  // This inode number lies above the signed 64-bit maximum: widened as a signed value it would
  // turn negative and give another digest.
  inv.directories["docs/a"] = {"docs/a",
                               make_status(kDev, (1ULL << 63) + 5, 040755, 4096, 1700000000, 123456789, 1700000001, 5)};
  inv.directories["docs/a/sub"] = {"docs/a/sub",
                                   make_status(kDev, 77, 040700, 60, 1700000002, 0, 1700000003, 999999999)};
  // Times before 1970 are widened with their sign.
  inv.files.push_back({"docs/a/x.md", make_status(kDev, 78, 0100644, 12, -2, 1, -1, 2)});
  return inv;
}

TEST(DirectoryInventory, DigestOfAKnownInventory) {
  // Computed independently from the byte layout: domain text and NUL, then
  // per entry tag, 64-bit path length, path, eight 128-bit numbers.
  EXPECT_EQ(directory_inventory_digest(sample()), "641b4a67a189cc472d2d1ae3a1d79256c3733319802e9e9ae9a7ecc51e07792e");

  // With the subfolder and the file gone, a single directory entry is left. If this digest holds
  // while the one above fails, the cause lies in the file entry, the second directory or the way
  // entries are joined.
  DirectoryInventory only_operand = sample();
  only_operand.directories.erase("docs/a/sub");
  only_operand.files.clear();
  EXPECT_EQ(directory_inventory_digest(only_operand),
            "c821350bbec014ef49820e338478e37a2e04ffff30c2f9299adfd18044008950");
}

TEST(DirectoryInventory, WhatChangesTheRevision) {
  const std::string base = directory_inventory_digest(sample());
  struct Case {
    std::string_view name;
    void (*change)(DirectoryInventory&);
    bool changes;
  };
  // The first three rows change a field that the revision ignores. On a real file system chown or
  // a new hard link also moves ctime, so the revision would still change there; here the field is
  // altered alone. The "added file" row repeats an existing record, which shows that duplicates
  // are not merged.
  const Case cases[] = {
      {"access time", [](DirectoryInventory& i) { i.files[0].status.st_atim.tv_sec += 100; }, false},
      {"link count", [](DirectoryInventory& i) { i.files[0].status.st_nlink += 1; }, false},
      {"owner", [](DirectoryInventory& i) { i.directories["docs/a"].status.st_uid += 1; }, false},
      {"inode", [](DirectoryInventory& i) { i.directories["docs/a"].status.st_ino += 1; }, true},
      {"device", [](DirectoryInventory& i) { i.files[0].status.st_dev += 1; }, true},
      {"permissions", [](DirectoryInventory& i) { i.directories["docs/a/sub"].status.st_mode = 040755; }, true},
      {"size", [](DirectoryInventory& i) { i.files[0].status.st_size += 1; }, true},
      {"mtime ns", [](DirectoryInventory& i) { i.files[0].status.st_mtim.tv_nsec += 1; }, true},
      {"ctime", [](DirectoryInventory& i) { i.files[0].status.st_ctim.tv_sec += 1; }, true},
      {"rename", [](DirectoryInventory& i) { i.files[0].path = "docs/a/y.md"; }, true},
      {"added file", [](DirectoryInventory& i) { i.files.push_back(i.files[0]); }, true},
      // The same record fed as a file instead of a directory.
      {"kind",
       [](DirectoryInventory& i) {
         // Copied before the erase, because operator[] afterwards would insert a blank entry under
         // the same key. At the front of files the record keeps its place in path order, between
         // docs/a and docs/a/x.md, which leaves its kind as the difference.
         i.files.insert(i.files.begin(), i.directories["docs/a/sub"]);
         i.directories.erase("docs/a/sub");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryInventory inv = sample();
    c.change(inv);
    EXPECT_EQ(directory_inventory_digest(inv) != base, c.changes);
  }
}

// Mode takes part in the comparison together with its type bits: 0120777 is a symbolic link and
// 0100644 a regular file, so a file swapped for a link differs even if the other fields agree.
TEST(DirectoryInventory, StatIdentityComparesTheRecordedFieldsOnly) {
  const struct stat a = make_status(1, 2, 0100644, 3, 4, 5, 6, 7);
  struct stat b = a;
  b.st_atim.tv_sec = 99;
  b.st_nlink = 5;
  EXPECT_TRUE(stat_identity_equal(a, b));
  // Starting again from a keeps each check down to one changed field.
  b = a;
  b.st_ctim.tv_nsec = 8;
  EXPECT_FALSE(stat_identity_equal(a, b));
  b = a;
  b.st_mode = 0120777;
  EXPECT_FALSE(stat_identity_equal(a, b));
}

// The operand's prefix is exchanged and the remainder kept: docs/a/x/y.md leaves /x/y.md, which
// goes behind archive/b. The operand itself leaves nothing, so the result has no trailing slash.
TEST(DirectoryInventory, Rebasing) {
  DirectoryInventory inv;
  inv.path = "docs/a";
  EXPECT_EQ(inventory_entry_path(inv, "docs/a/x/y.md", "archive/b"), "archive/b/x/y.md");
  EXPECT_EQ(inventory_entry_path(inv, "docs/a", "archive/b"), "archive/b");
}

// Without a destination each entry gives one check, directories first and then files in the order
// of inv.files. With one, each entry gives a source and destination pair, so these four entries
// make eight checks.
TEST(DirectoryGrantChecks, DeleteAndMoveLists) {
  DirectoryInventory inv;
  inv.path = "docs/a";
  inv.directories["docs/a"] = {"docs/a", {}};
  inv.directories["docs/a/sub"] = {"docs/a/sub", {}};
  inv.files = {{"docs/a/sub/y.md", {}}, {"docs/a/x.md", {}}};

  const std::vector<DirectoryGrantCheck> remove = {
      {"docs/a/", true, false},
      {"docs/a/sub/", true, false},
      {"docs/a/sub/y.md", false, true},
      {"docs/a/x.md", false, true},
  };
  EXPECT_EQ(directory_grant_checks(inv, std::nullopt), remove);

  // Source and destination alternate; moved files are read at the source only.
  const std::vector<DirectoryGrantCheck> move = {
      {"docs/a/", true, false},     {"docs/b/", true, false},         {"docs/a/sub/", true, false},
      {"docs/b/sub/", true, false}, {"docs/a/sub/y.md", false, true}, {"docs/b/sub/y.md", false, false},
      {"docs/a/x.md", false, true}, {"docs/b/x.md", false, false},
  };
  EXPECT_EQ(directory_grant_checks(inv, "docs/b"), move);

  // The top folder stays an empty path and does not become "/". Other folders gain a slash, so
  // that docs can match a grant prefix written as docs/.
  EXPECT_EQ(directory_grant_check(""), (DirectoryGrantCheck{"", true, false}));
  EXPECT_EQ(directory_grant_check("docs"), (DirectoryGrantCheck{"docs/", true, false}));
}

}  // namespace
}  // namespace kavro::repo
