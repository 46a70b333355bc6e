// Tool calls through the whole road: the built kavro_mcp over loopback HTTP,
// the bearer opened, the caller admitted to the root module, the audit row
// opened and completed, and the tool's work: the query tool with `RETURN 1;`
// on the database front, and through use_tool the file read of
// read_file_section beside current_user (the same road with no file).
// Beside them, the same server's cheapest request (the protected-resource
// metadata GET) as the floor. Several keep-alive connections; prints calls
// per second and p50/p99 latency of each.
//
//   build/services/mcp/bench/mcp_query_bench [connections] [requests] [seconds]
//
// Starts its own front, database and service; signs in through the MCP SDK
// peer (tools/mcp-peer, `npm ci` there first). Only 127.0.0.1 is contacted.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "load_driver.hpp"
#include "log/logger.hpp"
#include "oauth_world.hpp"
#include "proc/process_runner.hpp"
#include "service_process.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace {

using njson = nlohmann::json;
namespace test = kavro::test;

void print(const char* what, int connections, const test::LoadFigures& f) {
  std::printf("%-26s connections=%d requests=%zu failures=%d seconds=%.2f rps=%.0f p50_us=%.0f p99_us=%.0f\n", what,
              connections, f.requests, f.failures, f.seconds, f.requests / f.seconds, f.p50_us, f.p99_us);
}

// An access token for `email`, through the SDK's OAuth provider.
std::string sign_in(const std::string& mcp_url, const std::string& email, const std::string& password) {
  const auto tool = test::source_dir() / "tools" / "mcp-peer";
  kavro::proc::Command cmd;
  cmd.program = "node";
  cmd.args = {(tool / "sdk-sign-in.mjs").string(), mcp_url, email, password};
  cmd.env = kavro::proc::base_environment();
  kavro::proc::inherit(cmd.env, {"HOME", "NODE_OPTIONS"});
  cmd.cwd = tool;
  cmd.timeout = std::chrono::seconds(120);
  auto out = kavro::proc::run(cmd);
  if (!out) throw std::runtime_error("cannot run node: " + out.error().detail);
  auto report = njson::parse(out->out.substr(0, out->out.find('\n')), nullptr, false);
  if (report.is_discarded() || !report.contains("access_token")) {
    throw std::runtime_error("sign-in failed: " + out->out + out->err);
  }
  return report["access_token"].get<std::string>();
}

test::HttpCall mcp_post(const std::string& bearer, const std::string& session, const njson& message) {
  test::HttpCall c;
  c.method = "POST";
  c.target = "/mcp";
  c.headers = {{"content-type", "application/json"},
               {"accept", "application/json, text/event-stream"},
               {"authorization", "Bearer " + bearer}};
  if (!session.empty()) {
    c.headers.emplace_back("mcp-session-id", session);
    c.headers.emplace_back("mcp-protocol-version", "2025-06-18");
  }
  c.body = message.dump();
  return c;
}

int run(int connections, int requests, int seconds) {
  (void)test::db_front();
  test::TempDir dir;
  // The registry in the root module's own database, as a deployment has it.
  const test::TestDatabase where{"root", "bench"};
  test::define_strict_database(where);
  test::load_kernel(where, dir.path());
  test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  test::add_person(where, "bench", "bench@example.org", "bench password");
  test::admit_root_account(where, "bench");
  // An administrator, so the file read needs no grant rows.
  test::expect_ok(test::root_sql(where, "UPDATE user:bench SET is_admin = true;"));
  std::filesystem::create_directories(dir.path() / "bench");
  std::ofstream(dir.path() / "bench" / "read.md") << "# Bench\n\nbench line one\nbench line two\n";

  const int port = test::free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto env = test::service_env(dir.path(), port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = origin;
  env["MCP_APP_ORIGIN"] = "http://127.0.0.1:" + std::to_string(test::free_port());
  env["MCP_OAUTH_CLIENT_ID"] = test::kTestClient;
  test::ServiceProcess service(KAVRO_MCP_PROGRAM, {}, env, dir.path().string());
  if (!service.wait_for("KAVRO MCP OAuth SSE server started")) {
    std::cerr << "service did not start\n" << service.output();
    return 1;
  }

  const auto bearer = sign_in(origin + "/mcp", "bench@example.org", "bench password");
  const njson init = {{"jsonrpc", "2.0"},
                     {"id", 0},
                     {"method", "initialize"},
                     {"params",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", njson::object()},
                       {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
  const auto opened = test::http_call(port, mcp_post(bearer, "", init));
  const auto found = opened.headers.find("mcp-session-id");
  if (opened.status != 200 || found == opened.headers.end()) {
    std::cerr << "initialize failed: " << opened.status << " " << opened.body << "\n";
    return 1;
  }
  const std::string session = found->second;

  auto tool_call = [&](int n, const char* name, njson arguments) {
    return mcp_post(bearer, session,
                    njson{{"jsonrpc", "2.0"},
                         {"id", n + 1},
                         {"method", "tools/call"},
                         {"params", {{"name", name}, {"arguments", std::move(arguments)}}}});
  };
  auto query = [&](int n) { return tool_call(n, "query", {{"module", "root"}, {"sql", "RETURN 1;"}}); };
  // A file read through use_tool: use_tool's row and admission, then
  // read_file_section's own admission, row and grant-checked read.
  auto read_file = [&](int n) {
    return tool_call(n, "use_tool",
                     {{"tool", "read_file_section"}, {"module", "root"}, {"args", {{"path", "bench/read.md"}, {"start", 0}, {"count", 20}}}});
  };
  auto read_good = [](const test::HttpAnswer& a) {
    return a.status == 200 && a.body.find("bench line") != std::string::npos &&
           a.body.find(R"("isError":false)") != std::string::npos;
  };
  // The same road with a body that reads no file: current_user answers in
  // use_tool's own session.
  auto current_user = [&](int n) { return tool_call(n, "use_tool", {{"tool", "current_user"}, {"module", "root"}}); };
  auto current_user_good = [](const test::HttpAnswer& a) {
    return a.status == 200 && a.body.find("bench@example.org") != std::string::npos &&
           a.body.find(R"("isError":false)") != std::string::npos;
  };
  auto query_good = [](const test::HttpAnswer& a) {
    return a.status == 200 && a.body.find(R"("text":"[1]")") != std::string::npos &&
           a.body.find(R"("isError":false)") != std::string::npos;
  };
  auto metadata = [](int) {
    test::HttpCall c;
    c.method = "GET";
    c.target = "/.well-known/oauth-protected-resource/mcp";
    return c;
  };
  auto metadata_good = [](const test::HttpAnswer& a) { return a.status == 200; };

  const auto limit = std::chrono::seconds(seconds);
  // Warm-ups keep connection set-up and first allocations out.
  (void)test::drive_load(port, connections, std::min(requests, 200), limit, metadata, metadata_good);
  print("metadata", connections, test::drive_load(port, connections, requests, limit, metadata, metadata_good));
  (void)test::drive_load(port, connections, std::min(requests, 200), limit, query, query_good);
  const auto figures = test::drive_load(port, connections, requests, limit, query, query_good);
  print("query", connections, figures);
  (void)test::drive_load(port, connections, std::min(requests, 100), limit, current_user, current_user_good);
  const auto user_figures = test::drive_load(port, connections, requests, limit, current_user, current_user_good);
  print("use_tool current_user", connections, user_figures);
  (void)test::drive_load(port, connections, std::min(requests, 100), limit, read_file, read_good);
  const auto read_figures = test::drive_load(port, connections, requests, limit, read_file, read_good);
  print("use_tool read_file_section", connections, read_figures);
  const auto rows = test::expect_ok(
      test::root_sql(where, "SELECT tool, count() AS rows FROM mcp_audit GROUP BY tool;"));
  std::printf("mcp_audit rows: %s\n", rows[0].dump().c_str());
  return figures.failures + user_figures.failures + read_figures.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = kavro::log::options_from_environment();
  if (options.filter.empty()) options.filter = "warn";
  (void)kavro::log::install(options);
  const int connections = argc > 1 ? std::stoi(argv[1]) : 2;
  const int requests = argc > 2 ? std::stoi(argv[2]) : 2000;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 30;
  int status = 1;
  try {
    status = run(connections, requests, seconds);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
  test::stop_db_front();
  return status;
}
