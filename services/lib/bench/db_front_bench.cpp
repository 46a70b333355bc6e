// Round trips per second of the smallest query, `RETURN 1` over POST /sql on
// one keep-alive connection, against the database front: the floor under
// every database call the programs make.
//
//   build/services/lib/bench/db_front_bench

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "test_http.hpp"

namespace {

void BM_SqlReturnOneKeepAlive(benchmark::State& state) {
  const auto& front = kavro::test::db_front();
  kavro::test::HttpConnection connection(front.port);
  // Programs send a bearer token, as here; Basic credentials would cost a
  // password hash per request.
  kavro::test::HttpCall signin;
  signin.method = "POST";
  signin.target = "/signin";
  signin.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  signin.body = nlohmann::json{{"user", front.user}, {"pass", front.pass}}.dump();
  const auto token = nlohmann::json::parse(connection.call(signin).body).at("token").get<std::string>();
  kavro::test::HttpCall call;
  call.method = "POST";
  call.target = "/sql";
  call.headers = {{"Accept", "application/json"},
                  {"Authorization", "Bearer " + token},
                  {"Surreal-NS", "bench"},
                  {"Surreal-DB", "bench"}};
  call.body = "RETURN 1";
  for (auto _ : state) {
    auto answer = connection.call(call);
    if (answer.status != 200) {
      state.SkipWithError(("status " + std::to_string(answer.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer.body);
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqlReturnOneKeepAlive)->UseRealTime()->MinTime(3.0);

}  // namespace
