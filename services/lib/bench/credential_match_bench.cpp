// What a refused password proof costs by what the address is: an enabled
// account (its stored hash compared), an address without an account and a
// disabled account (both compared against the matcher's fixed hash), against
// the address lookup alone, which is what a refusal that skipped the
// comparison would cost. The three refusals should be alike; each of them
// far above the lookup.
//
//   build/services/lib/bench/credential_match_bench

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace {

using kavro::test::db_front;
using kavro::test::HttpCall;
using kavro::test::HttpConnection;

struct World {
  kavro::test::TestDatabase where;
  std::unique_ptr<kavro::test::TempDir> module_root;
  std::string root_token;
};

const World& world() {
  static const World made = [] {
    World w;
    w.where = kavro::test::fresh_database();
    kavro::test::define_strict_database(w.where);
    w.module_root = std::make_unique<kavro::test::TempDir>();
    kavro::test::load_kernel(w.where, w.module_root->path());
    kavro::test::expect_ok(kavro::test::root_sql(w.where, R"(
      CREATE user:known SET email = 'known@example.com', password_hash = crypto::argon2::generate('the-password'),
        kind = 'person', is_admin = false, enabled = true, home_key = 'known';
      CREATE user:shut SET email = 'shut@example.com', password_hash = crypto::argon2::generate('the-password'),
        kind = 'person', is_admin = false, enabled = false, home_key = 'shut';)"));
    HttpCall signin;
    signin.method = "POST";
    signin.target = "/signin";
    signin.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    signin.body = nlohmann::json{{"user", db_front().user}, {"pass", db_front().pass}}.dump();
    w.root_token =
        nlohmann::json::parse(kavro::test::http_call(db_front().port, signin).body).at("token").get<std::string>();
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
                  {"Surreal-NS", w.where.ns},
                  {"Surreal-DB", w.where.db}};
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
