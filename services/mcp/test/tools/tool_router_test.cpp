// A tool's outcome as the tools/call result a client reads: one text content,
// the error flag set only for a failure.

#include <gtest/gtest.h>

#include "tools/tool_router.hpp"

namespace kavro::tools {
namespace {

TEST(ToolRouter, OutcomesBecomeOneTextContent) {
  EXPECT_EQ(text_call_result(std::string("done")).dump(),
            R"({"content":[{"text":"done","type":"text"}],"isError":false})");
  EXPECT_EQ(text_call_result(std::unexpected(std::string("links: broken"))).dump(),
            R"({"content":[{"text":"links: broken","type":"text"}],"isError":true})");
}

}  // namespace
}  // namespace kavro::tools
