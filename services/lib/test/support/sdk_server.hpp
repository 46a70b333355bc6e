#pragma once
// The official MCP SDK's server (tools/mcp-peer/sdk-server.mjs) in a child
// process on a free loopback port: the peer of the MCP client tests and the
// baseline of the MCP benchmarks.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc/child_process.hpp"
#include "temp_dir.hpp"

namespace kavro::test {

class SdkServer {
 public:
  // `extra`: the script's options (--json, --token T, --files DIR). Throws
  // when it exits or does not listen within 30 s.
  explicit SdkServer(std::vector<std::string> extra = {});
  ~SdkServer();
  SdkServer(const SdkServer&) = delete;
  SdkServer& operator=(const SdkServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string host = "127.0.0.1") const;
  // Its GET /stats: {sessions, deleted}.
  [[nodiscard]] nlohmann::json stats() const;

 private:
  TempDir tmp_;
  proc::ChildProcess child_;
  int port_ = 0;
};

}  // namespace kavro::test
