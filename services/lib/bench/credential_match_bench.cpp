// What a refused password proof costs by what the address is: an enabled
// account (its stored hash compared), an address without an account and a
// disabled account (both compared against the matcher's fixed hash), against
// the address lookup alone, which is what a refusal that skipped the
// comparison would cost. The three refusals should be alike; each of them
// far above the lookup.
//
//   build/services/lib/bench/credential_match_bench

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "support/kernel_bench_database.hpp"
#include "test_http.hpp"

namespace {

using kavro::test::db_front;
using kavro::test::HttpCall;
using kavro::test::HttpConnection;

struct World {
  kavro::bench::KernelBenchDatabase database;
  std::string root_token;
};

const World& world() {
  static const World made = [] {
    World w;
    w.database = kavro::bench::kernel_bench_database(R"(
      CREATE user:known SET email = 'known@example.com', password_hash = crypto::argon2::generate('the-password'),
        kind = 'person', is_admin = false, enabled = true, home_key = 'known';
      CREATE user:shut SET email = 'shut@example.com', password_hash = crypto::argon2::generate('the-password'),
        kind = 'person', is_admin = false, enabled = false, home_key = 'shut';)");
    w.root_token = kavro::bench::root_bearer();
    return w;
  }();
  return made;
}

void answer(benchmark::State& state, const std::string& statement) {
  const auto& w = world();
  HttpConnection connection(db_front().port);
  HttpCall call;
  call.method = "POST";
  call.target = "/sql";
  call.headers = {{"Accept", "application/json"},
                  {"Authorization", "Bearer " + w.root_token},
                  {"Surreal-NS", w.database.where.ns},
                  {"Surreal-DB", w.database.where.db}};
  call.body = statement;
  const auto first = nlohmann::json::parse(connection.call(call).body);
  if (first.at(0).value("status", "") != "OK") {
    state.SkipWithError(("unexpected answer " + first.dump()).c_str());
    return;
  }
  for (auto _ : state) {
    auto reply = connection.call(call);
    benchmark::DoNotOptimize(reply.body);
  }
}

std::string refused(const std::string& email) {
  return "RETURN fn::match_private_credential('" + email + "', 'wrong');";
}

void BM_RefusedKnownAccount(benchmark::State& state) { answer(state, refused("known@example.com")); }
void BM_RefusedNoAccount(benchmark::State& state) { answer(state, refused("nobody@example.com")); }
void BM_RefusedDisabledAccount(benchmark::State& state) { answer(state, refused("shut@example.com")); }
void BM_LookupAlone(benchmark::State& state) {
  answer(state, "RETURN (SELECT id, enabled FROM ONLY user WHERE email = 'nobody@example.com' LIMIT 1);");
}

BENCHMARK(BM_RefusedKnownAccount)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RefusedNoAccount)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RefusedDisabledAccount)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LookupAlone)->UseRealTime()->MinTime(3.0);

}  // namespace
