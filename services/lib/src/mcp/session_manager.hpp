#pragma once
// The in-memory MCP session manager: sessions keyed by their
// `mcp-session-id`, created on initialize, ended by DELETE, by the
// service's stop signal, or after sitting unused past the idle limit.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "async/stop_signal.hpp"
#include "mcp/session.hpp"

namespace kavro::mcp {

class SessionManager {
 public:
  explicit SessionManager(std::chrono::steady_clock::duration idle_limit);

  // A new session with a fresh random id (128 bits, hex); its stop signal
  // is a child of `parent`. Sessions idle past the limit are dropped here.
  [[nodiscard]] std::shared_ptr<Session> create(std::shared_ptr<ServerHandler> handler, std::string version,
                                                const async::StopSignal& parent);
  [[nodiscard]] std::shared_ptr<Session> find(const std::string& id) const;
  // Ends the session (fires its stop signal); false when unknown.
  bool remove(const std::string& id);
  [[nodiscard]] std::size_t size() const;

 private:
  void expire_idle_locked();
  std::chrono::steady_clock::duration idle_limit_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
};

}  // namespace kavro::mcp
