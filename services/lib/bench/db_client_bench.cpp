// Round trips per second of the database client's query_statement against a
// raw keep-alive HTTP loop sending the same request to the same front, so the
// client's own cost shows as the gap between the two. The loops alternate in
// short rounds (raw and client back to back, the order swapped every round)
// and the figure is the median of the per-round ratios: a single long run of
// each measures the front warming up and the machine's other load as much as
// the client. The client should keep at least 80 % of the raw rate.
//
//   build/services/lib/bench/db_client_bench [rounds [seconds per loop]]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/connection.hpp"
#include "db/fresh_token.hpp"
#include "db_front.hpp"
#include "test_http.hpp"

namespace {

using namespace kavro;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRounds = 9;
constexpr double kDefaultSeconds = 1.0;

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
db::DbClient connect_client() {
  boost::asio::io_context io;
  std::optional<std::expected<db::DbClient, error::LibError>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await db::connect_database(bench_config())); },
      boost::asio::detached);
  io.run();
  if (!*out) throw std::runtime_error(out->error().text());
  return std::move(**out);
}

// Round trips per second of the raw loop for `seconds`, on a connection of its own.
double raw_rate(const db::DbClient& client, double seconds) {
  test::HttpConnection connection(test::db_front().port);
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
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::size_t n = 0;
  while (Clock::now() < end) {
    auto answer = connection.call(call);
    if (answer.status != 200) throw std::runtime_error(fmt::format("raw loop: status {}", answer.status));
    ++n;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Round trips per second of query_statement for `seconds`.
double client_rate(const db::DbClient& client, bool with_binding, double seconds) {
  boost::asio::io_context io;
  std::size_t n = 0;
  std::string failure;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (Clock::now() < end) {
          auto query = with_binding ? db::QueryBindings(client, "RETURN $x;").bind("x", 1)
                                    : db::QueryBindings(client, "RETURN 1;");
          auto r = co_await db::query_statement(std::move(query));
          if (!r) {
            failure = r.error().text();
            co_return;
          }
          ++n;
        }
      },
      boost::asio::detached);
  io.run();
  if (!failure.empty()) throw std::runtime_error("client loop: " + failure);
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

struct Series {
  const char* name;
  bool with_binding;
  std::vector<double> raw, client, ratio;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  const double seconds = argc > 2 ? std::max(0.1, std::atof(argv[2])) : kDefaultSeconds;
  try {
    const auto client = connect_client();
    // Warms the front, the connection pools and the caches of both sides.
    (void)raw_rate(client, seconds / 2);
    (void)client_rate(client, false, seconds / 2);
    (void)client_rate(client, true, seconds / 2);

    Series series[] = {{"query_statement over /sql", false, {}, {}, {}},
                       {"query_statement, one binding, over /rpc", true, {}, {}, {}}};
    for (int round = 0; round < rounds; ++round) {
      for (auto& s : series) {
        double raw = 0, mine = 0;
        if (round % 2 == 0) {
          raw = raw_rate(client, seconds);
          mine = client_rate(client, s.with_binding, seconds);
        } else {
          mine = client_rate(client, s.with_binding, seconds);
          raw = raw_rate(client, seconds);
        }
        s.raw.push_back(raw);
        s.client.push_back(mine);
        s.ratio.push_back(mine / raw);
      }
    }
    fmt::print("{} rounds of {:.1f} s per loop, raw and client alternating\n", rounds, seconds);
    for (const auto& s : series) {
      const auto [lo, hi] = std::minmax_element(s.ratio.begin(), s.ratio.end());
      fmt::print(
          "{}: median {:.0f} round trips/s against {:.0f} raw; median of paired ratios {:.1f} % (range {:.1f}-{:.1f} "
          "%)\n",
          s.name, median(s.client), median(s.raw), 100.0 * median(s.ratio), 100.0 * *lo, 100.0 * *hi);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "db_client_bench: {}\n", e.what());
    test::stop_db_front();
    return 1;
  }
  test::stop_db_front();
  return 0;
}
