// main() of test programs that need no database front.

#include <gtest/gtest.h>

#include <cstdio>

#include "fatal_signal.hpp"

int main(int argc, char** argv) {
  // ctest reads a test through a pipe, where stdout is fully buffered: a test
  // that aborts would take with it every line it printed, the failures that
  // led to the abort among them.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  kavro::test::report_fatal_signals();
  return RUN_ALL_TESTS();
}
