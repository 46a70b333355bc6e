#pragma once
// A suite over one file world on the front with the kernel schema and a
// system client of it, whose AI bindings, connections and module settings
// start empty for each test.

#include <gtest/gtest.h>

#include "ai/provider/connection_checks.hpp"
#include "db/db_client.hpp"
#include "db_client_fixture.hpp"
#include "file_world.hpp"

namespace kavro::test {

class AiStoreWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new FileWorld();
    system_ = new db::DbClient(connect_test_client(world_->where()));
  }
  static void TearDownTestSuite() {
    delete system_;
    delete world_;
  }
  void SetUp() override { world_->sql("DELETE ai_feature_use; DELETE ai_connection; DELETE module_env;"); }

  // The world's module as the AI operations name it.
  static ai::provider::ModuleRef me() { return ai::provider::ModuleRef{world_->where().ns, world_->incarnation()}; }

  static inline FileWorld* world_ = nullptr;
  static inline db::DbClient* system_ = nullptr;
};

}  // namespace kavro::test
