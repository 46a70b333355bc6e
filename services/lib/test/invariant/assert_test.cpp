/*
 * Checks both outcomes of KAVRO_ASSERT: execution goes on past a condition that holds, and the
 * process dies naming the text and the condition when it fails.
 */
#include "invariant/assert.hpp"

#include <gtest/gtest.h>

namespace kavro::invariant {
namespace {

TEST(KavroAssert, AHeldInvariantLetsTheCodeGoOn) {
  int reached = 0;
  KAVRO_ASSERT(reached == 0, "nothing reached yet");
  ++reached;
  EXPECT_EQ(reached, 1);
}

TEST(KavroAssertDeathTest, ABrokenInvariantAbortsNamingTheTextAndTheCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int routes = 0;
  // EXPECT_DEATH matches a regular expression, so the literal parentheses need escaping.
  EXPECT_DEATH(KAVRO_ASSERT(routes > 0, "Qzv marker of a routed tool"),
               "invariant failed: Qzv marker of a routed tool \\(routes > 0\\)");
}

}  // namespace
}  // namespace kavro::invariant
