// Schema apply's runner driving this tool: a dry run, the sync and a second
// dry run over the module template's kernel schema, as schema apply runs them.

#include <filesystem>

#include <gtest/gtest.h>

#include "../../../services/lib/test/config/env_guard.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "run_awaitable.hpp"
#include "source_dir.hpp"

namespace kavro::deruvudira {
namespace {
namespace stdfs = std::filesystem;

TEST(RunnerWithTool, DryRunSyncThenNothingToApply) {
  // A fresh database leaves no ledger from an earlier run, so the first dry run has files to list.
  const auto where = test::fresh_database();
  auto client = test::run(db::connect_database(test::test_env_config(where, "/srv/acme")));
  ASSERT_TRUE(client) << client.error().text();
  test::EnvGuard env;
  // Has to be set before the first run below, because the runner gets no program path among its
  // arguments.
  env.set("DERUVUDIRA_BINARY", DERUVUDIRA_PROGRAM);
  const stdfs::path project = kavro::test::source_dir() / "module-template/system";
  // The directory name carries the namespace of this test's database, which keeps it apart from
  // those of other runs.
  const auto root = test::test_temp_base() / ("runner-" + where.ns);
  stdfs::create_directories(root);

  // The order matters: the same dry-run command must list files before the sync and none after it.
  auto dry =
      test::run(db::run_deruvudira_sync(*client, root, project, {"sync", "--dry-run", "--no-prune", "--fail-fast"}));
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_TRUE(dry->out.starts_with("DRY RUN: would apply database/schema/")) << dry->out;
  auto sync = test::run(db::run_deruvudira_sync(*client, root, project, {"sync", "--no-prune", "--fail-fast"}));
  ASSERT_TRUE(sync) << sync.error().text();
  auto again =
      test::run(db::run_deruvudira_sync(*client, root, project, {"sync", "--dry-run", "--no-prune", "--fail-fast"}));
  ASSERT_TRUE(again) << again.error().text();
  // Compared whole, not by prefix: one pending file would change the output, and a stale-entity
  // notice would show up in err.
  EXPECT_EQ(again->out, "schema already in sync\n");
  EXPECT_EQ(again->err, "");
  auto seed = test::run(db::run_deruvudira_sync(*client, root, project, {"seed"}));
  EXPECT_TRUE(seed) << seed.error().text();
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace kavro::deruvudira
