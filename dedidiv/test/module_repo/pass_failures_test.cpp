// What a failed step means for its pass (StepError::kind), how much of a
// pass one request carries (RequestPace, joined_batches), and how soon a
// module that failed is tried again.

#include <gtest/gtest.h>

#include "module_repo/membership_bindings.hpp"
#include "module_repo/module_retries.hpp"
#include "module_repo/request_pace.hpp"
#include "module_repo/step_error.hpp"

namespace kavro::module_repo {
namespace {

using namespace std::chrono_literals;
namespace s = module::substrate;

// The message is the same for every kind, so cases built with this can differ only through the
// structured cause, not through the text.
module::ModuleSubstrateError database_failed(error::LibError::Kind kind, std::optional<http::HttpErrc> transport) {
  return s::TargetOperationFailed{"database: failed", s::DatabaseCause{kind, transport, false}};
}

// A kind can come from the structured cause, from the caller, or from the message when only a text
// is given. Adding context must not change it. Among the HTTP failures the transport code decides:
// not connecting and timing out pass, an answer too large is a fault.
TEST(PassFailures, EachFailureHasTheKindThatDecidesItsRetry) {
  // Handed over as text with no kind, so it has to be recognised by what it says. The database's
  // answer sits behind several prefixes, which means that looking at the start of the message
  // would not find it.
  const std::string full_disk =
      "module service admission failed: target module session grant failed: database: SurrealDB HTTP 507 Insufficient "
      "Storage: {\"code\":507,\"details\":\"Insufficient storage\",\"information\":\"the database's disk is full: 3.0 "
      "MiB free, 50.0 MiB kept free\"}";
  const struct {
    std::string name;
    StepError error;
    StepKind kind;
  } cases[] = {
      {"a transaction conflict", StepError::substrate(s::TargetTransactionConflict{"conflict"}), StepKind::kRaced},
      {"the projection changed, with context",
       StepError::text("module projection changed during snapshot", StepKind::kRaced).context("apply"),
       StepKind::kRaced},
      {"the database's disk full, through the admission", StepError::text(full_disk), StepKind::kPasses},
      {"the database's disk full, with context", StepError::text(full_disk).context("renew"), StepKind::kPasses},
      {"the database not reached",
       StepError::substrate(database_failed(error::LibError::Kind::kHttp, http::HttpErrc::kConnect)),
       StepKind::kPasses},
      {"the database too slow to answer",
       StepError::substrate(database_failed(error::LibError::Kind::kHttp, http::HttpErrc::kTimeout))
           .context("apply exact module file membership"),
       StepKind::kPasses},
      {"the store's disk full", StepError::text("write the watcher's Git store, whose disk is full", StepKind::kPasses),
       StepKind::kPasses},
      {"an answer too large",
       StepError::substrate(database_failed(error::LibError::Kind::kHttp, http::HttpErrc::kTooLarge)),
       StepKind::kFault},
      // The projection refused a text its digest does not match: the
      // watcher sent it, so an inconsistency and no race.
      {"a sent text lacks its digest",
       StepError::substrate(database_failed(error::LibError::Kind::kDb, std::nullopt))
           .context("a sent text lacks its captured digest"),
       StepKind::kFault},
      {"a broken tree", StepError::text("repository capture allows 1 files"), StepKind::kFault},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.kind(), c.kind) << c.name;
}

// Doubling from 2s reaches 16s at the fourth failure and 64s at the sixth, so twenty in a row are
// well past either cap and show that the wait stays there.
TEST(PassFailures, ACauseThatPassesIsTriedAgainWithinSeconds) {
  const auto t0 = ModuleRetries::Clock::time_point{} + 1h;
  ModuleRetries retries;
  std::chrono::milliseconds wait{};
  for (int i = 0; i < 20; ++i) wait = retries.failed("full", t0, kPassingRetryCap);
  EXPECT_EQ(wait, 16s);
  // The same object under another label: this count starts afresh, and the lower cap given for the
  // first module does not carry over.
  for (int i = 0; i < 20; ++i) wait = retries.failed("broken", t0);
  EXPECT_EQ(wait, 64s);
}

// The pace starts at one batch and learns only from the time the last request took.
TEST(PassFailures, ARequestCarriesAsManyBatchesAsItsTimeAllows) {
  RequestPace pace(10s, 8);
  // The rows are one running sequence on a single pace, not separate cases: each next depends on
  // the rows before it. From 8, three slow requests give 4, 2 and 1, and a fourth stays at 1.
  // Reordering or dropping a row changes what the later ones must expect.
  const struct {
    std::chrono::steady_clock::duration took;
    std::size_t next;
  } steps[] = {
      {1s, 2},  {2s, 4},  {4s, 8},  {1s, 8},    // quick: doubles up to the ceiling
      {6s, 8},                                  // within the target: stays
      {30s, 4}, {30s, 2}, {30s, 1}, {5min, 1},  // slow: halves down to one
      {4s, 2},
  };
  EXPECT_EQ(pace.next(), 1u);
  for (const auto& step : steps) {
    pace.took(step.took);
    EXPECT_EQ(pace.next(), step.next);
  }
}

TEST(PassFailures, PlannedBatchesJoinInOrderWithinTheTextBound) {
  // Each text counts 100 bytes, so a batch weighs 100 times its number of entries: 200, 100, 0 and
  // 300 for the four below.
  std::vector<FileEntry> entries(6);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].byte_size = 100;
  // All flags are set, so nothing here covers entries that are not wanted.
  const std::vector<bool> wanted(6, true);
  std::vector<PassBatch> planned(4);
  planned[0].entries = {0, 1};
  planned[1].entries = {2};
  planned[1].moves = {0};
  // Set on the second batch only, so the joined batch must carry the flag if any of its parts
  // does.
  planned[1].dir_moves = true;
  planned[2].deleted = {0, 1};
  planned[3].entries = {3, 4, 5};
  planned[3].respell = {0};
  std::size_t taken = 0;
  // Starts at batch 0 and may take three: 200 + 100 + 0 bytes stay far below 1000, so the count is
  // what ends the join.
  auto joined = joined_batches(planned, 0, 3, entries, wanted, 1000, taken);
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(joined.entries, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(joined.moves, (std::vector<std::size_t>{0}));
  EXPECT_TRUE(joined.dir_moves);
  EXPECT_EQ(joined.deleted, (std::vector<std::size_t>{0, 1}));
  // The texts of the next would pass the bound: it waits for a request of its own.
  joined = joined_batches(planned, 1, 3, entries, wanted, 350, taken);
  // Batches 1 and 2 weigh 100 bytes together, and batch 3 would make it 400, over the 350 allowed.
  // The batch that holds only deletions adds no bytes.
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(joined.entries, (std::vector<std::size_t>{2}));
  // The first batch goes whatever its texts.
  joined = joined_batches(planned, 3, 3, entries, wanted, 10, taken);
  // Three are allowed but only the last batch is left. Its 300 bytes go out despite a bound of 10,
  // since a batch that never fitted would otherwise hold up the pass for good.
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(joined.respell, (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace kavro::module_repo
