#pragma once
// The shared front of a test program on the stack's lasting storage, so
// that its data outlives the restarts the program's tests make. Registered
// as a global test environment before main() adds the front's own, whose
// start it comes before.

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "temp_dir.hpp"

namespace kavro::test {

class LastingFront : public ::testing::Environment {
 public:
  void SetUp() override { use_db_front_storage(stack_storage(store_.path() / "db")); }

 private:
  TempDir store_;
};

}  // namespace kavro::test
