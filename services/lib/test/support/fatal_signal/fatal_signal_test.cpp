// A test program that dies by a fatal signal says which test was running
// and the stack that raised it, then dies by that signal still.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

// Outside any namespace and not static, so its name is in the program's
// symbol table as a library's function would be. Not noreturn: the abort's
// return address must fall inside it, not past its end.
__attribute__((noinline)) void kavro_aborts_deep_in_a_library(bool really) {
  if (really) std::abort();
}

namespace {

TEST(FatalSignal, AnAbortSaysItsTestAndTheStackThatRaisedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(kavro_aborts_deep_in_a_library(true), ::testing::KilledBySignal(SIGABRT),
              "test program: ended by signal 6 \\(Aborted\\) in "
              "FatalSignal\\.AnAbortSaysItsTestAndTheStackThatRaisedIt; the stack that raised it:\n"
              "(.*\n)*.*kavro_aborts_deep_in_a_library");
}

TEST(FatalSignal, ASegmentationFaultIsToldTooAndStillEndsTheProgramByIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::raise(SIGSEGV), ::testing::KilledBySignal(SIGSEGV),
              "ended by signal 11 \\(Segmentation fault\\) in "
              "FatalSignal\\.ASegmentationFaultIsToldTooAndStillEndsTheProgramByIt");
}

}  // namespace
