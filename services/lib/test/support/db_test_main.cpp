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

// A failed test says which signals its fronts were sent meanwhile, and by
// whom: a front that stopped under it was stopped by one of them.
class FrontSignals : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { seen_ = kavro::test::db_front_signals().size(); }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (test.result() == nullptr || !test.result()->Failed()) return;
    const auto signals = kavro::test::db_front_signals();
    if (signals.size() <= seen_) return;
    std::printf("%s.%s: the database fronts were sent, during the test:\n%s", test.test_suite_name(), test.name(),
                signals.substr(seen_).c_str());
  }

 private:
  std::size_t seen_ = 0;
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
  ::testing::UnitTest::GetInstance()->listeners().Append(new FrontSignals);
  return RUN_ALL_TESTS();
}
