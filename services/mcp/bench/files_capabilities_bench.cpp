// What the Files page asks of a folder's rows: the built kavro_mcp's
// `POST /api/files/capabilities` for every row of a folder at once, against
// the `GET` of the same rows one after the other on one keep-alive
// connection (a request a row, what the batch stands for), alternating in
// one run, as the root module's administrator and as a member who reaches
// the folder through a path grant. Prints the median time of each and the
// batch's time over the rows' one after the other, for each row count
// given. Run by hand in an optimised build:
//
//   build-rel/services/mcp/bench/files_capabilities_bench [rows[,rows...]] [rounds]
//
// KAVRO_BENCH_SERVICE runs another kavro_mcp (an older build, the baseline
// of a change) in the same harness. Starts its own front (the stack's
// storage, test::bench_storage), database and service; only 127.0.0.1 is
// contacted.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_service.hpp"
#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "mcp_session_calls.hpp"
#include "oauth_world.hpp"
#include "root_world.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace {

namespace test = kavro::test;
namespace bench = kavro::bench;
using njson = nlohmann::json;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "files_capabilities_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

test::HttpCall files_call(const std::string& bearer, std::string method, std::string target, std::string body = {}) {
  test::HttpCall c;
  c.method = std::move(method);
  c.target = std::move(target);
  c.headers = {{"authorization", "Bearer " + bearer}, {"kavro-module", "root"}};
  if (!body.empty()) c.headers.emplace_back("content-type", "application/json");
  c.body = std::move(body);
  c.answer_within = std::chrono::seconds(300);
  return c;
}

std::vector<std::string> parse_rows(const char* arg) {
  std::vector<std::string> out;
  const std::string list = arg != nullptr ? arg : "300";
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    if (comma > at) out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (const auto& s : parse_rows(argc > 1 ? argv[1] : nullptr))
    sizes.push_back(std::clamp(std::atoi(s.c_str()), 1, 500));
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  test::TempDir dir;
  test::use_db_front_storage(test::bench_storage(dir.path() / "db"));
  (void)test::db_front();
  const test::TestDatabase where{"root", "capsbench"};
  bench::place_root_with_boss_and_alice(where, dir.path());
  bench::grant_alice_the_notes(where);

  const auto started = bench::start_bench_service(dir.path(), where);
  std::printf("service: %s\n", started.program.c_str());
  for (const auto& [label, who] : {std::pair{"administrator", "boss"}, std::pair{"member", "alice"}}) {
    const auto bearer =
        bench::sign_in(started.origin + "/mcp", std::string(who) + "@example.org", std::string(who) + " password");
    test::HttpConnection connection(started.port);
    for (const int rows : sizes) {
      njson items = njson::array();
      std::vector<std::string> gets;
      for (int i = 0; i < rows; ++i) {
        const auto path = fmt::format("notes/many/note-{:03}.md", i);
        items.push_back({{"path", path}, {"kind", "file"}});
        gets.push_back("/api/files/capabilities?path=" + path + "&kind=file");
      }
      const auto body = njson{{"items", items}}.dump();
      auto batch = [&] {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = connection.call(files_call(bearer, "POST", "/api/files/capabilities", body));
        const auto took = ms_since(start);
        check(answer.status == 200 && answer.body.find(R"("rename":true)") != std::string::npos,
              fmt::format("{} batch: {} {}", label, answer.status, answer.body.substr(0, 300)));
        return took;
      };
      auto one_by_one = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& target : gets) {
          const auto answer = connection.call(files_call(bearer, "GET", target));
          check(answer.status == 200 && answer.body.find(R"("rename":true)") != std::string::npos,
                fmt::format("{} get: {} {}", label, answer.status, answer.body.substr(0, 300)));
        }
        return ms_since(start);
      };
      batch();
      one_by_one();
      std::vector<double> batched;
      std::vector<double> alone;
      for (int r = 0; r < rounds; ++r) {
        batched.push_back(batch());
        alone.push_back(one_by_one());
      }
      std::printf("%s, %d rows, %d rounds\n", label, rows, rounds);
      std::printf("  POST of every row       median %9.1f ms\n", median(batched));
      std::printf("  GET a row, one by one   median %9.1f ms\n", median(alone));
      std::printf("  batch : one by one      %9.3f\n", median(batched) / median(alone));
      std::fflush(stdout);
    }
  }
  test::stop_db_front();
  return 0;
}
