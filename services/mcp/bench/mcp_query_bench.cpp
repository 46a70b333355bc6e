// Tool calls through the whole road of the built kavro_mcp, against the
// official MCP SDK server answering a plain file read in the same run.
//
// Our service: the bearer opened, the caller admitted to the root module,
// the audit row opened and completed, and the tool's work: use_tool with
// read_file_section of a small file (use_tool's admission and row, then the
// file tool's own row and grant-checked read), the query tool with
// `RETURN 1;`, and find_tools. The baseline: tools/mcp-peer's SDK server
// with its read_file tool over the same file. Each road runs on 1 and on 8
// MCP sessions (one keep-alive connection per session) and prints calls per
// second, p50/p99 latency, failures, the ratio to the baseline's rate at
// the same number of sessions, and the CPU a call cost the database front
// and the service (all their threads). Then each road runs a few calls on
// one session alone and prints the database front's requests per call,
// counted from the front's request log, each with the medians of its times
// (KAVRO_BENCH_SHOW_REQUESTS adds each request's statement).
//
//   build-opt/services/mcp/bench/mcp_query_bench [requests [seconds]]
//
// KAVRO_BENCH_ROADS (comma-separated words) keeps only the roads whose
// label holds one of them. The front runs on the local stack's storage
// (test::bench_storage: KAVRO_BENCH_STORAGE and KAVRO_BENCH_DB_SYNC choose
// another).
// KAVRO_BENCH_SERVICE names another kavro_mcp to run (an older build, for a
// before/after comparison in the same harness); KAVRO_BENCH_STACK another
// checkout whose database front and kernel schema to run with it (its
// tools/surreal with its node modules). Starts its own front, database and
// service; signs in through the MCP SDK peer (tools/mcp-peer, `npm ci`
// there first). Only 127.0.0.1 is contacted. mcp_query_pairs.mjs runs it
// for several stacks in turn, round after round.
//
// KAVRO_BENCH_NOTES=N instead runs each road on one session in a module of
// 100 small notes, then of N, and prints the rate at N over the rate at 100
// (a call that reads a note must not grow with the module).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_service.hpp"
#include "db_front.hpp"
#include "front_requests.hpp"
#include "kernel_fixture.hpp"
#include "load_driver.hpp"
#include "log/logger.hpp"
#include "mcp_session_calls.hpp"
#include "node_peer.hpp"
#include "oauth_world.hpp"
#include "process_cpu.hpp"
#include "root_world.hpp"
#include "sdk_server.hpp"
#include "service_process.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace {

using njson = nlohmann::json;
namespace test = kavro::test;
using namespace std::chrono_literals;

constexpr int kMaxSessions = 8;
// Calls per road for the count of front requests: enough to see that the
// count does not vary, few enough not to matter for the timing.
constexpr int kCountedCalls = 20;

// One kind of call: where it goes and how its answer is judged.
struct Road {
  std::string label;
  int port = 0;
  std::string bearer;
  const std::vector<std::string>* sessions = nullptr;
  std::string tool;
  njson arguments;
  std::function<bool(const test::HttpAnswer&)> good;
};

// The processes whose CPU a call costs: the service and the database front
// (-1 for a road that reaches neither, the SDK server's).
struct Costs {
  int service = -1;
  int front = -1;
};

struct Figures {
  test::LoadFigures load;
  double service_cpu_ms = 0;  // per call
  double front_cpu_ms = 0;
};

Figures drive(const Road& road, int sessions, int requests, std::chrono::seconds limit, Costs costs = {}) {
  auto make = [&](int worker, int n) {
    return kavro::bench::mcp_post(road.bearer, (*road.sessions)[static_cast<std::size_t>(worker)],
                                  kavro::bench::tool_message(n, road.tool, road.arguments));
  };
  const auto cpu = [](int pid) { return pid < 0 ? 0.0 : kavro::bench::process_cpu_seconds(pid); };
  const double service_before = cpu(costs.service);
  const double front_before = cpu(costs.front);
  Figures f{test::drive_load(road.port, sessions, requests, limit, make, road.good)};
  if (f.load.requests > 0) {
    const auto calls = static_cast<double>(f.load.requests);
    f.service_cpu_ms = (cpu(costs.service) - service_before) * 1000 / calls;
    f.front_cpu_ms = (cpu(costs.front) - front_before) * 1000 / calls;
  }
  return f;
}

void print(const Road& road, int sessions, const Figures& figures, double baseline_rate) {
  const auto& f = figures.load;
  const double rate = f.seconds > 0 ? static_cast<double>(f.requests) / f.seconds : 0;
  std::printf("%-28s sessions=%d calls=%zu errors=%d seconds=%.2f calls_per_s=%.1f p50_ms=%.2f p99_ms=%.2f",
              road.label.c_str(), sessions, f.requests, f.failures, f.seconds, rate, f.p50_us / 1000, f.p99_us / 1000);
  if (baseline_rate > 0) std::printf(" of_baseline=%.3f", rate / baseline_rate);
  if (figures.front_cpu_ms > 0 || figures.service_cpu_ms > 0) {
    std::printf(" service_cpu_ms=%.3f front_cpu_ms=%.3f", figures.service_cpu_ms, figures.front_cpu_ms);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Small notes in 100-note folders as the watcher projects them, numbered
// from `from` up to `to`, 1,000 to a request, as root.
void project_notes(const test::TestDatabase& where, int from, int to) {
  for (int start = from; start < to; start += 1000) {
    const int end = std::min(to, start + 1000);
    test::expect_ok(test::root_sql(
        where, "FOR $i IN " + std::to_string(start) + ".." + std::to_string(end) +
                   " { CREATE repo_node SET dir = 'notes/' + <string>math::floor($i / 100) + '/', name = 'note ' + "
                   "<string>$i, file_type = 'md', content_sha256 = crypto::sha256(<string>$i), byte_size = 30 "
                   "RETURN NONE; };"));
  }
}

int repo_node_rows(const test::TestDatabase& where) {
  return test::expect_ok(test::root_sql(where, "RETURN count(SELECT id FROM repo_node);")).back().get<int>();
}

// KAVRO_BENCH_NOTES=N: each road on one session at 100 notes in the module,
// then at N, in the same run; the rate at N over the rate at 100.
int size_ratios(const test::TestDatabase& where, const std::vector<Road>& roads, int notes, int requests,
                std::chrono::seconds limit) {
  const auto at_size = [&](int wanted) {
    project_notes(where, repo_node_rows(where), wanted);
    std::printf("repo_node rows: %d\n", repo_node_rows(where));
    std::vector<double> rates;
    for (const auto& road : roads) {
      (void)drive(road, 1, std::min(requests, 50), limit);
      const auto figures = drive(road, 1, requests, limit);
      print(road, 1, figures, 0);
      rates.push_back(figures.load.seconds > 0 ? static_cast<double>(figures.load.requests) / figures.load.seconds : 0);
      if (figures.load.failures > 0) throw std::runtime_error(road.label + " failed at " + std::to_string(wanted));
    }
    return rates;
  };
  const auto small = at_size(100);
  const auto large = at_size(notes);
  for (std::size_t i = 0; i < roads.size(); ++i) {
    std::printf("%-28s rate at %d notes over rate at 100: %.3f\n", roads[i].label.c_str(), notes,
                small[i] > 0 ? large[i] / small[i] : 0.0);
  }
  return 0;
}

int run(int requests, int seconds) {
  if (const char* stack = std::getenv("KAVRO_BENCH_STACK"); stack != nullptr && *stack != '\0') {
    test::use_db_front_checkout(stack);
    test::use_kernel_checkout(stack);
    std::printf("front and kernel: %s\n", stack);
  }
  test::TempDir dir;
  const auto storage_url = test::bench_storage(dir.path() / "db");
  test::use_db_front_storage(storage_url);
  std::printf("storage: %s\n", storage_url.c_str());
  // Shown requests carry their statements: the front logs them at trace.
  const bool show = std::getenv("KAVRO_BENCH_SHOW_REQUESTS") != nullptr;
  test::use_db_front_log_level(show ? "trace" : "debug");
  (void)test::db_front();
  // The registry in the root module's own database, as a deployment has it.
  const test::TestDatabase where{"root", "bench"};
  kavro::bench::place_root_with_administrator(where, dir.path(), "bench", "bench@example.org", "bench password");
  std::filesystem::create_directories(dir.path() / "bench");
  // 30 bytes.
  std::ofstream(dir.path() / "bench" / "read.md") << "# Bench\n\nbench line one here.\n";
  // The module declares read_file_section as a fresh module does, and the
  // declaration is projected as the watcher would have it.
  const auto template_system = test::source_dir() / "module-template/system";
  std::filesystem::create_directories(dir.path() / "system/tools");
  std::filesystem::copy_file(template_system / "declaration.json", dir.path() / "system/declaration.json");
  std::filesystem::copy_file(template_system / "tools/read_file_section.md",
                             dir.path() / "system/tools/read_file_section.md");
  test::expect_ok(test::root_sql(
      where,
      "LET $n = CREATE ONLY repo_node SET dir = 'system/tools/', name = 'read_file_section', file_type = 'md', "
      "properties = { handler: 'builtin_read_file_section', consent: 'auto', input_schema: { type: 'object' } }; "
      "UPDATE type::record('repo_node_body', record::id($n.id)) MERGE { body: 'Reads a file.', properties: { "
      "handler: 'builtin_read_file_section', consent: 'auto', input_schema: { type: 'object' } } };"));

  const auto started = kavro::bench::start_bench_service(dir.path(), where);
  const int port = started.port;
  const std::string& origin = started.origin;
  std::printf("service: %s\n", started.program.c_str());
  const Costs costs{started.process->pid(), test::db_front_pid()};

  const auto bearer = kavro::bench::sign_in(origin + "/mcp", "bench@example.org", "bench password");
  const auto ours = kavro::bench::open_sessions(port, bearer, kMaxSessions);
  test::SdkServer sdk({"--files", dir.path().string()});
  const auto theirs = kavro::bench::open_sessions(sdk.port(), "", kMaxSessions);

  auto no_error = [](const test::HttpAnswer& a) {
    return a.status == 200 && a.body.find(R"("isError":false)") != std::string::npos;
  };
  auto clean = [](const test::HttpAnswer& a) {
    // The SDK leaves isError out of a successful result.
    return a.status == 200 && a.body.find(R"("isError":true)") == std::string::npos &&
           a.body.find(R"("error")") == std::string::npos;
  };
  const Road baseline{
      "sdk server read_file",
      sdk.port(),
      "",
      &theirs,
      "read_file",
      {{"path", "bench/read.md"}},
      [clean](const test::HttpAnswer& a) { return clean(a) && a.body.find("bench line") != std::string::npos; }};
  std::vector<Road> roads{
      {"use_tool read_file_section",
       port,
       bearer,
       &ours,
       "use_tool",
       {{"tool", "read_file_section"},
        {"module", "root"},
        {"args", {{"path", "bench/read.md"}, {"start", 0}, {"count", 20}}}},
       [no_error](const test::HttpAnswer& a) { return no_error(a) && a.body.find("bench line") != std::string::npos; }},
      {"query RETURN 1",
       port,
       bearer,
       &ours,
       "query",
       {{"module", "root"}, {"sql", "RETURN 1;"}},
       [no_error](const test::HttpAnswer& a) {
         return no_error(a) && a.body.find(R"("text":"[1]")") != std::string::npos;
       }},
      {"find_tools",
       port,
       bearer,
       &ours,
       "find_tools",
       {{"module", "root"}, {"query", "read"}},
       [no_error](const test::HttpAnswer& a) {
         return no_error(a) && a.body.find("read_file_section") != std::string::npos;
       }},
  };

  // KAVRO_BENCH_ROADS keeps the roads whose label holds one of its
  // comma-separated words (say "read_file_section"), for a quicker pair.
  if (const char* only = std::getenv("KAVRO_BENCH_ROADS"); only != nullptr && *only != '\0') {
    std::vector<std::string> words;
    std::stringstream list(only);
    for (std::string word; std::getline(list, word, ',');) {
      if (!word.empty()) words.push_back(word);
    }
    std::erase_if(roads, [&](const Road& road) {
      return std::none_of(words.begin(), words.end(),
                          [&](const std::string& w) { return road.label.find(w) != std::string::npos; });
    });
  }

  const auto limit = std::chrono::seconds(seconds);
  int errors = 0;
  if (const char* notes = std::getenv("KAVRO_BENCH_NOTES"); notes != nullptr && *notes != '\0') {
    return size_ratios(where, roads, std::stoi(notes), requests, limit);
  }
  for (const int sessions : {1, kMaxSessions}) {
    // Warm-ups keep connection set-up and first allocations out.
    (void)drive(baseline, sessions, std::min(requests, 200), limit);
    const auto base = drive(baseline, sessions, requests, limit);
    const double base_rate = base.load.seconds > 0 ? static_cast<double>(base.load.requests) / base.load.seconds : 0;
    print(baseline, sessions, base, 0);
    errors += base.load.failures;
    for (const auto& road : roads) {
      (void)drive(road, sessions, std::min(requests, 50), limit);
      const auto figures = drive(road, sessions, requests, limit, costs);
      print(road, sessions, figures, base_rate);
      errors += figures.load.failures;
    }
  }

  // Calls one at a time on one session: the front's requests per call, and
  // each request of the call in order with the median of the front's time
  // for it (engine work included) over the calls.
  static const std::regex timed(
      R"(^(\S+ \S+ principal=\S+) status=\d+ time=([0-9.]+)ms(?: session=([0-9.]+)ms engine=([0-9.]+)ms)?)");
  for (const auto& road : roads) {
    std::size_t seen = kavro::bench::settled_front_requests();
    std::size_t requests = 0;
    int failures = 0;
    // Per request of the call: the front's whole time, the part that made
    // its engine session ready, the part its statements took in the engine.
    std::vector<std::array<std::vector<double>, 3>> times;
    std::vector<std::string> names;
    std::vector<std::string> statements;  // of the first call, when shown
    bool same_shape = true;
    for (int n = 0; n < kCountedCalls; ++n) {
      failures += drive(road, 1, 1, limit).load.failures;
      const auto now = kavro::bench::settled_front_requests();
      const auto lines = kavro::bench::front_request_lines();
      std::vector<std::string> call(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())),
                                    lines.begin() + static_cast<std::ptrdiff_t>(std::min(now, lines.size())));
      requests += now - seen;
      seen = now;
      if (n == 0) {
        times.resize(call.size());
        for (const auto& line : call) {
          std::smatch m;
          names.push_back(std::regex_search(line, m, timed) ? m[1].str() : line);
          const auto sql = line.find(" sql=");
          statements.push_back(sql == std::string::npos ? std::string() : line.substr(sql + 5));
        }
      }
      if (call.size() != times.size()) {
        same_shape = false;
        continue;
      }
      for (std::size_t i = 0; i < call.size(); ++i) {
        std::smatch m;
        if (!std::regex_search(call[i], m, timed)) continue;
        for (std::size_t part = 0; part < 3; ++part) {
          if (m[part + 2].matched) times[i][part].push_back(std::stod(m[part + 2].str()));
        }
      }
    }
    std::printf("%-28s front requests per call: %.2f (%d calls, %d errors)%s\n", road.label.c_str(),
                static_cast<double>(requests) / kCountedCalls, kCountedCalls, failures,
                same_shape ? "" : " (calls differed in their requests)");
    auto median = [](std::vector<double>& t) {
      std::sort(t.begin(), t.end());
      return t.empty() ? 0.0 : t[t.size() / 2];
    };
    std::array<double, 3> sums{};
    for (std::size_t i = 0; i < times.size(); ++i) {
      std::array<double, 3> m{};
      for (std::size_t part = 0; part < 3; ++part) {
        m[part] = median(times[i][part]);
        sums[part] += m[part];
      }
      // A front that logs no split (an older one) shows the whole time only.
      if (times[i][1].empty()) {
        std::printf("  %2zu %-40s median %.2f ms\n", i + 1, names[i].c_str(), m[0]);
      } else {
        std::printf("  %2zu %-40s median %.2f ms (session %.2f, engine %.2f)\n", i + 1, names[i].c_str(), m[0], m[1],
                    m[2]);
      }
      if (show && !statements[i].empty()) std::printf("       %s\n", statements[i].c_str());
    }
    std::printf("  sum of medians %.2f ms (session %.2f, engine %.2f)\n", sums[0], sums[1], sums[2]);
  }
  // Every row completed: an open one is a call whose completion did not land.
  const auto rows = test::expect_ok(
      test::root_sql(where, "SELECT tool, outcome, count() AS rows FROM mcp_audit GROUP BY tool, outcome;"));
  std::printf("mcp_audit rows: %s\n", rows[0].dump().c_str());
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = kavro::log::options_from_environment();
  if (options.filter.empty()) options.filter = "warn";
  (void)kavro::log::install(options);
  const int requests = argc > 1 ? std::stoi(argv[1]) : 2000;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 30;
  int status = 1;
  try {
    status = run(requests, seconds);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
  test::stop_db_front();
  return status;
}
