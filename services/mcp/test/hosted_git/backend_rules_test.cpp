// The pieces of a back-end run that need no child: the CGI head, the idle
// and rate rules on a given clock, the text an ended run leaves behind, and
// the token inside Basic credentials.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "hosted_git_backend/backend_rules.hpp"
#include "hosted_git_backend/cgi_head.hpp"
#include "hosted_git_tokens/git_token_auth.hpp"

namespace kavro::hosted_git_backend {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(CgiHead, EndIsTheFirstCrlfPairElseTheFirstLfPair) {
  EXPECT_EQ(find_cgi_head_end("A: b\n\nbody")->head_end, 4U);
  EXPECT_EQ(find_cgi_head_end("A: b\n\nbody")->body_start, 6U);
  // "\n\n" comes first, but a "\r\n\r\n" anywhere wins.
  const auto both = find_cgi_head_end("A: b\n\nx\r\n\r\nrest");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->head_end, 7U);
  EXPECT_EQ(both->body_start, 11U);
  EXPECT_FALSE(find_cgi_head_end("A: b\r\n"));
}

TEST(CgiHead, StatusLinesAndFramingHeaders) {
  struct Case {
    std::string head;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"Content-Type: x", 200}, {"Status: 404 Not Found", 404},
      {"status:+403", 403},     {"STATUS: abc", 500},
      {"Status:", 500},         {"Status: 70000", 500},
      {"Status: 99", 99},       {"Status: 404\r\nStatus: 201", 201},
      {"Statuses: 404", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(parse_cgi_head(c.head).status, c.status);
  }
  const auto head = parse_cgi_head(
      "Content-Length: 5\r\nTRANSFER-ENCODING: chunked\r\nconnection: close\r\nKeep-Alive: 5\r\nTrailer: x\r\n"
      "Upgrade: h2\r\nno colon here\r\n\r\nContent-Type:  application/x-git  \r\nX-A: 1\r\nX-A: 2\r\r");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/x-git"}, {"X-A", "1"}, {"X-A", "2"}};
  EXPECT_EQ(head.headers, want);
}

TEST(BackendRules, IdleNeedsSilenceAndStdinQuietBeyondThirtySeconds) {
  const auto t0 = Clock::time_point{} + seconds(1000);
  EXPECT_FALSE(backend_idle(t0, t0, t0 + seconds(30)));
  EXPECT_TRUE(backend_idle(t0, t0, t0 + seconds(30) + milliseconds(1)));
  // A request body written recently keeps the run alive.
  EXPECT_FALSE(backend_idle(t0, t0 + seconds(20), t0 + seconds(31)));
  // A clock that reads earlier than a stamp counts no time.
  EXPECT_FALSE(backend_idle(t0 + seconds(100), t0 + seconds(100), t0));
}

TEST(BackendRules, RateFloorAllowsGraceThenOneSecondPerKibibyte) {
  const auto t0 = Clock::time_point{} + seconds(1000);
  RateFloor floor;
  floor.start = t0;
  EXPECT_FALSE(rate_floor_broken(floor, t0 + seconds(60) + milliseconds(999)));
  EXPECT_TRUE(rate_floor_broken(floor, t0 + seconds(61)));
  floor.add(1024);
  EXPECT_FALSE(rate_floor_broken(floor, t0 + seconds(61) + milliseconds(999)));
  EXPECT_TRUE(rate_floor_broken(floor, t0 + seconds(62)));
  floor.min_rate = 0;  // counts as 1
  EXPECT_FALSE(rate_floor_broken(floor, t0 + seconds(1084)));
  floor.add(UINT64_MAX);
  EXPECT_EQ(floor.delivered, UINT64_MAX);
  EXPECT_FALSE(rate_floor_broken(floor, t0 + seconds(1000000)));
}

TEST(BackendRules, ExitTextNeverQuotesAToken) {
  EXPECT_EQ(backend_exit_text(0, "noise"), "ok");
  EXPECT_EQ(backend_exit_text(128, "fatal: not a repo\n"), "fatal: not a repo");
  EXPECT_EQ(backend_exit_text(1, "url http://x:kavro_git_abc@host"), "git backend failed");
  EXPECT_EQ(backend_exit_text(1, "\n\r\x01"), "git backend failed");
  EXPECT_EQ(backend_exit_text(1, ""), "git backend failed");
  EXPECT_EQ(backend_exit_text(std::unexpected(std::string("No child processes")), ""), "No child processes");
  EXPECT_EQ(backend_exit_text(-1, std::string(300, 'x')), std::string(240, 'x'));
  // The character that crosses 240 bytes is kept whole.
  EXPECT_EQ(scrub_backend_text(std::string(239, 'x') + "\xc3\xa9" + "yyy"), std::string(239, 'x') + "\xc3\xa9");
  EXPECT_EQ(backend_exit_text(2, "bad \xff byte"), "bad \xef\xbf\xbd byte");
}

TEST(BasicCredentials, TokenIsThePasswordOfCanonicalBasicCredentials) {
  const std::string token = "kavro_git_token";
  const auto basic = [](const std::string& pair) { return "Basic " + codec::base64_encode(pair); };
  struct Case {
    std::string header;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {basic("x:" + token), token},
      {basic(":" + token), token},
      {"basic " + codec::base64_encode("x:" + token), token},
      {"Basic   " + codec::base64_encode("x:" + token) + "  ", token},
      {basic("user:pass:word"), "pass:word"},
      {"BASIC " + codec::base64_encode("x:" + token), std::nullopt},
      {"Bearer " + token, std::nullopt},
      {basic(token), std::nullopt},
      {basic("x:"), std::nullopt},
      {"Basic !!!", std::nullopt},
      {"Basic " + codec::base64_encode("x:\xff"), std::nullopt},
      {"Basic", std::nullopt},
      {"Basic \x01" + codec::base64_encode("x:" + token), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(hosted_git_tokens::basic_credential_token(c.header), c.want);
  }
}

}  // namespace
}  // namespace kavro::hosted_git_backend
