// Single runs of the conversion worker in this process against the front
// with the kernel schema: an empty table, and the bound on stale requests
// one run looks at.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "module_repo/conversion/conversion_worker.hpp"
#include "run_awaitable.hpp"
#include "session/service_admission.hpp"
#include "watcher_world.hpp"

namespace kavro::module_repo {
namespace {

using test::run;

class ConversionWorkerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = test::make_watcher_world("convrun" + std::to_string(++worlds_));
    auto admitted = run(session::admit_configured_module_services(world_->config()));
    ASSERT_TRUE(admitted.has_value()) << admitted.error().text();
    ASSERT_EQ(admitted->size(), 1u);
    module_ = std::make_unique<session::AdmittedModule>(std::move(admitted->front()));
  }
  nlohmann::json sql(const std::string& text) { return test::expect_ok(test::root_sql(world_->module, text)).back(); }
  void run_once() {
    auto ran = run(module_repo::conversion::process_conversion_request(*module_));
    ASSERT_TRUE(ran.has_value()) << ran.error().display();
  }

  static inline int worlds_ = 0;
  std::unique_ptr<test::WatcherWorld> world_;
  std::unique_ptr<session::AdmittedModule> module_;
};

TEST_F(ConversionWorkerRun, AnEmptyTableIsARunWithNothingToDo) {
  run_once();
  EXPECT_EQ(sql("SELECT VALUE id FROM conversion_request;"), nlohmann::json::array());
}

TEST_F(ConversionWorkerRun, OneRunLooksAtTheEightOldestStaleRequests) {
  // Nine stale requests whose nodes are gone: none can go back into the slot.
  for (int i = 1; i <= 9; ++i) {
    const std::string n = std::to_string(i);
    sql("CREATE conversion_request:s" + n + " SET node = repo_node:gone" + n + ", path = 'docs/" + n +
        ".pdf', operation = 'pdf_text', state = 'stale', attempt = 1, requested_at = time::now() - " +
        std::to_string(200 - i) + "s, expires_at = time::now() + 1m;");
  }
  const std::string untouched =
      "RETURN (SELECT id FROM conversion_request WHERE requested_at < time::now() - 60s ORDER BY id).map(|$r| "
      "record::id($r.id));";
  run_once();
  EXPECT_EQ(sql(untouched), nlohmann::json::array({"s9"}));
  // Each looked-at row went to the back in the order it was looked at, so
  // the next run starts with the ninth and leaves the last one it moved.
  const std::string times =
      "RETURN (SELECT id, requested_at FROM conversion_request ORDER BY id).map(|$r| [record::id($r.id), "
      "<string>$r.requested_at]);";
  const auto before = sql(times);
  run_once();
  const auto after = sql(times);
  ASSERT_EQ(before.size(), 9u);
  ASSERT_EQ(after.size(), 9u);
  std::vector<std::string> unchanged;
  for (std::size_t i = 0; i < 9; ++i) {
    if (before[i] == after[i]) unchanged.push_back(after[i][0]);
  }
  EXPECT_EQ(unchanged, std::vector<std::string>{"s8"});
  EXPECT_EQ(sql("SELECT VALUE state FROM conversion_request WHERE state != 'stale';"), nlohmann::json::array());
}

}  // namespace
}  // namespace kavro::module_repo
