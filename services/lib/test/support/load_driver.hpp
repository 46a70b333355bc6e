#pragma once
// The client side of the load benchmarks: keep-alive connections to one
// loopback port sharing a count of calls, each call timed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

#include "test_http.hpp"

namespace kavro::test {

struct LoadFigures {
  std::size_t requests = 0;
  int failures = 0;
  double seconds = 0;
  double p50_us = 0, p99_us = 0;
};

// `connections` workers share `requests` calls and stop early at `limit`;
// `make(n)` builds call n (or `make(worker, n)`, for calls that depend on
// the worker, such as one MCP session per worker), `good(answer)` judges its
// answer.
template <class Make, class Good>
LoadFigures drive_load(int port, int connections, int requests, std::chrono::seconds limit, Make make, Good good) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(connections);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::vector<std::thread> workers;
  for (int w = 0; w < connections; ++w) {
    workers.emplace_back([&, w] {
      HttpConnection conn(port);
      for (;;) {
        const int n = next++;
        if (n >= requests || std::chrono::steady_clock::now() >= deadline) break;
        const auto call = [&] {
          if constexpr (std::is_invocable_v<Make, int, int>) {
            return make(w, n);
          } else {
            return make(n);
          }
        }();
        const auto t0 = std::chrono::steady_clock::now();
        const auto answer = conn.call(call);
        const auto t1 = std::chrono::steady_clock::now();
        if (!good(answer)) ++failures;
        latencies[w].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : workers) t.join();
  LoadFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  f.requests = all.size();
  f.failures = failures;
  if (!all.empty()) {
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

}  // namespace kavro::test
