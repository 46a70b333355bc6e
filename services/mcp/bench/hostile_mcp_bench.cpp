// The built kavro_mcp against hostile MCP servers on 127.0.0.1, each saved
// as an outbound connection of the root module in turn: one that lists
// 100,000 tools in one page, one whose tool answers 50 MB, and one whose
// answers stream without end. The official SDK client lists the tools
// (which lists the connection's) and calls the connection's tool; the
// service's resident memory is read from /proc before, every 10 ms during
// and after each, with the agent's listing and answer. Run by hand in an
// optimised build:
//
//   build-rel/services/mcp/bench/hostile_mcp_bench [rounds]
//
// Starts its own front (the stack's storage, test::bench_storage), database and service; only
// 127.0.0.1 is contacted.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "fake_http_server.hpp"
#include "kernel_fixture.hpp"
#include "misbehaving_mcp_servers.hpp"
#include "node_peer.hpp"
#include "oauth_world.hpp"
#include "root_world.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace {

namespace test = kavro::test;
using njson = nlohmann::json;
using test::FakeHttpServer;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "hostile_mcp_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// The process's resident set in MiB, from /proc/<pid>/status; 0 when gone.
double resident_mib(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Samples the resident set every 10 ms while `work` runs; the largest.
double peak_while(int pid, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  double peak = resident_mib(pid);
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, resident_mib(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(peak, resident_mib(pid));
}

njson use_tool(std::string_view tool, njson args) {
  return {{"name", "use_tool"}, {"arguments", {{"tool", tool}, {"module", "root"}, {"args", std::move(args)}}}};
}

njson tool_list(std::size_t count) {
  njson tools = njson::array();
  for (std::size_t i = 0; i < count; ++i) {
    tools.push_back({{"name", "t" + std::to_string(i)}, {"inputSchema", {{"type", "object"}}}});
  }
  return {{"tools", std::move(tools)}};
}

njson text_content(std::string text) {
  return {{"content", njson::array({{{"type", "text"}, {"text", std::move(text)}}})}};
}

struct Hostile {
  std::string name;  // the connection's name: letters only
  std::string tool;  // the remote tool the agent calls
  std::function<FakeHttpServer::Reply(const njson&)> reply;
};

std::string shortened(const std::string& text, std::size_t max = 150) {
  return text.size() <= max ? text : text.substr(0, max) + fmt::format("… ({} characters)", text.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test::TempDir dir;
  test::use_db_front_storage(test::bench_storage(dir.path() / "db"));
  const test::TestDatabase where{"root", "hostilebench"};
  kavro::bench::place_root_with_administrator(where, dir.path(), "alice", "alice@example.org", "alice password");
  // The connection tools are published by the template's declarations.
  test::copy_template_declarations(dir.path());

  const int port = test::free_port();
  const auto origin = fmt::format("http://127.0.0.1:{}", port);
  auto env = test::service_env(dir.path(), port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = origin;
  env["MCP_OAUTH_CLIENT_ID"] = test::kTestClient;
  env["KAVRO_OUTBOUND_ALLOW_PRIVATE"] = "1";
  test::ServiceProcess service(KAVRO_MCP_PROGRAM, {}, env, dir.path().string());
  check(service.wait_for("KAVRO MCP OAuth SSE server started"), "service start: " + service.output());
  const int pid = service.pid();
  const auto peer = [&](const njson& plan) {
    return test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                               {origin + "/mcp", "alice@example.org", "alice password", plan.dump()});
  };

  const std::string fifty_mb(50u << 20, 'x');
  // A comment line of 64 KiB, sent again every 10 ms: an answer that never comes.
  const std::string filler = ": " + std::string(64u << 10, 'z') + "\n\n";
  const std::vector<Hostile> hostiles{
      {"many", "t7",
       [](const njson& m) {
         if (m["method"] == "tools/list") return test::json_answer(m, tool_list(100'000));
         return test::json_answer(m, text_content("one of many"));
       }},
      {"huge", "big",
       [&](const njson& m) {
         if (m["method"] == "tools/list") {
           return test::json_answer(
               m, {{"tools", njson::array({{{"name", "big"}, {"inputSchema", {{"type", "object"}}}}})}});
         }
         return test::json_answer(m, text_content(fifty_mb));
       }},
      {"endless", "again",
       [&](const njson&) {
         FakeHttpServer::Reply r{200, filler};
         r.headers = {{"Content-Type", "text/event-stream"}};
         r.endless = true;
         return r;
       }},
  };

  // One warm-up listing, so the first figures do not carry the service's
  // own first-use allocations.
  peak_while(pid, [&] { peer(njson::array()); });
  std::printf("hostile_mcp_bench: %d rounds, service resident set in MiB\n", rounds);
  std::printf("  %-8s %8s %8s %8s %8s  %s\n", "server", "before", "peak", "after", "seconds", "listing, answer");
  for (int round = 0; round < rounds; ++round) {
    for (const auto& h : hostiles) {
      test::ScriptedMcpServer server{h.reply};
      const auto saved = peer(njson::array({use_tool("bot_mcp_save", {{"name", h.name},
                                                                      {"url", server.http.url("/mcp")},
                                                                      {"bearer", "hostile-bearer"},
                                                                      {"allow_private", true}})}));
      check(saved["answers"][0][0]["isError"] == false, "save " + h.name + ": " + saved.dump());

      const double before = resident_mib(pid);
      njson report;
      const auto start = std::chrono::steady_clock::now();
      const double peak = peak_while(pid, [&] {
        report =
            peer(njson::array({njson{{"name", "mcp__" + h.name + "__" + h.tool}, {"arguments", njson::object()}}}));
      });
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      server.http.stop();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const double after = resident_mib(pid);
      check(!report.contains("failure"), h.name + ": " + report.dump());
      const auto& answer = report["answers"][0][0];
      const std::string shown = answer.contains("content") ? answer["content"][0].value("text", answer.dump())
                                                           : answer.value("message", answer.dump());
      std::printf("  %-8s %8.1f %8.1f %8.1f %8.2f  %zu tools listed; %s\n", h.name.c_str(), before, peak, after, took,
                  report["tools"].size(), shortened(shown).c_str());
      std::fflush(stdout);
      const auto removed = peer(njson::array({use_tool("bot_mcp_remove", {{"name", h.name}})}));
      check(removed["answers"][0][0]["isError"] == false, "remove " + h.name + ": " + removed.dump());
    }
  }
  std::printf("  service at the end: %.1f MiB\n", resident_mib(pid));
  test::stop_db_front();
  return 0;
}
