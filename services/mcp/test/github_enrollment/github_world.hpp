#pragma once
// A module with the kernel on the front, its Git secrets emptied and its git
// home removed before each test, and GitHub's addresses pointed at a fake on
// 127.0.0.1 (web and API on the same fake).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fake_http_server.hpp"
#include "file_world.hpp"

namespace kavro::test {

class GithubWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new FileWorld(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    world_->sql("DELETE module_env; DELETE github_enrollment;");
    std::filesystem::remove_all(world_->module_dir() / ".kavro");
    ::setenv("KAVRO_GITHUB_APP_CLIENT_ID", "Iv1.test_client", 1);
  }
  static void point_github_at(const FakeHttpServer& fake) {
    const auto base = "http://127.0.0.1:" + std::to_string(fake.port());
    ::setenv("KAVRO_GITHUB_WEB_BASE", base.c_str(), 1);
    ::setenv("KAVRO_GITHUB_API_BASE", base.c_str(), 1);
  }
  // The value of the module_env row of that name, any group; null when none.
  static nlohmann::json secret(std::string_view name) {
    return world_->sql("RETURN (SELECT VALUE value FROM module_env WHERE name = '" + std::string(name) + "')[0];")
        .back();
  }
  inline static FileWorld* world_ = nullptr;
};

}  // namespace kavro::test
