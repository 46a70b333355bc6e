// Opening an MCP session (and finding one, which every request on a session
// does under the same lock) with the table already holding N idle-but-live
// sessions of many owners, N = 1,000 (the baseline) and 40,000. Opening
// used to walk the whole table for idle sessions, and the service's stop
// signal swept all its children, so its cost grew with N; now it looks only
// at the least recently used end, and the sweep runs when the list doubles.
//
//   build/services/lib/bench/session_table_bench

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mcp/session_manager.hpp"

namespace {

class Owned : public kavro::mcp::ServerHandler {
 public:
  explicit Owned(std::string owner) : owner_(std::move(owner)) {}
  [[nodiscard]] std::string session_owner() const override { return owner_; }

 private:
  std::string owner_;
};

void BM_OpenAndFindSession(benchmark::State& state) {
  const auto held = static_cast<std::size_t>(state.range(0));
  kavro::async::StopSignal stop;
  // Room for the held sessions and every one the loop opens.
  kavro::mcp::SessionManager table(std::chrono::hours(1), kavro::mcp::SessionLimits{64, held + 10'000'000});
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < held; ++i) {
    ids.push_back(table.create(std::make_shared<Owned>("user:" + std::to_string(i % 1000)), "2025-06-18", stop)->id());
  }
  std::size_t n = 0;
  for (auto _ : state) {
    auto opened = table.create(std::make_shared<Owned>("user:bench" + std::to_string(n++ % 1000)), "2025-06-18", stop);
    benchmark::DoNotOptimize(table.find(ids[n % ids.size()]));
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenAndFindSession)->Arg(1000)->Arg(40000);

}  // namespace

BENCHMARK_MAIN();
