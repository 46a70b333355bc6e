// The local OCR of images and PDFs with the real tesseract, poppler and
// bubblewrap: a scan without a text layer read page by page, a PDF whose
// text layer OCR only repeats, the page limit, the budget and the output
// limit, and no work directory left behind.

#include "local_tools/local_ocr_run.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "installed_bwrap.hpp"
#include "proc/process_runner.hpp"
#include "run_awaitable.hpp"
#include "sample_pdf.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace kavro::local_tools {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Uses EXPECT rather than ASSERT because the function returns a value, and ASSERT needs a void
// function. An empty image therefore still reaches the caller.
std::string rendered(const std::string& pdf, int page, const std::string& kind) {
  auto image = test::rendered_pdf_page(pdf, page, kind);
  EXPECT_FALSE(image.empty()) << "pdftoppm " << kind;
  return image;
}

class LocalOcrRun : public ::testing::Test {
 protected:
  // TMPDIR points at this folder during a test, so an entry found here after a run is something
  // the run did not remove.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    return out;
  }
  // A generous budget: tesseract on a loaded machine is many times slower.
  std::expected<std::string, ai::provider::AiError> ocr(std::string content, std::string format,
                                                        std::chrono::milliseconds budget = 600s,
                                                        std::size_t limit = 1048576) {
    // Waits for the coroutine to finish, so the tests can look at the folder straight after the
    // call.
    return test::run(run_local_ocr(budget, std::move(content), std::move(format), limit));
  }

  // Declared before the variable that points at it, so the folder exists when TMPDIR is set and is
  // removed only after TMPDIR is put back.
  test::TempDir tmp_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  // Takes the installed version as the minimum, so the version check passes whichever bubblewrap
  // the machine has.
  test::ScopedEnv floor_{"KAVRO_BWRAP_MIN_VERSION", test::installed_bwrap_version()};
};

const std::vector<std::vector<std::string>> kPages = {{"Quarterly harvest report", "Seven barrels of apples"},
                                                      {"Second page speaks", "Orchard ledger closed"}};

TEST_F(LocalOcrRun, AScanIsReadPageByPageAndJoinedByABlankLine) {
  // The pages are turned into grey images and wrapped in a new PDF, so the words can come only
  // from OCR and not from a text layer.
  const auto text_pdf = test::sample_pdf(kPages);
  const auto scan = test::scanned_pdf({rendered(text_pdf, 1, "-gray"), rendered(text_pdf, 2, "-gray")});
  auto read = ocr(scan, "pdf");
  ASSERT_TRUE(read) << read.error().message;
  // The first blank line is taken as the page break, so the first page must be read without a
  // blank line between its two lines.
  const auto split = read->find("\n\n");
  ASSERT_NE(split, std::string::npos) << *read;
  EXPECT_NE(read->substr(0, split).find("Seven barrels of apples"), std::string::npos) << *read;
  EXPECT_NE(read->substr(split).find("Orchard ledger closed"), std::string::npos) << *read;
  // The first page's words must not turn up again after the break, which would mean a page was
  // read twice or joined in the wrong place.
  EXPECT_EQ(read->substr(split).find("Seven barrels of apples"), std::string::npos) << *read;
  EXPECT_TRUE(leftovers().empty());

  // A text layer that OCR only repeats is the page's text alone.
  auto layered = ocr(test::sample_pdf({kPages[0]}), "pdf");
  ASSERT_TRUE(layered) << layered.error().message;
  // Compared whole, unlike the scan above: any line that OCR added a second time would make the
  // text longer than these two lines.
  EXPECT_EQ(*layered, "Quarterly harvest report\nSeven barrels of apples");
}

TEST_F(LocalOcrRun, ImagesOfEachFormat) {
  const auto pdf = test::sample_pdf({kPages[0]});
  for (const auto& [format, kind] : {std::pair{"png", "-png"}, std::pair{"jpeg", "-jpeg"}, std::pair{"jpg", "-jpeg"}}) {
    SCOPED_TRACE(format);
    auto read = ocr(rendered(pdf, 1, kind), format);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_NE(read->find("Quarterly harvest report"), std::string::npos) << *read;
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LocalOcrRun, RefusalsLeaveNothingBehind) {
  // One page more than the limit; the twenty pages at the end of the test are the largest count
  // still read.
  std::vector<std::vector<std::string>> many(21, std::vector<std::string>{"page"});
  const auto png = rendered(test::sample_pdf({kPages[0]}), 1, "-png");
  struct Case {
    std::string_view name;
    std::string content, format;
    std::chrono::milliseconds budget;
    std::size_t limit;
    std::string code;
    ai::provider::AiErrorKind kind;
  };
  // Only the unknown format is the caller's mistake and so Invalid; the other refusals are
  // Provider. The limits of 10 and 30 bytes are both below the first page's text, which is 24 + 1
  // + 23 = 48 bytes.
  const std::vector<Case> cases = {
      {"21 pages", test::sample_pdf(many), "pdf", 600s, 1048576, "too_many_pages", ai::provider::AiErrorKind::Provider},
      {"another format", png, "gif", 600s, 1048576, "unsupported_format", ai::provider::AiErrorKind::Invalid},
      {"no time", png, "png", 0ms, 1048576, "local_ocr_timeout", ai::provider::AiErrorKind::Provider},
      {"too little time for a PDF", test::sample_pdf(kPages), "pdf", 300ms, 1048576, "local_ocr_timeout",
       ai::provider::AiErrorKind::Provider},
      {"text over the limit", png, "png", 600s, 10, "output_too_large", ai::provider::AiErrorKind::Provider},
      {"pages over the limit", test::sample_pdf(kPages), "pdf", 600s, 30, "output_too_large",
       ai::provider::AiErrorKind::Provider},
      {"a PDF poppler cannot read", "%PDF-1.4\nnothing\n", "pdf", 600s, 1048576, "local_ocr_failed",
       ai::provider::AiErrorKind::Provider},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ocr(c.content, c.format, c.budget, c.limit);
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error().message, c.code);
    EXPECT_EQ(read.error().kind, c.kind);
    // Checked after each case, so a folder left by one refusal is reported under that case's name.
    EXPECT_TRUE(leftovers().empty());
  }
  // Twenty pages are still read.
  std::vector<std::vector<std::string>> twenty(20, std::vector<std::string>{"Lantern"});
  auto read = ocr(test::sample_pdf(twenty), "pdf");
  ASSERT_TRUE(read) << read.error().message;
  // Twenty words of 7 bytes and nineteen breaks of 2 bytes, 178 bytes in all: no break before the
  // first page or after the last.
  EXPECT_EQ(*read, [] {
    std::string all = "Lantern";
    for (int i = 1; i < 20; ++i) all += "\n\nLantern";
    return all;
  }());
}

}  // namespace
}  // namespace kavro::local_tools
