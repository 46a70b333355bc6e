// The error report both operator programs print at their entry.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/context_error.hpp"

namespace kavro::error {
namespace {

TEST(ContextErrorTest, ReportLayoutsByNumberOfCauses) {
  struct Case {
    std::string name;
    ContextError error;
    std::string report;
  };
  // A single cause stands without a number; from two on each gets an index counted from 0. Further
  // lines of a cause are indented to line up with its first: four spaces without a number, seven
  // with one.
  const Case cases[] = {
      {"no cause", ContextError("environment variable X is empty"), "environment variable X is empty"},
      {"one cause", ContextError("bind 127.0.0.1:80", {"Permission denied"}),
       "bind 127.0.0.1:80\n\nCaused by:\n    Permission denied"},
      {"one multi-line cause", ContextError("outer", {"first\nsecond"}), "outer\n\nCaused by:\n    first\n    second"},
      {"two causes", ContextError("outer", {"middle", "inner"}), "outer\n\nCaused by:\n    0: middle\n    1: inner"},
      {"multi-line cause among several", ContextError("outer", {"a\nb", "c"}),
       "outer\n\nCaused by:\n    0: a\n       b\n    1: c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_report(c.error), c.report);
  }
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("c");
  // Indexes are right-aligned in five columns, so 10 has three spaces before it where 0 has four,
  // and the texts stay in line.
  EXPECT_NE(error_report(ContextError("o", eleven)).find("\n   10: c"), std::string::npos);
}

TEST(ContextErrorTest, ContextWrapsOutermostFirst) {
  // Each call makes the new text the message and moves the old one to the front of the causes.
  auto wrapped = ContextError("inner", {"root cause"}).context("middle").context("outer");
  EXPECT_EQ(wrapped.message(), "outer");
  EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"middle", "inner", "root cause"}));
}

}  // namespace
}  // namespace kavro::error
