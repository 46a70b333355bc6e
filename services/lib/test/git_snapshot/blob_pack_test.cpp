// Blob capture: the text check over chunk boundaries, the marks the importer
// leaves, and that the recorded digest, size and blob describe the bytes read.

#include "git_snapshot/blob_pack.hpp"
#include "capture_fixture.hpp"
#include "crypto/sha256.hpp"
#include "git_snapshot/capture_walk.hpp"
#include "git_snapshot/git_capture.hpp"
#include "git_snapshot/text_check.hpp"

namespace kavro::git_snapshot::testing {
namespace {

// Tests blob capture at three levels: the text check fed by hand, the parser of the importer's
// mark list, and whole captures of files on disk. The first two run tables of small inputs. The
// capture tests put files in the fixture's module directory and compare the result with digests
// and a tree worked out separately, or with the exact refusal. The last test drives the steps
// itself: open the module, create the command root, build the pack on it, walk, then finish the
// pack.
TEST(TextCheck, CountsCharactersAcrossChunkBoundariesAndRefusesWhatIsNotText) {
  struct Case {
    const char* label;
    std::vector<std::string> chunks;
    // An empty optional means the bytes are not text, while zero is a real count for input without
    // bytes. The two must stay distinct.
    std::optional<std::uint64_t> chars;
  };
  const std::string euro = "\xE2\x82\xAC";       // three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  // In the 1+2 split the chunks are two and three bytes long, yet the count is 3: "a", the euro
  // sign and "b". Counting per chunk would get this wrong.
  const Case cases[] = {
      {"nothing", {}, 0},
      {"empty chunks", {"", ""}, 0},
      {"ascii", {"abc", "de"}, 5},
      {"a NUL byte is text", {std::string("a\0b", 3)}, 3},
      {"whole characters", {euro + emoji}, 2},
      {"three-byte split 1+2", {"a" + euro.substr(0, 1), euro.substr(1) + "b"}, 3},
      {"four-byte split over three chunks", {emoji.substr(0, 1), emoji.substr(1, 2), emoji.substr(3)}, 1},
      {"four-byte split 3+1 then more", {emoji.substr(0, 3), emoji.substr(3) + "xy"}, 3},
      {"ends inside a character", {"ab" + euro.substr(0, 2)}, std::nullopt},
      {"stray continuation byte", {"a\x80"}, std::nullopt},
      {"invalid after a split", {euro.substr(0, 2), "A"}, std::nullopt},
      {"overlong form", {"\xC0\xAF"}, std::nullopt},
      {"surrogate", {"\xED\xA0\x80"}, std::nullopt},
      {"beyond U+10FFFF", {"\xF4\x90\x80\x80"}, std::nullopt},
      {"invalid then valid stays invalid", {"\xff", "abc"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TextCheck check;
    for (const auto& chunk : c.chunks) check.feed(chunk);
    // The verdict is read only here, because a chunk that ends inside a character may still be
    // completed by the next one.
    EXPECT_EQ(check.finish(), c.chars);
  }
}

TEST(BlobMarks, MapEveryStreamedPathOrRefuseTheList) {
  // Position in this list gives the mark number, counted from one: a.md is mark 1 and b.md is mark
  // 2. So 0 is an invalid index and 3 is an unexpected mark.
  const std::vector<std::string> paths = {"a.md", "b.md"};
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  struct Case {
    std::string marks;
    std::string refusal;  // empty: accepted
  };
  // The second row shows what is tolerated: marks out of order, a CRLF ending, a plus sign and no
  // final newline.
  const Case cases[] = {
      {":1 " + a + "\n:2 " + b + "\n", ""},
      {":2 " + b + "\r\n:+1 " + a, ""},
      {":1 " + a + "\n", "invalid relative directory: missing Git blob marks"},
      {":1 " + a + "\n:1 " + a + "\n:2 " + b + "\n", "invalid relative directory: duplicate Git blob mark"},
      {":3 " + a + "\n", "invalid relative directory: unexpected Git blob mark"},
      {":0 " + a + "\n", "invalid relative directory: invalid Git blob mark index"},
      {"1 " + a + "\n", "invalid relative directory: invalid Git blob mark index"},
      {": " + a + "\n", "invalid relative directory: invalid Git blob mark index"},
      {":-1 " + a + "\n", "invalid relative directory: invalid Git blob mark index"},
      {":99999999999999999999 " + a + "\n", "invalid relative directory: invalid Git blob mark index"},
      {":1\n", "invalid relative directory: invalid Git blob mark"},
      {":1 " + a + "\n\n:2 " + b + "\n", "invalid relative directory: invalid Git blob mark"},
      {":1 " + std::string(40, 'A') + "\n", "invalid relative directory: invalid Git object ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marks);
    auto parsed = parse_blob_marks(c.marks, paths);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(parsed->at("a.md"), a);
      EXPECT_EQ(parsed->at("b.md"), b);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.refusal);
    }
  }
}

TEST_F(CaptureTest, RecordsDescribeTheBytesAndTheBlobsHoldThem) {
  // A character straddling the first 65,536-byte read stays one character.
  std::string straddling(65535, 'x');
  // The first of the three bytes is byte 65,536, the last of the first read; the other two open
  // the next read.
  straddling += "\xE2\x82\xAC";
  straddling += "tail";
  // The length is given because the literal holds a NUL, which would otherwise end the string
  // after eight bytes.
  const std::string binary("\x89PNG\r\n\x1a\n\0\xff\xfe", 11);
  write_both("empty.txt", "");
  write_both("big.md", straddling);
  write_both("image.png", binary);
  write_both("cut.txt", "ab\xE2\x82");

  auto capture = capture_git_snapshot(capture_root(), std::nullopt);
  ASSERT_TRUE(capture) << capture.error().text();
  EXPECT_EQ(capture->tree, reference_tree());
  // Records are expected in path order, not in the order the files were written above.
  const std::vector<CapturedFile> expected = {
      {"big.md", crypto::sha256_hex(straddling), straddling.size(), 65535 + 1 + 4},
      {"cut.txt", crypto::sha256_hex("ab\xE2\x82"), 4, std::nullopt},
      {"empty.txt", crypto::sha256_hex(""), 0, 0},
      {"image.png", crypto::sha256_hex(binary), binary.size(), std::nullopt},
  };
  EXPECT_EQ(capture->files, expected);
}

TEST_F(CaptureTest, AFailedCaptureKillsItsImporterAndReadsNoMarks) {
  // The first file is streamed, the second breaks the files limit.
  write_file(module() / "a.md", "a\n");
  write_file(module() / "b.md", "b\n");
  conversion::CaptureLimits limits;
  limits.snapshot_files_max = 1;
  auto capture = capture_git_snapshot(capture_root(limits), std::nullopt);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().text(),
            "invalid relative directory: repository capture allows 1 files (Settings → Files → Capture).");
  // TearDown checks that no git child is left, running or unreaped.
}

TEST_F(CaptureTest, AWalkWithoutFilesNeverStartsTheImporter) {
  stdfs::create_directories(module() / "docs/empty");
  auto module_root = fs::open_directory(module());
  ASSERT_TRUE(module_root);
  auto root = create_git_command_root(*module_root);
  ASSERT_TRUE(root);
  BlobPack pack(*root);
  std::vector<CapturedFile> files;
  std::vector<std::string> links;
  const conversion::CaptureLimits limits;
  std::uint64_t budget = limits.snapshot_entries_max;
  ASSERT_TRUE(walk_capture_subtree(*module_root, "", 0, files, links, limits, budget, pack));
  EXPECT_TRUE(files.empty());
  EXPECT_FALSE(pack.started());
  // Finishing takes the pack by move, so started() has to be asked before this line.
  auto finished = finish_blob_pack(std::move(pack));
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->empty());
}

}  // namespace
}  // namespace kavro::git_snapshot::testing
