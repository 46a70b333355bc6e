// Document reads of the file tools against the real kernel schema and a real
// file tree: one error text per failure, the canonical read between two
// grant checks, and converted text only while its conversion validates.

#include "document/document_read.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "conversion_world.hpp"
#include "fs/fault_injection.hpp"
#include "json/writer.hpp"
#include "run_awaitable.hpp"

namespace kavro::document {
namespace {

using test::run;

// "text:<text>" (with " +view" when a conversion view came along) or the
// error text.
std::string outcome(const request::RequestSession& s, std::string_view tool, std::string_view path,
                    std::uint64_t max_bytes, DocumentRepresentation representation) {
  // run drives the awaitable read to its end, so each returned string reflects the grants and
  // files as they stood during that call.
  auto r = run(read_document_text(tool, path, max_bytes, s, representation));
  if (!r) return r.error();
  return "text:" + r->text + (r->view ? " +view" : "");
}

// The tool name matters to the expected texts: the read puts it in front of its own errors, here
// "read_file_section: ".
std::string canonical(const request::RequestSession& s, std::string_view path, std::uint64_t max_bytes = 1024) {
  return outcome(s, "read_file_section", path, max_bytes, DocumentRepresentation::kCanonical);
}

// Uses another tool name than the canonical helper, so the prefix also tells which of the two
// reads failed.
std::string converted(const request::RequestSession& s, std::string_view path, std::uint64_t max_bytes = 1024) {
  return outcome(s, "search_file", path, max_bytes, DocumentRepresentation::kConverted);
}

class DocumentRead : public ::testing::Test {
 protected:
  // The hook is set through a free function and outlives a test body, while its lambda refers to
  // locals of that body. Clearing it here also covers a test that an ASSERT ends early.
  void TearDown() override { fs::set_fault_hook({}); }
};

TEST_F(DocumentRead, CanonicalTextAndItsErrors) {
  test::ConversionWorld world;
  world.put_file("notes/a.md", "12345");
  // The bytes 0xFF and 0xFE do not occur in UTF-8, so the read fails on content, well within its
  // 64-byte limit.
  world.put_file("notes/bad.md", "ok \xff\xfe");
  world.put_file("notes/real.md", "r");
  // The link points to a readable file in the same tree, so the refusal is owed to the link itself
  // and not to its target.
  std::filesystem::create_symlink(world.module_dir() / "notes/real.md", world.module_dir() / "notes/link.md");
  const auto boss = world.session_as("boss");

  struct Case {
    std::string_view path;
    std::uint64_t max_bytes;
    std::string_view want;
  };
  // The limit is inclusive: five bytes pass at 5 and fail at 4. A missing file and a missing
  // folder give the same text.
  const Case cases[] = {
      {"notes/a.md", 5, "text:12345"},
      {"notes/a.md", 4, "read_file_section: file exceeds 4 bytes; raise Settings → Files → Size or use a smaller file"},
      {"notes/missing.md", 5, "read_file_section: not_found"},
      {"gone/missing.md", 5, "read_file_section: not_found"},
      {"notes/bad.md", 64, "read_file_section: file is not UTF-8 text"},
      {"notes/link.md", 64,
       "read_file_section: open repo file without symlink traversal: Too many levels of symbolic links (os error "
       "40)"},
      {".git/config", 64, "read_file_section: repo path is excluded from canonical projection: .git/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(canonical(boss, c.path, c.max_bytes), c.want);
  }
}

TEST_F(DocumentRead, CanonicalReadIsBoundToTheReadGrant) {
  test::ConversionWorld world;
  world.put_file("notes/a.md", "alpha");
  const auto alice = world.session_as("alice");
  EXPECT_EQ(canonical(alice, "notes/a.md"), "read_file_section: file_read_not_permitted");
  const auto grant = world.grant("notes/", "file");
  EXPECT_EQ(canonical(alice, "notes/a.md"), "text:alpha");

  // Withdrawn while the bytes are being read: nothing is handed out.
  fs::set_fault_hook([&](fs::Op op, std::string_view) {
    // By the time the file is opened the first grant check has passed, so only the second one can
    // notice the withdrawal. Returning 0 injects no fault, which keeps the expected refusal apart
    // from a failed open.
    if (op == fs::Op::kOpenFile) world.revoke(grant);
    return 0;
  });
  EXPECT_EQ(canonical(alice, "notes/a.md"), "read_file_section: file_read_not_permitted");
  fs::set_fault_hook({});

  // A session that lost track of an earlier statement asks nothing more.
  alice.uncertain->store(true);
  EXPECT_EQ(canonical(alice, "notes/a.md"),
            "read_file_section: target authorization check failed: target module operation failed: request session "
            "has an uncertain prior operation");
}

TEST_F(DocumentRead, ConvertedTextOnlyWhileItValidates) {
  test::ConversionWorld world;
  world.put_file("scans/a.pdf", "%PDF-1.7");
  world.record_conversion("scans/a.pdf", "0123456789");
  const auto boss = world.session_as("boss");

  // The limit of 10 equals the length of the converted text, the largest that still passes; 9 is
  // refused further down.
  auto read = run(read_document_text("outline_file", "scans/a.pdf", 10, boss, DocumentRepresentation::kConverted));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->text, "0123456789");
  ASSERT_TRUE(read->view);
  const auto view = nlohmann::json::parse(json::write_compact(*read->view));
  EXPECT_EQ(view["state"], "ready");
  EXPECT_EQ(view["validated_snapshot"], true);

  EXPECT_EQ(converted(boss, "scans/a.pdf", 9), "search_file: converted text exceeds the configured document read size");
  // The file's own bytes are another representation with their own limit.
  EXPECT_EQ(canonical(boss, "scans/a.pdf", 8), "text:%PDF-1.7");

  // Appending changes the source after its conversion was recorded, so the stored text no longer
  // belongs to the file and is withheld as stale.
  std::ofstream(world.module_dir() / "scans/a.pdf", std::ios::app) << " edited";
  EXPECT_EQ(converted(boss, "scans/a.pdf"), "search_file: converted text is not ready (stale)");
  // The stale read does more than refuse: afterwards the repair flag on the reconciliation request
  // stands at true.
  EXPECT_EQ(world.sql("RETURN repo_reconciliation_request:membership.repair;").back(), true);
}

TEST_F(DocumentRead, ConvertedErrorsPassTheConversionCodesOn) {
  test::ConversionWorld world;
  world.put_file("scans/a.pdf", "%PDF");
  world.record_conversion("scans/a.pdf", "text");
  const auto boss = world.session_as("boss");
  const auto alice = world.session_as("alice");

  // A missing file is no "not_found" here: it has no conversion yet.
  EXPECT_EQ(converted(boss, "scans/missing.pdf"), "search_file: converted text is not ready (not_requested)");
  // Codes and path errors from the conversion layer arrive without the tool name; only the "not
  // ready" texts carry it here.
  EXPECT_EQ(converted(alice, "scans/a.pdf"), "file_read_denied");
  std::string long_path;
  // 21 parts of 200 bytes and "a.pdf" make 4205 bytes. Each name has 199 letters, so the length of
  // the whole path is what gets refused.
  for (int i = 0; i < 21; ++i) long_path += std::string(199, 'd') + "/";
  EXPECT_EQ(converted(boss, long_path + "a.pdf"), "relative repo path is too long");
  EXPECT_EQ(converted(boss, "../a.pdf"), "invalid relative directory: dot path segments are not allowed");

  // Without a WHERE the update reaches each conversion request in the database; this world
  // recorded just one. The state it sets is what appears in the parentheses.
  world.sql("UPDATE conversion_request SET state = 'failed';");
  EXPECT_EQ(converted(boss, "scans/a.pdf"), "search_file: converted text is not ready (failed)");
}

}  // namespace
}  // namespace kavro::document
