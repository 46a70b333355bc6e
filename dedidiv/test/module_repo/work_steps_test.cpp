/*
 * Checks how step errors are shown and classified, how often a reconciliation is retried after a
 * transaction conflict, and in which order an enrichment sweep visits modules. The retry and sweep
 * tests replace the real work with small coroutines that count or log their calls and return
 * scripted results, run to completion through test::run. The sweep fake shares its cursors with
 * the code under test, and those cursors decide when a module drops out.
 */
#include <gtest/gtest.h>

#include "module_repo/reconcile_target.hpp"
#include "module_repo/work_loops.hpp"
#include "run_awaitable.hpp"

namespace kavro::module_repo {
namespace {

namespace sub = module::substrate;

// The conflict sits under a context layer, so a test using it also shows that the check looks
// beneath the outermost message.
StepError conflict() {
  return StepError::substrate(
             sub::TargetTransactionConflict{"Failed to commit transaction due to a read or write conflict"})
      .context("reconcile module repo");
}

// Each context goes in front of the text so far, so the one added last is shown first. Whether an
// error is a conflict depends on its type, not its wording.
TEST(StepErrorTest, DisplayJoinsCausesAndConflictsAreFoundAnywhere) {
  const auto plain = StepError::text("io: gone").context("capture").context("reconcile");
  EXPECT_EQ(plain.display(), "reconcile: capture: io: gone");
  EXPECT_FALSE(plain.is_transaction_conflict());
  EXPECT_TRUE(conflict().is_transaction_conflict());
  EXPECT_EQ(conflict().display(),
            "reconcile module repo: target module transaction conflict: Failed to commit transaction due to a read or "
            "write conflict");
  // The conflict text of a plain query is a failed operation, not a conflict.
  EXPECT_FALSE(
      StepError::substrate(sub::TargetOperationFailed{"database transaction conflict: x"}).is_transaction_conflict());
}

TEST(ReconcileRetryTest, ConflictsAreRetriedTwiceAtMost) {
  struct Case {
    std::string_view name;
    std::vector<int> outcomes;  // 0 success, 1 conflict, 2 other failure
    int calls;
    bool ok;
  };
  // The trailing 0 after a final failure is bait: one attempt too many would succeed and change
  // both the call count and the result.
  const std::vector<Case> cases = {
      {"success at once", {0}, 1, true},
      {"two conflicts, then success", {1, 1, 0}, 3, true},
      {"three conflicts", {1, 1, 1, 0}, 3, false},
      {"another failure is not retried", {2, 0}, 1, false},
      {"a conflict, then another failure", {1, 2, 0}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::function<Step<void>()> attempt = [&]() -> Step<void> {
      // Counted when the attempt is called, before its coroutine body runs; at() throws if there
      // are more calls than scripted outcomes.
      const int outcome = c.outcomes.at(static_cast<std::size_t>(calls++));
      // The outcome is passed as a parameter because a coroutine keeps its parameters in its own
      // frame, while captures would die with this temporary lambda.
      return [](int o) -> Step<void> {
        if (o == 1) co_return std::unexpected(conflict());
        if (o == 2) co_return std::unexpected(StepError::text("io: gone"));
        co_return std::expected<void, StepError>{};
      }(outcome);
    };
    auto done = test::run(reconcile_with_conflict_retry("m@1", attempt));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(done.has_value(), c.ok);
  }
}

// The enrichment step of a fake module walks `rows` in a ring: each call of
// a kind moves that kind's cursor to the next row, wrapping.
struct FakeEnrichment {
  std::map<std::string, int> rows;         // label -> rows it has (0: nothing configured)
  std::map<std::string, bool> fail_embed;  // label -> the embedding step fails
  std::vector<std::string> calls;          // "label:e" / "label:s"
};

session::AdmittedModule fake_module(std::string id) {
  session::AdmittedModule m;
  m.ref = module::ModuleRef{module::ModuleId(std::move(id)), module::ModuleIncarnation("1")};
  return m;
}

// Runs one sweep over the given ids and returns the log. Rows and failures are keyed by label,
// such as a@1, while the log uses the bare id.
std::vector<std::string> sweep_calls(FakeEnrichment& fake, std::vector<std::string> ids) {
  std::vector<session::AdmittedModule> modules;
  for (auto& id : ids) modules.push_back(fake_module(id));
  WatcherContext context;
  context.slots.enrichment_step = [&fake](session::AdmittedModule& m, EnrichmentSweep& sweep,
                                          EnrichmentKind kind) -> Step<void> {
    const auto label = m.label();
    const bool embedding = kind == EnrichmentKind::kEmbedding;
    fake.calls.push_back(m.ref.module.text() + (embedding ? ":e" : ":s"));
    const bool fail = embedding && fake.fail_embed[label];
    // A label missing from the map reads as 0 rows, which leaves the cursor untouched.
    const int rows = fake.rows[label];
    if (!fail && rows > 0) {
      auto& cursor = embedding ? sweep.embedding_cursor[label] : sweep.summary_cursor[label];
      // An empty cursor means no row was visited yet. With 3 rows the cursor goes 0, 1, 2, then
      // back to 0.
      const int next = cursor.empty() ? 0 : (std::stoi(cursor) + 1) % rows;
      cursor = std::to_string(next);
    }
    return [](bool f) -> Step<void> {
      if (f) co_return std::unexpected(StepError::text("embedding failed"));
      co_return std::expected<void, StepError>{};
    }(fail);
  };
  test::run([](std::vector<session::AdmittedModule>& ms, WatcherContext& ctx) -> boost::asio::awaitable<int> {
    co_await run_enrichment_sweep(ms, ctx);
    co_return 0;
  }(modules, context));
  return fake.calls;
}

TEST(EnrichmentSweepTest, ModulesTakeTurnsUntilEachDropsOut) {
  {
    SCOPED_TRACE("three rows take four turns");
    FakeEnrichment fake;
    fake.rows["a@1"] = 3;
    // The fourth turn brings the cursors back to row 0, where they started, and that ends the
    // module's turns.
    EXPECT_EQ(sweep_calls(fake, {"a"}),
              (std::vector<std::string>{"a:e", "a:s", "a:e", "a:s", "a:e", "a:s", "a:e", "a:s"}));
  }
  {
    SCOPED_TRACE("nothing configured: one turn");
    FakeEnrichment fake;
    EXPECT_EQ(sweep_calls(fake, {"a"}), (std::vector<std::string>{"a:e", "a:s"}));
  }
  {
    SCOPED_TRACE("a failing embedding skips that module's summary and the others go on");
    FakeEnrichment fake;
    fake.rows = {{"a@1", 1}, {"b@1", 1}, {"c@1", 2}};
    fake.fail_embed["b@1"] = true;
    // Module a needs two turns (0, 0) and c needs three (0, 1, 0). Module b fails its first
    // embedding, so it gets neither a summary nor another turn.
    EXPECT_EQ(sweep_calls(fake, {"a", "b", "c"}),
              (std::vector<std::string>{"a:e", "a:s", "b:e", "c:e", "c:s", "a:e", "a:s", "c:e", "c:s", "c:e", "c:s"}));
  }
  {
    SCOPED_TRACE("no modules");
    FakeEnrichment fake;
    EXPECT_TRUE(sweep_calls(fake, {}).empty());
  }
}

}  // namespace
}  // namespace kavro::module_repo
