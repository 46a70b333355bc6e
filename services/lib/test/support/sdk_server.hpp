#pragma once
// The official MCP SDK's server (tools/mcp-peer/sdk-server.mjs) in a child
// process on a free loopback port: the peer of the MCP client tests and the
// baseline of the MCP benchmarks.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc/child_process.hpp"
#include "temp_dir.hpp"

namespace kavro::test {

// A node peer script of tools/<folder> that prints "listening <port>" once
// it serves on 127.0.0.1, run until destroyed. Throws when it exits or does
// not listen within 30 s.
class NodePeerServer {
 public:
  NodePeerServer(std::string_view folder, std::string_view script, std::vector<std::string> extra);
  ~NodePeerServer();
  NodePeerServer(const NodePeerServer&) = delete;
  NodePeerServer& operator=(const NodePeerServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Its GET /stats.
  [[nodiscard]] nlohmann::json stats() const;
  // What it has printed, for a failure to show: whether it still runs, and
  // the requests that failed there.
  [[nodiscard]] std::string told();

 private:
  TempDir tmp_;
  std::filesystem::path log_ = tmp_.path() / "server.log";
  std::string script_;
  proc::ChildProcess child_;
  int port_ = 0;
};

class SdkServer : public NodePeerServer {
 public:
  // `extra`: the script's options (--json, --token T, --files DIR, …).
  explicit SdkServer(std::vector<std::string> extra = {});

  [[nodiscard]] std::string url(std::string host = "127.0.0.1") const;
};

}  // namespace kavro::test
