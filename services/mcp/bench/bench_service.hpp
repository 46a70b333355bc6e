#pragma once
// The service the benches call: this build's kavro_mcp, or the one
// KAVRO_BENCH_SERVICE names (an older build, the baseline of a change, in
// the same harness), on a free loopback port over the benches' database.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "db_front.hpp"
#include "oauth_world.hpp"
#include "service_process.hpp"

namespace kavro::bench {

struct BenchService {
  int port = 0;
  std::string origin;
  std::string program;
  std::unique_ptr<test::ServiceProcess> process;
};

// Throws with the service's output when it does not start.
inline BenchService start_bench_service(const std::filesystem::path& dir, const test::TestDatabase& where) {
  BenchService s;
  s.port = test::free_port();
  s.origin = "http://127.0.0.1:" + std::to_string(s.port);
  auto env = test::service_env(dir, s.port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = s.origin;
  env["MCP_APP_ORIGIN"] = "http://127.0.0.1:" + std::to_string(test::free_port());
  env["MCP_OAUTH_CLIENT_ID"] = test::kTestClient;
  const char* other = std::getenv("KAVRO_BENCH_SERVICE");
  s.program = other != nullptr && *other != '\0' ? other : KAVRO_MCP_PROGRAM;
  s.process = std::make_unique<test::ServiceProcess>(s.program, std::vector<std::string>{}, env, dir.string());
  if (!s.process->wait_for("KAVRO MCP OAuth SSE server started")) {
    throw std::runtime_error("service did not start\n" + s.process->output());
  }
  return s;
}

}  // namespace kavro::bench
