/*
 * Checks how a filter spec decides which levels pass for a target, how an event becomes one line
 * of text, and that a second global install is refused. The filter tests parse a spec and query
 * the result directly. The last test changes state shared by the process, so its first install
 * must come before any other there.
 */
#include "log/log_filter.hpp"

#include <gtest/gtest.h>

#include "log/logger.hpp"

namespace kavro::log {
namespace {

TEST(LogFilter, DirectivesPickTheMostSpecificTarget) {
  struct Case {
    std::string_view spec;
    std::string_view target;
    Level level;
    bool want;
  };
  // A lone word is a level if it names one, otherwise a target open down to trace: "warn" stops
  // info for x, "live_waker" lets its own trace through. With kavro=error,kavro::mcp=trace,
  // kavro::dedidiv matches only the first directive, so warn is refused.
  const Case cases[] = {
      {"", "anything", Level::kInfo, true},
      {"", "anything", Level::kDebug, false},
      {"warn", "x", Level::kInfo, false},
      {"warn", "x", Level::kError, true},
      {"info,live_waker=debug", "live_waker", Level::kDebug, true},
      {"info,live_waker=debug", "live_waker::ws", Level::kDebug, true},
      // A prefix must end at a "::" boundary.
      {"info,live=debug", "live_waker", Level::kDebug, false},
      {"kavro=error,kavro::mcp=trace", "kavro::mcp::auth", Level::kTrace, true},
      {"kavro=error,kavro::mcp=trace", "kavro::dedidiv", Level::kWarn, false},
      {"live_waker", "live_waker", Level::kTrace, true},
      {"off", "x", Level::kError, false},
      {" INFO , a = Warn ", "a", Level::kInfo, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + std::string(c.target));
    auto filter = LogFilter::parse(c.spec);
    ASSERT_TRUE(filter.has_value()) << filter.error();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.want);
  }
}

TEST(LogFilter, RefusesBadDirectives) {
  // One bad directive refuses the whole spec, even after a good one such as x=info.
  for (std::string_view spec : {"a=loud", "=info", "x=info,=debug"}) {
    SCOPED_TRACE(spec);
    EXPECT_FALSE(LogFilter::parse(spec).has_value());
  }
}

TEST(LogEvent, QuotesValuesThatWouldBreakTheLine) {
  EXPECT_EQ(format_event("mcp", "MCP_SHUTDOWN_BEGIN", {{"open", "3"}, {"reason", "signal TERM"}}),
            "mcp: MCP_SHUTDOWN_BEGIN open=3 reason=\"signal TERM\"");
  EXPECT_EQ(format_event("t", "C", {{"v", "a=\"b\"\n"}, {"e", ""}}), "t: C v=\"a=\\\"b\\\"\\n\" e=\"\"");
}

TEST(LogInstall, SecondInstallIsRefused) {
  ASSERT_TRUE(install({.filter = "debug", .colour = false}).has_value());
  EXPECT_TRUE(enabled(Level::kDebug, "x"));
  auto again = install({});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Unable to install global subscriber");
}

}  // namespace
}  // namespace kavro::log
