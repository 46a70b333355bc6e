// The enrichment step itself against the front, with the capture functions
// stood in by scripted replies: the configured gate asked once, the cursor
// moving before anything else, what each capture status does, and the
// candidate's required texts.

#include <string>

#include <gtest/gtest.h>

#include "module_repo/enrich_repo_step.hpp"
#include "run_awaitable.hpp"
#include "session/service_admission.hpp"
#include "watcher_world.hpp"

namespace kavro::module_repo {
namespace {

using test::expect_ok;
using test::root_sql;
using test::run;

struct StepWorld {
  std::unique_ptr<test::WatcherWorld> world = test::make_watcher_world("enrichstep");
  session::AdmittedModule module = [this] {
    auto admitted = run(session::admit_configured_module_services(world->config()));
    if (!admitted || admitted->size() != 1) throw std::runtime_error("alpha was not admitted");
    return std::move(admitted->front());
  }();

  // The embedding capture answers `reply` and records the cursor it was given.
  void capture_answers(const std::string& reply) const {
    expect_ok(root_sql(world->module,
                       "DEFINE FUNCTION OVERWRITE fn::capture_repo_node_embedding($after: string) -> any { "
                       "CREATE step_call SET after = $after; RETURN " +
                           reply + "; } PERMISSIONS WHERE $auth = NONE OR fn::session_live();"));
  }
  std::vector<std::string> cursors_sent() const {
    const auto rows = expect_ok(root_sql(world->module, "SELECT VALUE after FROM step_call;")).back();
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r);
    expect_ok(root_sql(world->module, "DELETE step_call;"));
    return out;
  }
  void bind_embedding() const {
    expect_ok(root_sql(
        world->module,
        "DEFINE TABLE OVERWRITE step_call SCHEMALESS PERMISSIONS FULL; UPSERT ai_feature_use:knowledge_embedding SET "
        "feature_key = 'knowledge.embedding', operation = 'embed', connection_owner = 'alpha', "
        "connection_id = 'gone', model = 'm';"));
  }
};

TEST(EnrichStep, TheGateIsAskedOnceAndTheCursorMovesFirst) {
  StepWorld w;
  expect_ok(root_sql(w.world->module, "DEFINE TABLE OVERWRITE step_call SCHEMALESS PERMISSIONS FULL;"));
  w.capture_answers("{ status: 'candidate', next: 'repo_node:z' }");
  EnrichmentSweep sweep;
  // Nothing bound: the kind is skipped for the rest of the sweep, unread.
  ASSERT_TRUE(run(enrich_repo_step(w.module, sweep, EnrichmentKind::kEmbedding)));
  EXPECT_EQ(sweep.embedding_configured.at(w.module.label()), false);
  w.bind_embedding();
  ASSERT_TRUE(run(enrich_repo_step(w.module, sweep, EnrichmentKind::kEmbedding)));
  EXPECT_TRUE(w.cursors_sent().empty());
  EXPECT_TRUE(sweep.embedding_cursor.empty());

  struct Case {
    std::string_view name;
    std::string reply;
    std::string cursor_after;  // the stored cursor afterwards
    std::string error;         // the step's error, empty when it succeeds
  };
  const std::vector<Case> cases = {
      {"a first call sends an empty cursor", "{ status: 'none', next: 'repo_node:a' }", "repo_node:a", ""},
      {"no text next keeps the cursor", "{ status: 'current', next: 7 }", "repo_node:a", ""},
      {"not an object does nothing", "'odd'", "repo_node:a", ""},
      {"excluded moves on", "{ status: 'excluded', next: 'repo_node:b' }", "repo_node:b", ""},
      {"a candidate without its digest fails after the cursor moved",
       "{ status: 'candidate', next: 'repo_node:c', id: 'repo_node:c', path: 'c.md', body: 'x' }", "repo_node:c",
       "repo enrichment candidate lacks content_sha256"},
      {"a candidate whose connection is gone is a logged provider failure, not a failed step",
       "{ status: 'candidate', next: 'repo_node:d', id: 'repo_node:d', path: 'd.md', content_sha256: 'h', body: 'x' }",
       "repo_node:d", ""},
  };
  EnrichmentSweep fresh;
  std::vector<std::string> expected_sent;
  std::string previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.capture_answers(c.reply);
    auto stepped = run(enrich_repo_step(w.module, fresh, EnrichmentKind::kEmbedding));
    EXPECT_EQ(stepped ? "" : stepped.error().display(), c.error);
    EXPECT_EQ(fresh.embedding_cursor.at(w.module.label()), c.cursor_after);
    EXPECT_EQ(w.cursors_sent(), std::vector<std::string>{previous});
    previous = c.cursor_after;
  }
  // The summary kind keeps a cursor and a gate of its own.
  EXPECT_FALSE(fresh.summary_cursor.contains(w.module.label()));
  ASSERT_TRUE(run(enrich_repo_step(w.module, fresh, EnrichmentKind::kSummary)));
  EXPECT_EQ(fresh.summary_configured.at(w.module.label()), false);
}

}  // namespace
}  // namespace kavro::module_repo
