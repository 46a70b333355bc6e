// What the account check in every permission clause costs per row: one
// select of 1000 rows over POST /sql, as root (no permission is evaluated),
// as a signed-in member on a table open to every session, and as the same
// member on a kernel table whose select permission is fn::session_live()
// alone. The difference of the last two, divided by the rows, is the check's
// per-row cost.
//
//   build/services/lib/bench/session_live_bench

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "support/kernel_bench_database.hpp"
#include "test_http.hpp"

namespace {

using kavro::test::db_front;
using kavro::test::HttpCall;
using kavro::test::HttpConnection;

constexpr int kRows = 1000;

struct World {
  kavro::bench::KernelBenchDatabase database;
  std::string root_token;
  std::string member_token;
};

const World& world() {
  static const World made = [] {
    World w;
    w.database = kavro::bench::kernel_bench_database(R"(
      CREATE user:person SET email = 'person@example.com', password_hash = crypto::argon2::generate('person-password'),
        kind = 'person', is_admin = false, enabled = true, home_key = 'person';
      DEFINE TABLE open_rows SCHEMAFULL PERMISSIONS FOR select FULL;
      DEFINE FIELD path ON open_rows TYPE string;
      DEFINE FIELD seen_at ON open_rows TYPE datetime VALUE time::now();
      FOR $i IN 0..1000 {
        CREATE repo_tree_link SET path = 'bench/' + <string>$i RETURN NONE;
        CREATE open_rows SET path = 'bench/' + <string>$i RETURN NONE;
      };)");
    w.root_token = kavro::bench::root_bearer();
    auto member = kavro::test::record_signin(w.database.where, "user",
                                             {{"email", "person@example.com"}, {"password", "person-password"}});
    if (!member) throw std::runtime_error("the member's sign-in was refused");
    w.member_token = *member;
    return w;
  }();
  return made;
}

void select_rows(benchmark::State& state, bool as_root, const std::string& table) {
  const auto& w = world();
  HttpConnection connection(db_front().port);
  HttpCall call;
  call.method = "POST";
  call.target = "/sql";
  call.headers = {{"Accept", "application/json"},
                  {"Authorization", "Bearer " + (as_root ? w.root_token : w.member_token)},
                  {"Surreal-NS", w.database.where.ns},
                  {"Surreal-DB", w.database.where.db}};
  call.body = "RETURN count(SELECT id FROM " + table + ");";
  const auto first = nlohmann::json::parse(connection.call(call).body);
  if (first.at(0).value("result", nlohmann::json()) != kRows) {
    state.SkipWithError(("unexpected answer " + first.dump()).c_str());
    return;
  }
  for (auto _ : state) {
    auto answer = connection.call(call);
    benchmark::DoNotOptimize(answer.body);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void BM_RootSelect(benchmark::State& state) { select_rows(state, true, "repo_tree_link"); }
void BM_MemberSelectOpenTable(benchmark::State& state) { select_rows(state, false, "open_rows"); }
void BM_MemberSelectSessionLive(benchmark::State& state) { select_rows(state, false, "repo_tree_link"); }

BENCHMARK(BM_RootSelect)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_MemberSelectOpenTable)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_MemberSelectSessionLive)->UseRealTime()->MinTime(3.0);

}  // namespace
