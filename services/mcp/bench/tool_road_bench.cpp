// The common tool calls through the whole road of the built kavro_mcp, each
// as a member (who reaches the notes through a path grant) and as the root
// module's administrator, at each module size given: read a note
// (read_file_section), write a note (create_file), search (search_files by
// word), list a folder (list_directory) and the query tool (`RETURN 1;` and
// a count of every note). Per road and caller on one session: p50 and p99,
// the front's requests per call and the engine's time in them, and the
// member's p50 over the administrator's. Then the word search against
// `rg -l` (or `grep -rl` where rg is not installed) over the same notes on
// disk, as a separate process each time, as an agent's shell would run it.
//
//   build-rel/services/mcp/bench/tool_road_bench [calls [notes...]]
//
// Defaults: 200 calls a road (or 20 s of them), 200 and 2000 notes. Each note is a small
// Markdown file on disk and its projection (repo_node and its body copy, as
// the watcher writes them); every 50th holds the searched word. The module
// declares the write tools without an approval step, so the write road is
// the write and not a person's answer. Starts its own front on the local
// stack's storage (test::bench_storage: KAVRO_BENCH_STORAGE and
// KAVRO_BENCH_DB_SYNC choose another), database and
// service (KAVRO_BENCH_SERVICE names another kavro_mcp to run instead);
// signs in through the MCP SDK peer (tools/mcp-peer). Only 127.0.0.1 is
// contacted. KAVRO_BENCH_SHOW_REQUESTS prints each call's front requests with
// their statements.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_service.hpp"
#include "db_front.hpp"
#include "front_requests.hpp"
#include "kernel_fixture.hpp"
#include "load_driver.hpp"
#include "log/logger.hpp"
#include "mcp_session_calls.hpp"
#include "oauth_world.hpp"
#include "proc/process_runner.hpp"
#include "root_world.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace {

using njson = nlohmann::json;
namespace test = kavro::test;
namespace bench = kavro::bench;
namespace stdfs = std::filesystem;

// Calls per road whose front requests are counted and timed one by one.
constexpr int kCountedCalls = 5;
// A road that is slow at this size stops here rather than at its count.
constexpr std::chrono::seconds kRoadLimit{20};
// One note in this many holds the searched word.
constexpr int kWordEvery = 50;
constexpr const char* kWord = "kestrelwing";

std::string note_dir(int i) { return "notes/" + std::to_string(i / 100) + "/"; }
std::string note_name(int i) { return "note " + std::to_string(i); }
std::string note_body(int i) {
  std::string body = "# Note " + std::to_string(i) + "\n\nA line of the note about field work and plans.\n";
  if (i % kWordEvery == 0) body += std::string("The ") + kWord + " turned up here.\n";
  return body;
}

// Notes numbered from `from` up to `to`: the file on disk and its
// projection, 500 to a request, as root.
void add_notes(const test::TestDatabase& where, const stdfs::path& module, int from, int to) {
  for (int start = from; start < to; start += 500) {
    const int end = std::min(to, start + 500);
    njson rows = njson::array();
    for (int i = start; i < end; ++i) {
      const auto body = note_body(i);
      stdfs::create_directories(module / note_dir(i));
      std::ofstream(module / (note_dir(i) + note_name(i) + ".md")) << body;
      rows.push_back({{"dir", note_dir(i)}, {"name", note_name(i)}, {"body", body}});
    }
    test::expect_ok(test::root_sql(
        where, "FOR $r IN " + rows.dump() +
                   " { LET $n = CREATE ONLY repo_node SET dir = $r.dir, name = $r.name, file_type = 'md', "
                   "content_sha256 = crypto::sha256($r.body), byte_size = string::len($r.body); "
                   "UPDATE type::record('repo_node_body', record::id($n.id)) MERGE { body: $r.body }; };"));
  }
}

// The template's tool declarations as a fresh module has them, the write
// tools without an approval step.
void declare_tools(const test::TestDatabase& where, const stdfs::path& module) {
  test::copy_template_declarations(module);
  test::project_template_declarations(where);
  test::expect_ok(
      test::root_sql(where,
                     "UPDATE repo_node SET properties.consent = 'auto' WHERE dir = 'system/tools/' AND name IN "
                     "['create_file', 'edit_file']; UPDATE repo_node_body SET properties.consent = 'auto' WHERE dir = "
                     "'system/tools/' AND name IN ['create_file', 'edit_file'];"));
  for (const auto* name : {"create_file", "edit_file"}) {
    const auto file = module / "system/tools" / (std::string(name) + ".md");
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text =
        std::regex_replace(text, std::regex("consent: ask"), "consent: auto", std::regex_constants::format_first_only);
    std::ofstream(file) << text;
  }
}

struct Caller {
  std::string label;
  std::string bearer;
  std::vector<std::string> sessions;
};

struct Road {
  std::string label;
  std::string tool;
  // The arguments of call n by the caller labelled `who`.
  std::function<njson(const std::string& who, int n)> arguments;
  std::function<bool(const test::HttpAnswer&)> good;
};

test::LoadFigures drive(int port, const Caller& caller, const Road& road, int calls, int& sequence) {
  const int base = sequence;
  sequence += calls;
  auto make = [&](int, int n) {
    return bench::mcp_post(caller.bearer, caller.sessions[0],
                           bench::tool_message(n, road.tool, road.arguments(caller.label, base + n)));
  };
  return test::drive_load(port, 1, calls, kRoadLimit, make, road.good);
}

struct Counted {
  double requests = 0;
  double engine_ms = 0;
  double front_ms = 0;
  std::vector<std::string> shape;
};

// Calls one at a time: the front's requests per call, and the medians over
// the calls of the front's and the engine's time summed over the call.
Counted count_requests(int port, const Caller& caller, const Road& road, int& sequence) {
  static const std::regex timed(
      R"(^(\S+ \S+ principal=\S+) status=\d+ time=([0-9.]+)ms(?: session=[0-9.]+ms engine=([0-9.]+)ms)?)");
  Counted out;
  std::vector<double> front, engine;
  std::size_t seen = bench::settled_front_requests();
  std::size_t total = 0;
  for (int n = 0; n < kCountedCalls; ++n) {
    (void)drive(port, caller, road, 1, sequence);
    const auto now = bench::settled_front_requests();
    const auto lines = bench::front_request_lines();
    double f = 0, e = 0;
    std::vector<std::string> shape;
    for (std::size_t i = std::min(seen, lines.size()); i < std::min(now, lines.size()); ++i) {
      std::smatch m;
      if (!std::regex_search(lines[i], m, timed)) continue;
      shape.push_back(std::getenv("KAVRO_BENCH_SHOW_REQUESTS") != nullptr ? lines[i] : m[1].str());
      f += std::stod(m[2].str());
      if (m[3].matched) e += std::stod(m[3].str());
    }
    total += now - seen;
    seen = now;
    front.push_back(f);
    engine.push_back(e);
    if (n == 0) out.shape = std::move(shape);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  out.requests = static_cast<double>(total) / kCountedCalls;
  out.front_ms = median(front);
  out.engine_ms = median(engine);
  return out;
}

// `rg -l` (or `grep -rl`) for the word over the notes, as a process of its
// own each time: the median wall time and the files it named.
std::pair<double, std::size_t> shell_search(const stdfs::path& module, int runs, std::string& which) {
  kavro::proc::Command c;
  bool rg = false;
  std::stringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string d; !rg && std::getline(path, d, ':');) rg = !d.empty() && stdfs::exists(stdfs::path(d) / "rg");
  c.program = rg ? "rg" : "grep";
  c.args = rg ? std::vector<std::string>{"-l", kWord, "notes"} : std::vector<std::string>{"-rl", kWord, "notes"};
  which = rg ? "rg -l" : "grep -rl";
  c.cwd = module;
  c.env = kavro::proc::base_environment();
  c.timeout = std::chrono::seconds(60);
  std::vector<double> took;
  std::size_t files = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto out = kavro::proc::run(c);
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!out || !out->success()) throw std::runtime_error(which + " failed");
    files = static_cast<std::size_t>(std::count(out->out.begin(), out->out.end(), '\n'));
  }
  std::sort(took.begin(), took.end());
  return {took[took.size() / 2], files};
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

int run(int calls, const std::vector<int>& sizes) {
  // Another checkout's module kernel (the one before a change of its
  // permission clauses), so that both kernels meet the same road.
  if (const char* kernel = std::getenv("KAVRO_BENCH_KERNEL"); kernel != nullptr && *kernel != '\0') {
    test::use_kernel_checkout(kernel);
    std::printf("kernel: %s\n", kernel);
  }
  test::TempDir dir;
  const auto storage_url = test::bench_storage(dir.path() / "db");
  test::use_db_front_storage(storage_url);
  std::printf("storage: %s\n", storage_url.c_str());
  // Shown requests carry their statements: the front logs them at trace.
  test::use_db_front_log_level(std::getenv("KAVRO_BENCH_SHOW_REQUESTS") != nullptr ? "trace" : "debug");
  (void)test::db_front();
  const test::TestDatabase where{"root", "roadbench"};
  bench::place_root_with_boss_and_alice(where, dir.path());
  declare_tools(where, dir.path());
  bench::grant_alice_the_notes(where);

  const auto started = kavro::bench::start_bench_service(dir.path(), where);
  const int port = started.port;
  const std::string& origin = started.origin;
  std::printf("service: %s\n", started.program.c_str());
  std::vector<Caller> callers;
  for (const auto& [label, who] : {std::pair{"administrator", "boss"}, std::pair{"member", "alice"}}) {
    const auto bearer =
        bench::sign_in(origin + "/mcp", std::string(who) + "@example.org", std::string(who) + " password");
    callers.push_back({label, bearer, bench::open_sessions(port, bearer, 1)});
  }

  auto no_error = [](const test::HttpAnswer& a) {
    return a.status == 200 && a.body.find(R"("isError":false)") != std::string::npos;
  };
  auto use_tool = [](std::string tool, njson args) {
    return njson{{"tool", std::move(tool)}, {"module", "root"}, {"args", std::move(args)}};
  };
  int notes_now = 0;
  const std::vector<Road> roads{
      {"read a note", "use_tool",
       [&](const std::string&, int) {
         return use_tool("read_file_section", {{"path", "notes/1/note 150.md"}, {"start", 0}, {"count", 20}});
       },
       [no_error](const test::HttpAnswer& a) { return no_error(a) && a.body.find("Note 150") != std::string::npos; }},
      {"write a note", "use_tool",
       [&](const std::string& who, int n) {
         return use_tool("create_file", {{"path", "notes/written/" + who + " " + std::to_string(n) + ".md"},
                                         {"body", "# Written\n\nA new note.\n"}});
       },
       no_error},
      {"search a word", "use_tool",
       [&](const std::string&, int) {
         return use_tool("search_files", {{"query", kWord}, {"fields", {"path"}}});
       },
       [no_error, &notes_now](const test::HttpAnswer& a) {
         // Every note holding the word, each named once.
         return no_error(a) &&
                count_of(a.body, "note ") == static_cast<std::size_t>((notes_now + kWordEvery - 1) / kWordEvery);
       }},
      {"list a folder", "use_tool",
       [&](const std::string&, int) {
         return use_tool("list_directory", {{"path", "notes/1"}});
       },
       [no_error](const test::HttpAnswer& a) { return no_error(a) && a.body.find("note 199") != std::string::npos; }},
      {"query RETURN 1", "query",
       [&](const std::string&, int) {
         return njson{{"module", "root"}, {"sql", "RETURN 1;"}};
       },
       [no_error](const test::HttpAnswer& a) {
         return no_error(a) && a.body.find(R"("text":"[1]")") != std::string::npos;
       }},
      {"query count notes", "query",
       [&](const std::string&, int) {
         return njson{{"module", "root"}, {"sql", "SELECT count() FROM repo_node GROUP ALL;"}};
       },
       no_error},
  };

  int sequence = 0;
  int failures = 0;
  for (const int notes : sizes) {
    add_notes(where, dir.path(), notes_now, notes);
    notes_now = notes;
    std::printf("\n%d notes (%d holding the word), %d calls a road on one session\n", notes,
                (notes + kWordEvery - 1) / kWordEvery, calls);
    std::printf("  %-20s %-14s %7s %7s %7s %9s %9s %7s\n", "road", "caller", "p50 ms", "p99 ms", "errors", "requests",
                "engine ms", "m / a");
    std::map<std::string, double> admin_p50;
    for (const auto& road : roads) {
      for (const auto& caller : callers) {
        (void)drive(port, caller, road, std::min(calls, 20), sequence);
        const auto f = drive(port, caller, road, calls, sequence);
        failures += f.failures;
        const auto c = count_requests(port, caller, road, sequence);
        std::printf("  %-20s %-14s %7.2f %7.2f %7d %9.2f %9.2f", road.label.c_str(), caller.label.c_str(),
                    f.p50_us / 1000, f.p99_us / 1000, f.failures, c.requests, c.engine_ms);
        if (caller.label == "administrator") {
          admin_p50[road.label] = f.p50_us;
          std::printf("\n");
        } else {
          std::printf(" %7.2f\n", f.p50_us / admin_p50[road.label]);
        }
        if (f.failures > 0) {
          // What a failed call answers, so a broken road is seen at once.
          const auto answer = test::http_call(
              port, bench::mcp_post(caller.bearer, caller.sessions[0],
                                    bench::tool_message(0, road.tool, road.arguments(caller.label, sequence++))));
          std::printf("      a failed call's answer: %d %s\n", answer.status, answer.body.substr(0, 600).c_str());
        }
        if (std::getenv("KAVRO_BENCH_SHOW_REQUESTS") != nullptr) {
          for (const auto& line : c.shape) std::printf("      %s\n", line.c_str());
        }
        std::fflush(stdout);
      }
    }
    std::string which;
    const auto [shell_ms, shell_files] = shell_search(dir.path(), 21, which);
    std::printf("  %s %s over notes/: median %.2f ms, %zu files (search_files p50 against it above)\n", which.c_str(),
                kWord, shell_ms, shell_files);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = kavro::log::options_from_environment();
  if (options.filter.empty()) options.filter = "warn";
  (void)kavro::log::install(options);
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {200, 2000};
  std::sort(sizes.begin(), sizes.end());
  int status = 1;
  try {
    status = run(calls, sizes);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
  test::stop_db_front();
  return status;
}
