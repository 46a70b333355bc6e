// The watcher's conversion worker against the database front with the
// kernel schema, the real pdftotext, tesseract and bubblewrap: an
// administrator's request is claimed, converted and settled, its text on
// the file's body row; requests whose deadline, requester or source no
// longer hold are settled without a conversion.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "installed_bwrap.hpp"
#include "password_hash.hpp"
#include "sample_pdf.hpp"
#include "service_process.hpp"
#include "watcher_world.hpp"

namespace kavro::test {
namespace {

namespace stdfs = std::filesystem;
using njson = nlohmann::json;

class WatcherConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = make_watcher_world("convert" + std::to_string(++worlds_));
    expect_ok(root_sql(world_->module,
                       "CREATE user:boss SET email = 'boss@example.org', is_admin = true, "
                       "password_hash = " +
                           quick_password_hash_sql("boss-pw") + ";"));
    repo_ = world_->module_root->path() / "system" / "modules" / "alpha";
    stdfs::create_directories(repo_);
  }

  void start() {
    watcher_ =
        std::make_unique<ServiceProcess>(KAVRO_DEDIDIV_PROGRAM, std::vector<std::string>{},
                                         world_->environment({{"KAVRO_LOG", "kavro_dedidiv=debug,warn"},
                                                              {"KAVRO_BWRAP_MIN_VERSION", installed_bwrap_version()},
                                                              {"BWRAP_BINARY", "/usr/bin/bwrap"}}),
                                         world_->module_root->path().string());
    ASSERT_TRUE(watcher_->wait_for("reason=startup")) << watcher_->output();
  }

  void write(const std::string& path, const std::string& bytes) {
    stdfs::create_directories((repo_ / path).parent_path());
    std::ofstream(repo_ / path, std::ios::binary) << bytes;
  }

  njson sql(const std::string& text) { return expect_ok(root_sql(world_->module, text)).back(); }

  // Waits until `query` (one statement) answers something other than `not`.
  njson wait_for_answer(const std::string& query, const njson& not_yet = njson::array()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    njson answer;
    while (std::chrono::steady_clock::now() < deadline) {
      answer = sql(query);
      if (answer != not_yet) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return answer;
  }

  bool indexed(const std::string& path) {
    return !wait_for_answer(
                "SELECT VALUE id FROM repo_node WHERE fn::grant_path(dir, name, file_type) = " + sql_text(path) + ";")
                .empty();
  }

  // The administrator's request through the kernel's own function.
  njson request(const std::string& path, const std::string& operation) {
    auto token = record_signin(world_->module, "user", {{"email", "boss@example.org"}, {"password", "boss-pw"}});
    EXPECT_TRUE(token.has_value());
    auto answer = token_sql(world_->module, token.value_or(""),
                            "RETURN fn::request_file_conversion(" + sql_text(path) + ", " + sql_text(operation) + ");");
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body.back()["result"];
  }

  // The request's state once it is no longer pending or processing.
  std::string settled_state(const std::string& path) {
    const auto answer = wait_for_answer("SELECT VALUE state FROM conversion_request WHERE path = " + sql_text(path) +
                                            " AND state NOTINSIDE ['pending', 'processing'];",
                                        njson::array());
    return answer.empty() ? "unsettled" : answer[0].get<std::string>();
  }

  // The state of the conversion of `path` as `bytes` once it is settled.
  njson settled_conversion_of(const std::string& path, std::string_view bytes) {
    return wait_for_answer(
        "SELECT VALUE conversion.state FROM repo_node_body WHERE fn::grant_path(dir, name, "
        "file_type) = " +
        sql_text(path) + " AND conversion.source_sha256 = " + sql_text(crypto::sha256_hex(bytes)) +
        " AND conversion.state NOTINSIDE [NONE, 'pending', 'processing'];");
  }

  njson body_row(const std::string& path) {
    return sql("SELECT body, conversion FROM repo_node_body WHERE fn::grant_path(dir, name, file_type) = " +
               sql_text(path) + ";");
  }

  static inline int worlds_ = 0;
  std::unique_ptr<WatcherWorld> world_;
  stdfs::path repo_;
  std::unique_ptr<ServiceProcess> watcher_;
};

TEST_F(WatcherConversion, APdfTextRequestIsClaimedConvertedAndSettledReady) {
  start();
  const std::string pdf = sample_pdf({{"Harbour master report"}, {"Tides and moorings"}});
  write("docs/a.pdf", pdf);
  ASSERT_TRUE(indexed("docs/a.pdf")) << watcher_->output();

  const njson asked = request("docs/a.pdf", "pdf_text");
  EXPECT_EQ(asked["state"], "pending") << asked.dump();
  ASSERT_EQ(settled_state("docs/a.pdf"), "ready") << body_row("docs/a.pdf").dump() << watcher_->output();

  const njson row = body_row("docs/a.pdf");
  ASSERT_EQ(row.size(), 1u) << row.dump();
  const std::string body = row[0]["body"];
  EXPECT_NE(body.find("Harbour master report"), std::string::npos) << body;
  EXPECT_NE(body.find("Tides and moorings"), std::string::npos) << body;
  const njson& conversion = row[0]["conversion"];
  EXPECT_EQ(conversion["state"], "ready");
  EXPECT_EQ(conversion["operation"], "pdf_text");
  EXPECT_EQ(conversion["module"], "alpha@" + world_->incarnation);
  EXPECT_EQ(conversion["source_path"], "docs/a.pdf");
  EXPECT_EQ(conversion["size"], pdf.size());
  EXPECT_EQ(conversion["body_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(conversion["policy_fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(conversion["source"]["path"], "docs/a.pdf");
  EXPECT_EQ(watcher_->output().find("MODULE_CONVERSION_FAILED"), std::string::npos) << watcher_->output();

  // Gone stale with the file untouched: the worker, at its next turn (here
  // the restart's), puts it back into the slot with the next attempt and
  // converts it again.
  watcher_.reset();
  sql("UPDATE conversion_request SET state = 'stale' WHERE path = 'docs/a.pdf';"
      "UPDATE repo_node_body SET conversion.state = 'stale' WHERE fn::grant_path(dir, name, file_type) = "
      "'docs/a.pdf';");
  start();
  const auto again = wait_for_answer(
      "SELECT VALUE attempt FROM conversion_request WHERE path = 'docs/a.pdf' AND state = 'ready' AND attempt = 2;");
  EXPECT_EQ(again, njson::array({2})) << body_row("docs/a.pdf").dump();
  EXPECT_EQ(body_row("docs/a.pdf")[0]["conversion"]["attempt"], 2);
}

TEST_F(WatcherConversion, TheSizeLimitLetsAFileOfExactlyItsSizeThrough) {
  start();
  const std::string pdf = sample_pdf({{"Exact fit"}});
  write("docs/fit.pdf", pdf);
  ASSERT_TRUE(indexed("docs/fit.pdf")) << watcher_->output();
  sql("RETURN fn::ai_settings_set({ conversion_max_input_bytes: " + std::to_string(pdf.size() - 1) + " });");
  request("docs/fit.pdf", "pdf_text");
  ASSERT_EQ(settled_state("docs/fit.pdf"), "failed") << watcher_->output();
  EXPECT_EQ(body_row("docs/fit.pdf")[0]["conversion"], nullptr) << "refused before the claim";
  sql("RETURN fn::ai_settings_set({ conversion_max_input_bytes: " + std::to_string(pdf.size()) + " });");
  request("docs/fit.pdf", "pdf_text");
  const auto ready =
      wait_for_answer("SELECT VALUE state FROM conversion_request WHERE path = 'docs/fit.pdf' AND state = 'ready';");
  EXPECT_EQ(ready, njson::array({"ready"})) << watcher_->output();
}

TEST_F(WatcherConversion, OcrWithoutABindingRunsTheLocalOcr) {
  start();
  // Two pages with text layers: the local OCR keeps each page's text layer
  // and joins the pages with a blank line.
  write("scans/two.pdf", sample_pdf({{"First page words"}, {"Second page words"}}));
  ASSERT_TRUE(indexed("scans/two.pdf")) << watcher_->output();
  request("scans/two.pdf", "ocr");
  ASSERT_EQ(settled_state("scans/two.pdf"), "ready") << watcher_->output();
  const std::string body = body_row("scans/two.pdf")[0]["body"];
  EXPECT_NE(body.find("First page words\n\nSecond page words"), std::string::npos) << body;

  std::vector<std::vector<std::string>> pages(21, std::vector<std::string>{"Page"});
  write("scans/long.pdf", sample_pdf(pages));
  ASSERT_TRUE(indexed("scans/long.pdf")) << watcher_->output();
  request("scans/long.pdf", "ocr");
  ASSERT_EQ(settled_state("scans/long.pdf"), "failed") << watcher_->output();
  EXPECT_EQ(body_row("scans/long.pdf")[0]["conversion"]["diagnostic"], "too_many_pages");
}

TEST_F(WatcherConversion, RequestsThatNoLongerHoldAreSettledWithoutConverting) {
  write("docs/a.pdf", sample_pdf({{"Alpha"}}));
  write("docs/b.pdf", sample_pdf({{"Bravo"}}));
  write("docs/c.pdf", sample_pdf({{"Charlie"}}));
  start();
  ASSERT_TRUE(indexed("docs/a.pdf") && indexed("docs/b.pdf") && indexed("docs/c.pdf")) << watcher_->output();
  // Stop the watcher so each request is set up before the worker sees it.
  watcher_.reset();

  // Overdue: expired, never claimed.
  request("docs/a.pdf", "pdf_text");
  sql("UPDATE conversion_request SET expires_at = time::now() - 1s WHERE path = 'docs/a.pdf';");
  start();
  EXPECT_EQ(settled_state("docs/a.pdf"), "expired") << watcher_->output();
  watcher_.reset();

  // The requester lost the administrator right.
  request("docs/b.pdf", "pdf_text");
  sql("UPDATE user:boss SET is_admin = false;");
  start();
  EXPECT_EQ(settled_state("docs/b.pdf"), "failed") << watcher_->output();
  EXPECT_EQ(body_row("docs/b.pdf")[0]["body"], nullptr);
  watcher_.reset();
  sql("UPDATE user:boss SET is_admin = true;");

  // The node lags its file: not reconciled, and a membership repair is asked for.
  request("docs/c.pdf", "pdf_text");
  sql("UPDATE repo_node SET content_sha256 = string::repeat('0', 64) WHERE fn::grant_path(dir, name, file_type) = "
      "'docs/c.pdf';");
  start();
  EXPECT_EQ(settled_state("docs/c.pdf"), "source_not_reconciled") << watcher_->output();
  EXPECT_EQ(watcher_->output().find("MODULE_CONVERSION_FAILED"), std::string::npos) << watcher_->output();
}

// The watcher may index a file between its creation and its write (a loaded
// machine makes that likely), and that empty version is converted too; what
// counts is the conversion of the image as written.
TEST_F(WatcherConversion, WithAutomaticConversionANewImageIsConvertedWithoutARequest) {
  sql("RETURN fn::ai_settings_set({ conversion_automatic: true });");
  start();
  const std::string png = rendered_pdf_page(sample_pdf({{"Lighthouse keepers log"}}), 1, "-png");
  ASSERT_FALSE(png.empty());
  write("scan.png", png);
  const auto state = settled_conversion_of("scan.png", png);
  ASSERT_EQ(state, njson::array({"ready"})) << body_row("scan.png").dump() << watcher_->output();
  const njson row = body_row("scan.png");
  const std::string body = row[0]["body"];
  EXPECT_NE(body.find("Lighthouse"), std::string::npos) << body;
  EXPECT_EQ(row[0]["conversion"]["operation"], "local_ocr");
  EXPECT_EQ(sql("SELECT VALUE authority FROM conversion_request WHERE path = 'scan.png';"),
            njson::array({"module_policy"}));
}

// An image indexed while it was still empty fails to convert (it is no
// image yet); written whole, it is converted again from its full content.
TEST_F(WatcherConversion, AnImageSeenBeforeItWasWrittenIsConvertedOnceWhole) {
  sql("RETURN fn::ai_settings_set({ conversion_automatic: true });");
  start();
  const std::string png = rendered_pdf_page(sample_pdf({{"Lighthouse keepers log"}}), 1, "-png");
  ASSERT_FALSE(png.empty());
  write("scan.png", "");
  ASSERT_EQ(settled_conversion_of("scan.png", ""), njson::array({"failed"})) << watcher_->output();
  EXPECT_EQ(body_row("scan.png")[0]["conversion"]["diagnostic"], "invalid_signature") << body_row("scan.png").dump();

  write("scan.png", png);
  ASSERT_EQ(settled_conversion_of("scan.png", png), njson::array({"ready"}))
      << body_row("scan.png").dump() << watcher_->output();
  const njson row = body_row("scan.png");
  EXPECT_NE(row[0]["body"].get<std::string>().find("Lighthouse"), std::string::npos) << row.dump();
  EXPECT_EQ(row[0]["conversion"]["attempt"], 2) << row.dump();
}

}  // namespace
}  // namespace kavro::test
