/*
 * Keeps a node script running as a child for as long as the object lives. The child's output goes
 * to a log file, which the constructor polls until the script announces its port; later calls
 * reach the server on that port, and the same log explains a failure.
 */
#include "sdk_server.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "proc/process_runner.hpp"
#include "run_mark.hpp"
#include "source_dir.hpp"
#include "test_http.hpp"

namespace kavro::test {
namespace {

// A log that cannot be opened reads as empty text, so polling just goes on.
std::string read_server_log(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

NodePeerServer::NodePeerServer(std::string_view folder, std::string_view script, std::vector<std::string> extra)
    : script_(script) {
  const auto dir = source_dir() / "tools" / folder;
  proc::Command cmd;
  cmd.program = "node";
  cmd.args = {(dir / script).string()};
  for (auto& e : extra) cmd.args.push_back(std::move(e));
  cmd.env = proc::base_environment();
  proc::inherit(cmd.env, {"HOME", "NODE_OPTIONS"});
  pass_on_run_mark(cmd.env);
  cmd.cwd = dir;
  auto child = proc::ChildProcess::spawn(cmd, log_);
  if (!child) throw std::runtime_error(child.error().detail);
  child_ = std::move(*child);
  // Up to the line's end: a read may catch the line half written.
  const std::regex listening(R"(listening (\d+)\s)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const auto text = read_server_log(log_);
    // The white space after the digits must be there: "listening 41", caught while "listening
    // 4173" is being written, does not match and is read again 20 ms later.
    if (std::regex_search(text, m, listening)) {
      port_ = std::stoi(m[1]);
      return;
    }
    // Looked at only after the log, so a script that printed its port and then ended still counts
    // as started here.
    if (!child_.running()) throw std::runtime_error(std::string(script) + " exited:\n" + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(std::string(script) + " did not start");
}

NodePeerServer::~NodePeerServer() { child_.stop(SIGTERM, std::chrono::seconds(5)); }

SdkServer::SdkServer(std::vector<std::string> extra) : NodePeerServer("mcp-peer", "sdk-server.mjs", std::move(extra)) {}

// The port is already known, since the constructor returns only once it has read one.
std::string SdkServer::url(std::string host) const { return "http://" + host + ":" + std::to_string(port()) + "/mcp"; }

std::string NodePeerServer::told() {
  return script_ + (child_.running() ? " still runs" : " has ended") + "; it printed:\n" + read_server_log(log_);
}

// Asks the running server itself; a body that is not JSON makes parse() throw.
nlohmann::json NodePeerServer::stats() const { return nlohmann::json::parse(http_call(port_, {"GET", "/stats"}).body); }

}  // namespace kavro::test
