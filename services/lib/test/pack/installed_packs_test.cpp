// The installed pack listing on fixture module trees: books, pack rows, unit
// install rows and the folders under system/packs, and the legacy book
// clean-up the listing may do.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "pack/install_rows.hpp"
#include "pack/installed_packs.hpp"
#include "pack/pack_books.hpp"
#include "pack/pack_cortex_cards.hpp"
#include "temp_dir.hpp"

namespace kavro::pack {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::tree_of;
using test::write_file;

// Builds small module trees on disk and checks what the pack listing, the install row functions
// and the cortex card functions make of them. The text builders supply manifests and books, and
// the fixture writes them under one temporary root: folders in system/packs, books and rows in
// .kavro. Tests then compare results with whole expected lists, so order and absence count as much
// as content. Files pile up within a test, and writing the same path again replaces what the next
// call sees.
std::string manifest(std::string_view id, std::string_view name, std::string_view prefix = "p") {
  return fmt::format(R"({{"id":"{}","name":"{}","version":"1.2.3","prefix":"{}","kavro":"*"}})", id, name, prefix);
}

// The text in extra is pasted raw after the last field, so it must bring its own leading comma, as
// in ,"file_hashes":{...}. The one prefix argument fills both the declared and the bound prefix.
std::string book(std::string_view id, std::string_view name, std::string_view bound_prefix,
                 std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"{}","name":"{}","declared_prefix":"{}","bound_prefix":"{}","repository":"","source_ref":"",)"
      R"("commit":"","version":"1.0.0","installed_at":"","objects":[],"depends":[],"web":null,"touches":{{}},)"
      R"("rewritten":false{}}})",
      id, name, bound_prefix, bound_prefix, extra);
}

// Cuts an installed record down to what most tests compare, with the overrides as a count. The
// default of 0 lets an expected row be written as four strings.
struct Listed {
  std::string id;
  std::string name;
  std::string declared_prefix;
  std::string bound_prefix;
  std::size_t overrides = 0;
  friend bool operator==(const Listed&, const Listed&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Listed. Without it a failed comparison would print raw bytes.
void PrintTo(const Listed& l, std::ostream* os) {
  *os << "{" << l.id << "," << l.name << "," << l.declared_prefix << "," << l.bound_prefix << "," << l.overrides << "}";
}

// A failed listing records a test failure and returns an empty list, so a test that expects an
// empty listing still fails on an error.
std::vector<Listed> listing(const stdfs::path& root) {
  auto listed = list_installed_packs(root, false);
  EXPECT_TRUE(listed.has_value()) << listed.error();
  std::vector<Listed> out;
  // EXPECT_TRUE does not stop the function, so this return keeps the loop from dereferencing a
  // result that holds no value.
  if (!listed) return out;
  for (const auto& r : *listed) {
    out.push_back({r.id, r.name, r.declared_prefix, r.bound_prefix, r.audience_override.size()});
  }
  return out;
}

class InstalledPackListing : public ::testing::Test {
 protected:
  // The folder name is independent of the id and name in the manifest text, which lets tests make
  // them disagree.
  void folder(std::string_view name, std::string_view pack_json) {
    write_file(root() / "system/packs" / name / "pack.json", pack_json);
  }
  void unit_row(std::string_view id, std::string_view path) {
    write_file(root() / ".kavro/unit-install" / fmt::format("{}.json", id), fmt::format(R"({{"path":"{}"}})", path));
  }
  // The id is carried by the file name alone; the text holds the pack's name and overrides.
  void pack_row(std::string_view id, std::string_view text) {
    write_file(root() / ".kavro/pack-install" / fmt::format("{}.json", id), text);
  }
  void pack_book(std::string_view file, std::string_view text) {
    write_file(root() / ".kavro/packs" / fmt::format("{}.json", file), text);
  }
  const stdfs::path& root() const { return module_.path(); }

 private:
  // GoogleTest builds a new fixture object for each test, so no tree is shared between tests.
  test::TempDir module_;
};

// The unclaimed unreadable folder shop is still reported, with an empty id and its folder name
// standing in for name and both prefixes. The empty id sorts ahead of bill and crm.
TEST_F(InstalledPackListing, BooksClaimFoldersAndAnUnreadableFolderComesFirstWithNoId) {
  pack_book("crm", book("crm", "crm", "crm"));
  pack_book("bill", book("bill", "bill", "billing"));
  // The manifest says other, but the book's prefix claims the folder, so the listing shows the
  // book's id and no second entry.
  folder("crm", manifest("other", "crm"));
  folder("billing", "{");  // claimed by the bound prefix of the book bill
  folder("shop", "{");
  folder("loose", manifest("loose", "loose"));  // readable, named by nothing
  // A folder with no pack.json gives no entry at all, unlike shop, whose pack.json exists but does
  // not parse.
  stdfs::create_directories(root() / "system/packs/nomanifest");
  write_file(root() / "system/packs/README.md", "# Packs\n");
  EXPECT_EQ(listing(root()),
            (std::vector<Listed>{
                {"", "shop", "shop", "shop"}, {"bill", "bill", "billing", "billing"}, {"crm", "crm", "crm", "crm"}}));
}

// The id comes from the row's file name, crm, and not from the manifest's s1. Declared prefix and
// version still come from the manifest.
TEST_F(InstalledPackListing, APackRowGivesItsFolderItsIdAndOverrides) {
  folder("shop", manifest("s1", "shop", "sh"));
  pack_row("crm", R"({"name":"shop","audience_override":[{"kind":"tool","name":"t","audience":"member"}]})");
  const auto listed = list_installed_packs(root(), false).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "crm");
  EXPECT_EQ(listed[0].name, "shop");
  EXPECT_EQ(listed[0].declared_prefix, "sh");
  EXPECT_EQ(listed[0].version, "1.2.3");
  EXPECT_TRUE(listed[0].rewritten);
  ASSERT_EQ(listed[0].audience_override.size(), 1u);
  EXPECT_EQ(listed[0].audience_override[0].audience, "member");

  // The catalogue's short form carries the same.
  const auto packs = installed_packs(root());
  ASSERT_TRUE(packs.available);
  ASSERT_EQ(packs.packs.size(), 1u);
  // The row's override for tool t wins over the admin passed in.
  EXPECT_EQ(effective_tool_audience(packs.packs[0], "t", "admin"), "member");
}

// The empty list in the crm row is a real answer and takes the count from 1 to 0. The ops row is
// refused for the capital in its name, so the book's one override stays. A missing
// audience_override is not the reason: the row for real in the linked folder test has none and
// still counts.
TEST_F(InstalledPackListing, PackRowsReplaceABooksOverridesOnlyWhenReadable) {
  pack_book("crm",
            book("crm", "crm", "crm", R"(,"audience_override":[{"kind":"tool","name":"a","audience":"member"}])"));
  pack_book("ops",
            book("ops", "ops", "ops", R"(,"audience_override":[{"kind":"tool","name":"a","audience":"member"}])"));
  pack_row("crm", R"({"name":"crm","audience_override":[]})");
  pack_row("ops", R"({"name":"Ops"})");
  EXPECT_EQ(listing(root()), (std::vector<Listed>{{"crm", "crm", "crm", "crm", 0}, {"ops", "ops", "ops", "ops", 1}}));
}

// Both folders carry id x, so the one whose manifest name equals its folder name owns it: b
// matches, while a calls itself other. The doubled slash in u2 does not stop its path from naming
// b.
TEST_F(InstalledPackListing, UnitNamedFoldersSharingAManifestIdNeedOneClearOwner) {
  folder("a", manifest("x", "other"));
  folder("b", manifest("x", "b"));
  unit_row("u1", "system/packs/a/");
  unit_row("u2", "system/packs/b//");
  unit_row("u3", "system/packs/a/pack.json");
  EXPECT_EQ(listing(root()), (std::vector<Listed>{{"x", "b", "p", "b"}}));

  // Now neither manifest name matches its folder, so x has no clear owner and both folders drop
  // out.
  folder("a", manifest("x", "c"));
  folder("b", manifest("x", "c"));
  EXPECT_TRUE(listing(root()).empty());

  // This makes b the clear owner again, so its absence below is due to the book: a book with the
  // same id wins, even though its own folder does not exist.
  folder("b", manifest("x", "b"));
  pack_book("x", book("x", "elsewhere", "elsewhere"));
  EXPECT_EQ(listing(root()), (std::vector<Listed>{{"x", "elsewhere", "elsewhere", "elsewhere"}}));
}

TEST_F(InstalledPackListing, LinkedFoldersAreNeverListedButALinkedManifestCounts) {
  // The broken manifest and the row below would each give a real folder a chance to be listed, so
  // the link is what keeps this one out.
  write_file(root() / "outside/linked/pack.json", "{");
  stdfs::create_directories(root() / "system/packs");
  stdfs::create_directory_symlink(root() / "outside/linked", root() / "system/packs/linked");
  pack_row("linked", R"({"name":"linked"})");
  write_file(root() / "outside/real.json", manifest("real", "real"));
  stdfs::create_directories(root() / "system/packs/real");
  stdfs::create_symlink(root() / "outside/real.json", root() / "system/packs/real/pack.json");
  pack_row("real", R"({"name":"real"})");
  EXPECT_EQ(listing(root()), (std::vector<Listed>{{"real", "real", "p", "real"}}));

  // A system/packs that is itself a link lists the books alone.
  stdfs::rename(root() / "system/packs", root() / "outside/packs");
  // The real folder and its row are still reachable through the link, and this test writes no
  // books, so books alone means an empty list.
  stdfs::create_directory_symlink(root() / "outside/packs", root() / "system/packs");
  EXPECT_TRUE(listing(root()).empty());
}

// Capitals are accepted when reading, though writing a row demands lowercase. Hyphens, inner dots,
// an empty stem and other extensions are passed over without an error. Crm2 comes before crm
// because capitals sort first by byte value.
TEST_F(InstalledPackListing, RowsAreRegularFilesWithPlainStems) {
  const auto dir = root() / ".kavro/pack-install";
  for (const auto* name :
       {"crm.json", "Crm2.json", "my-pack.json", "a.b.json", ".pack-row-x1y2z3", "notes.txt", ".json"}) {
    write_file(dir / name, "{}");
  }
  // The stem is all plain letters, so its length of 81 is what rules it out.
  write_file(dir / (std::string(81, 'a') + ".json"), "{}");
  // The target is a valid row, so being a link is the sole ground for leaving shop out.
  stdfs::create_symlink(dir / "crm.json", dir / "shop.json");
  stdfs::create_directories(dir / "sub.json");
  auto rows = read_install_rows(root(), kPackInstallRows).value();
  std::vector<std::string> ids;
  for (const auto& [id, text] : rows) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Crm2", "crm"}));

  // A row directory that is a link is no row directory.
  stdfs::rename(dir, root() / "rows");
  stdfs::create_directory_symlink(root() / "rows", dir);
  EXPECT_TRUE(read_install_rows(root(), kPackInstallRows).value().empty());
}

TEST_F(InstalledPackListing, PackRowsAreWrittenWholeAndRemovedOnlyAsFiles) {
  const auto dir = root() / ".kavro/pack-install";
  EXPECT_EQ(write_pack_install_row(root(), "Crm", "crm", {}).error(),
            "a pack install id and name are lowercase words starting with a letter");
  EXPECT_EQ(write_pack_install_row(root(), "crm", "2crm", {}).error(),
            "a pack install id and name are lowercase words starting with a letter");
  // Both bad calls were refused before any directory was made.
  EXPECT_FALSE(stdfs::exists(root() / ".kavro"));

  ASSERT_TRUE(write_pack_install_row(root(), "crm", "crm", {}).has_value());
  EXPECT_EQ(read_file(dir / "crm.json"), "{\n  \"name\": \"crm\",\n  \"audience_override\": []\n}");
  ASSERT_TRUE(write_pack_install_row(root(), "crm", "shop", {{"tool", "t", "member"}}).has_value());
  // The second write replaced the first row and left no temporary file beside it.
  EXPECT_EQ(tree_of(dir), std::vector<std::string>{"crm.json"});
  const auto row = parse_pack_row("crm", read_file(dir / "crm.json"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->name, "shop");
  EXPECT_EQ(row->audience_override, (std::vector<AudienceOverride>{{"tool", "t", "member"}}));

  // Removing a row that does not exist counts as success, so a removal can be repeated.
  EXPECT_TRUE(remove_pack_install_row(root(), "gone").has_value());
  // An id that could step out of the directory is refused before it is used as a path, with the
  // same text as one that is too long.
  EXPECT_EQ(remove_pack_install_row(root(), "..").error(), "a pack id is empty");
  EXPECT_EQ(remove_pack_install_row(root(), std::string(81, 'a')).error(), "a pack id is empty");
  // A directory in the row's place gets the symlink message too and is left where it is.
  stdfs::create_directories(dir / "sub.json");
  EXPECT_EQ(remove_pack_install_row(root(), "sub").error(), "a pack install record cannot be a symlink");
  EXPECT_TRUE(stdfs::exists(dir / "sub.json"));
  ASSERT_TRUE(remove_pack_install_row(root(), "crm").has_value());
  EXPECT_FALSE(stdfs::exists(dir / "crm.json"));

  stdfs::remove_all(dir);
  stdfs::create_directories(root() / "rows");
  // Reading through a linked row directory gives no rows, but writing through one is an error, and
  // the link's target stays empty.
  stdfs::create_directory_symlink(root() / "rows", dir);
  EXPECT_EQ(write_pack_install_row(root(), "crm", "crm", {}).error(), "a pack install directory cannot be a symlink");
  EXPECT_TRUE(stdfs::is_empty(root() / "rows"));
}

// Files that are not named like books are ignored, but one broken book fails everything, unlike a
// broken folder manifest, which is listed with no id. Even a lookup of the good book crm returns
// the same error.
TEST_F(InstalledPackListing, OneUnreadableBookFailsTheListing) {
  pack_book("crm", book("crm", "crm", "crm"));
  write_file(root() / ".kavro/packs/notes.txt", "x");
  write_file(root() / ".kavro/packs/.json", "x");
  ASSERT_EQ(listing(root()).size(), 1u);
  pack_book("broken", "{");
  EXPECT_FALSE(list_installed_packs(root(), false).has_value());
  EXPECT_EQ(find_install_record_readonly(root(), "crm").error(), list_installed_packs(root(), false).error());
}

TEST_F(InstalledPackListing, ALegacyBookIsRewrittenWithoutFileHashesOnlyWhenAsked) {
  const auto legacy = book("crm", "crm", "crm", R"(,"file_hashes":{"a.md":"00"})");
  pack_book("crm", legacy);
  const auto path = root() / ".kavro/packs/crm.json";

  // With false, the old field is tolerated and the file keeps its exact bytes; the read-only
  // lookup below leaves it alone as well.
  const auto untouched = read_pack_books(root(), false).value();
  EXPECT_EQ(read_file(path), legacy);
  EXPECT_EQ(find_install_record_readonly(root(), "crm").value(), untouched.at(0));
  EXPECT_EQ(read_file(path), legacy);

  const auto cleaned = read_pack_books(root(), true).value();
  EXPECT_EQ(cleaned, untouched);
  const auto text = read_file(path);
  EXPECT_EQ(text.find("\"file_hashes\":"), std::string::npos) << text;
  // find returns npos, the largest value, for a missing key, so this also fails if bound_prefix
  // was lost in the rewrite.
  EXPECT_LT(text.find("\"bound_prefix\""), text.find("\"commit\"")) << text;
  EXPECT_EQ(tree_of(root() / ".kavro/packs"), std::vector<std::string>{"crm.json"});
  // A second pass over the cleaned book gives the same records, so cleaning can be repeated.
  EXPECT_EQ(read_pack_books(root(), true).value(), untouched);
  EXPECT_EQ(find_install_record(root(), "crm").value(), untouched.at(0));
  EXPECT_EQ(find_install_record(root(), "shop").error(), "no pack with that name is installed");
}

TEST_F(InstalledPackListing, CortexCardsComeFromInstalledPacksOnly) {
  pack_book("crm", book("crm", "crm", "crm"));
  // The header is still recognised behind a byte order mark and a blank line, with a CRLF ending,
  // an indented key and yes as the value.
  write_file(root() / "system/packs/crm/cortex/README.md", "\xEF\xBB\xBF\n---\ntitle: CRM\r\n  cortex: yes\n---\n");
  // This header is plainer than crm's, but no book or row names the folder bare, so it gives no
  // card.
  write_file(root() / "system/packs/bare/cortex/README.md", "---\ncortex: 1\n---\n");
  const auto cards = list_pack_cortex_cards(root()).value();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].name, "crm");
  EXPECT_EQ(cards[0].path, "system/packs/crm/cortex/");

  // The key counts inside the opening header block, not after its closing line and not in a
  // heading.
  EXPECT_FALSE(declares_pack_cortex("---\ntitle: x\n---\ncortex: 1\n"));
  EXPECT_FALSE(declares_pack_cortex("# cortex: 1\n"));
}

TEST_F(InstalledPackListing, ANewPacksCortexIsWrittenOnceAndReadsAsItsCard) {
  const auto folder = root() / "system/packs/crm";
  stdfs::create_directories(folder);
  // The refused name leaves no cortex folder behind, or the next call would fail as the last one
  // in this test does.
  EXPECT_EQ(write_pack_cortex_readmes(folder, "Crm").error(), "a pack name is a lowercase word starting with a letter");
  ASSERT_TRUE(write_pack_cortex_readmes(folder, "crm").has_value());
  EXPECT_EQ(tree_of(folder / "cortex"),
            (std::vector<std::string>{"README.md", "knowledge", "knowledge/README.md", "models", "models/README.md",
                                      "objectives", "objectives/README.md"}));
  EXPECT_EQ(read_file(folder / "cortex/objectives/README.md"),
            "# What the crm pack is for\n\n- [[/system/cortex/models/method|The method]]\n\n"
            "The card states the purpose in one line.\n");
  const auto card = read_file(folder / "cortex/README.md");
  EXPECT_TRUE(card.starts_with("---\ncortex: 1\n")) << card;
  EXPECT_TRUE(card.ends_with("\n\nCard text grants nothing.\n")) << card;
  // Ties the writer to the reader: a change to the header written must still pass this check.
  EXPECT_TRUE(declares_pack_cortex(card));
  EXPECT_EQ(write_pack_cortex_readmes(folder, "crm").error(), "the pack cortex folder already exists");
}

// The path is matched as written, not normalised, so ./system/packs/crm is refused although it
// leads to the same folder.
TEST(PackNameFromPath, OnlyTheFolderItself) {
  EXPECT_EQ(pack_name_from_path("system/packs/crm"), "crm");
  for (const auto* path :
       {"system/packs/crm/pack.json", "./system/packs/crm", "system/packs/", "system/packs/Crm", "packs/crm"}) {
    EXPECT_FALSE(pack_name_from_path(path).has_value()) << path;
  }
}

}  // namespace
}  // namespace kavro::pack
