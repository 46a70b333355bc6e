// kavro_mcp and eight connections of the official SDK client on one grant
// through a database outage: the front stopped for twenty seconds and
// started again, on storage that keeps its data. No connection signs in
// again or loses its grant, and each works again once the front is back.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "oauth_world.hpp"
#include "service_process.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"

namespace kavro::test {
namespace {

namespace stdfs = std::filesystem;
using njson = nlohmann::json;

// The front keeps its data across the restart the outage ends with.
class LastingFront : public ::testing::Environment {
 public:
  void SetUp() override { use_db_front_storage("surrealkv://" + (store_.path() / "db").string()); }

 private:
  TempDir store_;
};
[[maybe_unused]] auto* const kLastingFront = ::testing::AddGlobalTestEnvironment(new LastingFront);

// The peer's last line: {"report": ...}.
njson peer_report(const std::string& output) {
  for (auto end = output.size(); end > 0;) {
    const auto start = output.rfind('\n', end - 1);
    const auto from = start == std::string::npos ? 0 : start + 1;
    auto line = njson::parse(output.substr(from, end - from), nullptr, false);
    if (line.is_object() && line.contains("report")) return line["report"];
    if (start == std::string::npos) break;
    end = start;
  }
  return njson();
}

TEST(DatabaseOutage, EightSdkConnectionsOfOneGrantWorkAgainOnceTheFrontIsBack) {
  TempDir dir;
  const TestDatabase where{"root", "outage"};
  define_strict_database(where);
  load_kernel(where, dir.path());
  copy_template_declarations(dir.path());
  expect_ok(root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  add_person(where, "alice", "alice@example.org", "alice password");
  admit_root_account(where, "alice");

  const int port = free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto env = service_env(dir.path(), port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = origin;
  env["MCP_APP_ORIGIN"] = "http://127.0.0.1:" + std::to_string(free_port());
  ServiceProcess service(KAVRO_MCP_PROGRAM, {}, env, dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();

  const auto signals = dir.path() / "signals";
  stdfs::create_directories(signals);
  std::map<std::string, std::string> node_env{
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}};
  if (const char* home = std::getenv("HOME")) node_env["HOME"] = home;
  const auto peers = source_dir() / "tools/mcp-peer";
  ServiceProcess peer(
      "/usr/bin/node",
      {(peers / "sdk-outage.mjs").string(), origin + "/mcp", "alice@example.org", "alice password", signals.string()},
      node_env, peers.string());
  ASSERT_TRUE(peer.wait_for(R"({"ready":true})", std::chrono::seconds(180))) << peer.output() << service.output();

  const auto stopped = std::chrono::steady_clock::now();
  bool met = false;
  bool up_seen = false;
  restart_db_front([&] {
    std::ofstream(signals / "down").put('\n');
    // Every connection has had its answer while the front was down.
    met = peer.wait_for(R"({"met":true})", std::chrono::seconds(180));
    // As long as the outage that signed such clients out for good.
    std::this_thread::sleep_until(stopped + std::chrono::seconds(20));
    // The outage ends for the peer while the front is still down: every
    // answer it counts as met during the outage came before the front
    // was started again.
    std::ofstream(signals / "up").put('\n');
    up_seen = peer.wait_for(R"({"up_seen":true})", std::chrono::seconds(180));
  });
  ASSERT_TRUE(met) << peer.output();
  ASSERT_TRUE(up_seen) << peer.output();
  ASSERT_EQ(peer.wait_exit(std::chrono::seconds(300)), 0) << peer.output() << service.output();

  const auto report = peer_report(peer.output());
  ASSERT_TRUE(report.is_object()) << peer.output();
  ASSERT_EQ(report["connections"].size(), 8u) << report.dump();
  for (const auto& connection : report["connections"]) {
    // Asked to try again, never to sign in again; then back at work.
    EXPECT_EQ(connection["during"], njson::array({"http 503"})) << report.dump();
    EXPECT_EQ(connection["after"], "ok") << report.dump();
  }
  EXPECT_EQ(report["sign_ins_after_the_first"], 0) << report.dump();
  EXPECT_EQ(report["tokens_saved_after_the_first"], 0) << report.dump();
  // A refresh that meets the outage is a fault to retry, and the refresh
  // token it presented still works afterwards.
  EXPECT_EQ(report["refresh_during_outage"], njson::parse(R"({"status":503,"error":"temporarily_unavailable"})"));
  EXPECT_EQ(report["refresh_after_outage"]["status"], 200) << report.dump();
  EXPECT_NE(service.output().find("MCP session authority lookup failed"), std::string::npos);
}

}  // namespace
}  // namespace kavro::test
