#pragma once
// One MCP session of the protocol server: its handler, its negotiated
// version, the queue of messages for its standing event stream, and the
// stop signals of its requests in flight (so a client can cancel one).

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/notifier.hpp"
#include "async/stop_signal.hpp"
#include "mcp/server_handler.hpp"

namespace kavro::mcp {

// The clock of a session's last use; tests give a virtual one.
using SessionClock = std::function<std::chrono::steady_clock::time_point()>;

class Session {
 public:
  Session(std::string id, std::shared_ptr<ServerHandler> handler, std::string version, async::StopSignal stop,
          SessionClock clock = std::chrono::steady_clock::now);

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] ServerHandler& handler() const { return *handler_; }
  [[nodiscard]] const std::string& protocol_version() const { return version_; }
  [[nodiscard]] const async::StopSignal& stop() const { return stop_; }

  // Standing stream: messages queue until the client's GET stream takes
  // them. Capped so a client that never listens cannot grow it without end.
  void push(std::string message);
  [[nodiscard]] std::vector<std::string> take_all();
  [[nodiscard]] async::Notifier& outbox_changed() { return outbox_changed_; }
  // One standing stream per session at a time.
  [[nodiscard]] bool claim_stream();
  void release_stream();
  [[nodiscard]] bool stream_claimed() const;

  // A stop signal for request `key` that fires on cancel or session end.
  [[nodiscard]] async::StopSignal begin_request(const std::string& key);
  void end_request(const std::string& key);
  void cancel_request(const std::string& key);

  void mark_initialized();
  void touch();
  [[nodiscard]] std::chrono::steady_clock::time_point last_used() const;

 private:
  std::string id_;
  std::shared_ptr<ServerHandler> handler_;
  std::string version_;
  async::StopSignal stop_;
  SessionClock clock_;
  async::Notifier outbox_changed_;
  mutable std::mutex mutex_;
  std::deque<std::string> outbox_;
  bool stream_claimed_ = false;
  bool initialized_ = false;
  std::map<std::string, async::StopSignal> in_flight_;
  std::chrono::steady_clock::time_point last_used_;
};

}  // namespace kavro::mcp
