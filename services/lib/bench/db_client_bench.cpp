// Round trips per second of the database client's query_statement against a
// raw keep-alive HTTP loop sending the same request to the same front, in one
// run, so the client's own cost shows as the gap between the two. The client
// should keep at least 80 % of the raw rate.
//
//   build/services/lib/bench/db_client_bench

#include <map>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/fresh_token.hpp"
#include "db_front.hpp"
#include "test_http.hpp"

namespace {

using namespace kavro;

constexpr double kMinTime = 3.0;

config::EnvConfig bench_config() {
  const auto& front = test::db_front();
  config::EnvConfig c;
  c.surreal_user = front.user;
  c.surreal_pass = front.pass;
  c.surreal_endpoint = front.endpoint;
  c.surreal_namespace = "bench";
  c.surreal_database = "bench";
  return c;
}

// One connected client for the whole run (as a program holds it).
db::DbClient& bench_client() {
  static db::DbClient client = [] {
    boost::asio::io_context io;
    std::optional<std::expected<db::DbClient, error::LibError>> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await db::connect_database(bench_config())); },
        boost::asio::detached);
    io.run();
    if (!*out) throw std::runtime_error(out->error().text());
    return std::move(**out);
  }();
  return client;
}

void BM_RawKeepAliveSql(benchmark::State& state) {
  const auto& front = test::db_front();
  const auto& client = bench_client();
  test::HttpConnection connection(front.port);
  test::HttpCall call;
  call.method = "POST";
  call.target = "/sql";
  // The same headers and body the client sends for this query.
  call.headers = {{"Accept", "application/json"},
                  {"Content-Type", "text/plain"},
                  {"Authorization", "Bearer " + (*db::current_token(client))->text},
                  {"Surreal-NS", "bench"},
                  {"Surreal-DB", "bench"}};
  call.body = "RETURN 1;";
  for (auto _ : state) {
    auto answer = connection.call(call);
    if (answer.status != 200) {
      state.SkipWithError(("status " + std::to_string(answer.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer.body);
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawKeepAliveSql)->UseRealTime()->MinTime(kMinTime);

void run_client_loop(benchmark::State& state, bool with_binding) {
  const auto& client = bench_client();
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          auto query = with_binding ? db::QueryBindings(client, "RETURN $x;").bind("x", 1)
                                    : db::QueryBindings(client, "RETURN 1;");
          auto r = co_await db::query_statement(std::move(query));
          if (!r) {
            state.SkipWithError(r.error().text().c_str());
            break;
          }
          benchmark::DoNotOptimize(*r);
        }
      },
      boost::asio::detached);
  io.run();
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_QueryStatementSql(benchmark::State& state) { run_client_loop(state, false); }
BENCHMARK(BM_QueryStatementSql)->UseRealTime()->MinTime(kMinTime);

void BM_QueryStatementRpcOneBinding(benchmark::State& state) { run_client_loop(state, true); }
BENCHMARK(BM_QueryStatementRpcOneBinding)->UseRealTime()->MinTime(kMinTime);

// Keeps the rates so main() can print the client's share of the raw rate.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("round_trips_per_s");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto raw = reporter.rates.find("BM_RawKeepAliveSql/min_time:3.000/real_time");
  for (const auto& [name, rate] : reporter.rates) {
    if (raw != reporter.rates.end() && raw->second > 0) {
      fmt::print("{}: {:.0f} round trips/s, {:.1f} % of the raw rate\n", name, rate, 100.0 * rate / raw->second);
    }
  }
  test::stop_db_front();
  benchmark::Shutdown();
  return 0;
}
