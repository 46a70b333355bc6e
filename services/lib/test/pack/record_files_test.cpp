// The pack record files as they stand on disk: the fixtures read and write
// back byte for byte in both reading forms, and the pack book is replaced
// whole or not at all.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "fs/fault_injection.hpp"
#include "json/reader.hpp"
#include "pack/install_record.hpp"
#include "pack/lock_file.hpp"
#include "pack/pack_audience.hpp"
#include "pack/pack_manifest.hpp"
#include "pack/pack_paths.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"

namespace kavro::pack {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::write_file;

// The fixtures are read from the source tree; the tests write only into temporary folders.
stdfs::path golden(std::string_view name) { return test::source_dir() / "services/lib/test/pack/golden" / name; }

// Sorted because directory_iterator gives no fixed order. Names that begin with a dot are listed
// too, so a leftover temporary file of either kind would show in a comparison.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// EXPECT does not end the test, so a failed parse is recorded and an empty value handed on instead
// of reading an expected that holds none.
json::Value parsed_document(std::string_view text) {
  auto tree = json::read(text);
  EXPECT_TRUE(tree.has_value());
  return tree ? std::move(*tree) : json::Value{};
}

TEST(PackRecordFiles, ManifestFixtureWritesBackByteForByte) {
  const std::string text = read_file(golden("pack.json"));
  // The manifest ends without a line feed, so the byte comparison below also fails if the writer
  // adds one.
  ASSERT_NE(text.back(), '\n');
  auto manifest = parse_manifest_text(text);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(render_pack_manifest(*manifest), text);
  // The document form must give the same manifest as the text form, not merely one that reads.
  EXPECT_EQ(manifest_from_value(parsed_document(text)), manifest);

  ASSERT_TRUE(manifest->web.has_value());
  // A view without an audience stays unset after reading; no default is filled in at this stage.
  EXPECT_EQ(manifest->web->views.at(0).audience, std::nullopt);
  EXPECT_EQ(manifest->web->views.at(1).label, "Quote \"draft\"\tform");
  EXPECT_EQ(manifest->touches.buckets, std::vector<std::string>{"sales_files"});
  EXPECT_TRUE(manifest->touches.events.empty());

  test::TempDir dir;
  const auto path = dir.path() / "pack.json";
  write_file(path, "an older, longer manifest that the new one must replace whole");
  ASSERT_TRUE(write_pack_manifest(path, *manifest).has_value());
  EXPECT_EQ(read_file(path), text);
  // The manifest is the only entry left, so the write leaves no temporary file beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pack.json"});
}

TEST(PackRecordFiles, BareManifestWritesEveryKey) {
  // Only the five required members are set; the rest keep their defaults. The expected text shows
  // which defaults are still written: depends, web as null and ten touches lists. Others, such as
  // events and buckets, are left out while empty.
  Manifest bare{.id = "crm", .name = "crm", .version = "0.1.0", .prefix = "crm", .kavro = "*"};
  const std::string text = render_pack_manifest(bare);
  EXPECT_EQ(text,
            "{\n  \"id\": \"crm\",\n  \"name\": \"crm\",\n  \"version\": \"0.1.0\",\n  \"prefix\": \"crm\",\n"
            "  \"kavro\": \"*\",\n  \"depends\": [],\n  \"web\": null,\n  \"touches\": {\n    \"tables\": [],\n"
            "    \"fields\": [],\n    \"functions\": [],\n    \"tools\": [],\n    \"heartbeats\": [],\n"
            "    \"bots\": [],\n    \"hosts\": [],\n    \"secrets\": [],\n    \"pages\": [],\n    \"npm\": []\n  }\n}");
  EXPECT_EQ(parse_manifest_text(text), bare);
  // The positional form may stop after the fifth element, and the three that follow take the same
  // defaults as left-out keys.
  EXPECT_EQ(parse_manifest_text(R"(["crm","crm","0.1.0","crm","*"])"), bare);

  // The positional touches fill the lists in field order.
  auto positional = parse_manifest_text(R"(["crm","crm","0.1.0","crm","*",[],null,[["t"],["t.f"]]])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->touches.tables, std::vector<std::string>{"t"});
  EXPECT_EQ(positional->touches.fields, std::vector<std::string>{"t.f"});
  EXPECT_TRUE(positional->touches.functions.empty());

  // An empty web section and a view with only its id and label keep to the
  // members that hold something.
  bare.web = Web{.views = {WebView{.id = "v", .label = "V"}}};
  auto back = parse_manifest_text(render_pack_manifest(bare));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, bare);
  // A web section that is present but empty is written as {}, which keeps it apart from the null
  // of an unset one.
  bare.web = Web{};
  EXPECT_NE(render_pack_manifest(bare).find("\"web\": {},\n"), std::string::npos);
}

TEST(PackRecordFiles, PackBookFixtureWritesBackByteForByte) {
  const std::string text = read_file(golden("book.json"));
  ASSERT_NE(text.back(), '\n');
  auto record = parse_install_record(text);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(render_install_record(*record), text);
  // Compares the two results whole, so the document reader has to agree with the text reader on
  // each member.
  EXPECT_EQ(deserialize_install_record(parsed_document(text)), record);
  EXPECT_EQ(record->objects.at(1).scope, "shop_deal");
  EXPECT_EQ(record->pending_paths, std::vector<std::string>{"tools/sales_quote.md"});

  test::TempDir module;
  ASSERT_TRUE(write_install_record(module.path(), *record).has_value());
  // The book lands under the name sales with the fixture's exact bytes, so nothing is added on the
  // way to disk.
  EXPECT_EQ(read_file(pack_book_path(module.path(), "sales")), text);
}

TEST(PackRecordFiles, PackBookLeavesOutWhatIsUnset) {
  auto record = parse_install_record(read_file(golden("book.json")));
  ASSERT_TRUE(record.has_value());
  // Clears the optional members along with some plain ones, so the two loops below can tell what
  // vanishes when unset from what is written even when empty.
  record->pending_commit.reset();
  record->pending_paths.clear();
  record->frontend_commit.reset();
  record->audience_override.clear();
  record->web.reset();
  record->objects.clear();
  record->repository.clear();
  const std::string text = render_install_record(*record);
  // scope is written inside objects, so it goes with the emptied list. The search includes the
  // quotes and the colon, so the same word inside a value does not count.
  for (const char* gone : {"pending_commit", "pending_paths", "frontend_commit", "audience_override", "scope"}) {
    EXPECT_EQ(text.find("\"" + std::string(gone) + "\":"), std::string::npos) << gone;
  }
  // The last entry also pins the end of the text: rewritten is the final key and no line feed
  // follows the brace.
  for (const char* kept : {"\n  \"objects\": [],\n", "\n  \"depends\": [],\n", "\n  \"web\": null,\n",
                           "\n  \"repository\": \"\",\n", "\n  \"rewritten\": true\n}"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
  EXPECT_TRUE(text.starts_with("{\n  \"id\": "));
  EXPECT_EQ(parse_install_record(text), record);
}

TEST(PackRecordFiles, LockFixtureWritesBackWithItsLineFeed) {
  const std::string text = read_file(golden("pack-lock.json"));
  // Unlike the manifest and the book, the lock does end with a line feed, and an empty lock does
  // too.
  ASSERT_EQ(text.back(), '\n');
  auto lock = parse_lock_file(text);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_EQ(render_lock_file(*lock), text);
  EXPECT_EQ(lock_file_from_value(parsed_document(text)), lock);

  test::TempDir module;
  stdfs::create_directories(module.path() / "system");
  const auto path = module.path() / "system/pack-lock.json";
  ASSERT_TRUE(write_lock_file(path, *lock).has_value());
  EXPECT_EQ(read_file(path), text);

  const std::string empty = "{\n  \"packs\": []\n}\n";
  EXPECT_EQ(render_lock_file(LockFile{}), empty);
  EXPECT_EQ(parse_lock_file(empty), LockFile{});
}

TEST(PackRecordFiles, LockPinsAreKeptByNameInByteOrder) {
  LockFile lock;
  // The names are recorded out of order. In byte order a10 comes before a2, because '1' is less
  // than '2'; a numeric order would swap them.
  for (const char* name : {"b", "a10", "a2"}) record_pack_pin(lock, PackPin{name, "r", "c", "p"});
  // A lock read with a name twice: recording the name again leaves one pin.
  lock.packs.push_back(PackPin{"a2", "old", "c", "p"});
  // The lock now holds a2 twice, from "r" and "old". Recording it again must replace both, not
  // just the first found, and keep the pin in its sorted place.
  record_pack_pin(lock, PackPin{"a2", "new", "c", "p"});
  std::vector<std::string> order;
  for (const auto& pin : lock.packs) order.push_back(pin.name + ":" + pin.repository);
  EXPECT_EQ(order, (std::vector<std::string>{"a10:r", "a2:new", "b:r"}));

  // With b in the lock twice, removal takes only the first one: b:first goes and b:r stays. The
  // result tells whether a pin was removed, so zz gives false and changes nothing.
  lock.packs.insert(lock.packs.begin(), PackPin{"b", "first", "c", "p"});
  EXPECT_TRUE(remove_pack_pin(lock, "b"));
  EXPECT_FALSE(remove_pack_pin(lock, "zz"));
  order.clear();
  for (const auto& pin : lock.packs) order.push_back(pin.name + ":" + pin.repository);
  EXPECT_EQ(order, (std::vector<std::string>{"a10:r", "a2:new", "b:r"}));
}

TEST(PackRecordFiles, AudienceFixtureWritesBackByteForByte) {
  const std::string text = read_file(golden("audience.json"));
  auto file = parse_api_audience_file(text);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(render_api_audience_file(*file), text);
}

class PackBookWrite : public ::testing::Test {
 protected:
  // The hook is set through a free function and outlives the test object, so it is cleared here
  // even when a test ends early; left in place, it would fail the writes of later tests.
  void TearDown() override { fs::set_fault_hook({}); }

  // Only the id and the commit vary: the id names the book on disk, and the commit tells an old
  // book from a new one.
  static InstallRecord record(std::string id, std::string commit) {
    InstallRecord r;
    r.id = std::move(id);
    r.name = "sales";
    r.declared_prefix = "sales";
    r.bound_prefix = "sales";
    r.source_ref = "HEAD";
    r.commit = std::move(commit);
    r.version = "1.0.0";
    r.installed_at = "2025-03-01T09:05:07Z";
    return r;
  }

  // GoogleTest builds a new fixture object for each test, so each starts with an empty module
  // folder.
  test::TempDir module_;
};

TEST_F(PackBookWrite, CreatesTheFoldersOfAModuleWithoutThem) {
  ASSERT_TRUE(write_install_record(module_.path(), record("sales", "c1")).has_value());
  EXPECT_EQ(names_in(module_.path() / ".kavro/packs"), std::vector<std::string>{"sales.json"});
  EXPECT_EQ(parse_install_record(read_file(pack_book_path(module_.path(), "sales"))), record("sales", "c1"));
}

TEST_F(PackBookWrite, RefusesAnIdThatIsNotOneComponentAndCreatesNothing) {
  // Each of these would leave the packs folder or name no file in it. They share one message, also
  // where the id is not empty.
  for (const char* id : {"a/b", "..", "", ".", "a\\b"}) {
    SCOPED_TRACE(id);
    auto written = write_install_record(module_.path(), record(id, "c1"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "a pack id is empty");
    // Not even .kavro may exist, so the id has to be checked before any folder is created.
    EXPECT_TRUE(names_in(module_.path()).empty());
  }
  // The length is given because a plain literal would stop at the NUL and leave the good id "a".
  EXPECT_FALSE(validate_pack_id_segment(std::string("a\0b", 3)).has_value());
  EXPECT_TRUE(validate_pack_id_segment("sales").has_value());
}

TEST_F(PackBookWrite, AFailedStepLeavesThePreviousBookAndNoTemporaryFile) {
  // This book has to outlast all three rounds, since no round writes it again.
  ASSERT_TRUE(write_install_record(module_.path(), record("sales", "old")).has_value());
  const auto packs = module_.path() / ".kavro/packs";
  for (fs::Op op : {fs::Op::kWrite, fs::Op::kSyncFile, fs::Op::kRename}) {
    SCOPED_TRACE(static_cast<int>(op));
    // Returns EIO for the chosen step and 0, meaning no fault, for the others, so each round
    // breaks the write at one point: the data, the sync or the rename.
    fs::set_fault_hook([op](fs::Op at, std::string_view) { return at == op ? EIO : 0; });
    auto written = write_install_record(module_.path(), record("sales", "new"));
    // Cleared before the checks, so the reads below run without faults.
    fs::set_fault_hook({});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Input/output error (os error 5)");
    EXPECT_EQ(parse_install_record(read_file(packs / "sales.json")), record("sales", "old"));
    // Even when the rename fails, with the new text already written, the temporary file must be
    // gone.
    EXPECT_EQ(names_in(packs), std::vector<std::string>{"sales.json"});
  }
}

TEST_F(PackBookWrite, NeverWritesThroughALink) {
  test::TempDir elsewhere;
  write_file(elsewhere.path() / "sales.json", "outside");
  stdfs::create_directories(module_.path() / ".kavro");
  stdfs::create_directory_symlink(elsewhere.path(), module_.path() / ".kavro/packs");
  // The packs folder itself is a link here, and that refuses the write. Following it would put the
  // book into a folder outside the module.
  EXPECT_FALSE(write_install_record(module_.path(), record("sales", "c1")).has_value());
  EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"sales.json"});

  // A link standing as the book itself is replaced, not followed.
  stdfs::remove(module_.path() / ".kavro/packs");
  stdfs::create_directories(module_.path() / ".kavro/packs");
  stdfs::create_symlink(elsewhere.path() / "sales.json", module_.path() / ".kavro/packs/sales.json");
  // A rename puts the new file in the place of the link, so the write succeeds and the file
  // outside keeps its text.
  ASSERT_TRUE(write_install_record(module_.path(), record("sales", "c1")).has_value());
  EXPECT_EQ(read_file(elsewhere.path() / "sales.json"), "outside");
  EXPECT_FALSE(stdfs::is_symlink(module_.path() / ".kavro/packs/sales.json"));
}

}  // namespace
}  // namespace kavro::pack
