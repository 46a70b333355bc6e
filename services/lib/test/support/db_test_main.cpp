// main() of test programs that use the database front: the front starts
// before the first test and stops after the last.

#include <gtest/gtest.h>

#include <cstdio>

#include "db_front.hpp"
#include "fatal_signal.hpp"
#include "log/logger.hpp"

namespace {

class DbFrontEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { (void)kavro::test::db_front(); }
  void TearDown() override { kavro::test::stop_db_front(); }
};

}  // namespace

int main(int argc, char** argv) {
  // Through ctest's pipe stdout is fully buffered: an abort would lose what
  // the test printed before it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  kavro::test::report_fatal_signals();
  auto options = kavro::log::options_from_environment();
  if (options.filter.empty()) options.filter = "warn";
  (void)kavro::log::install(options);
  ::testing::AddGlobalTestEnvironment(new DbFrontEnvironment);
  return RUN_ALL_TESTS();
}
