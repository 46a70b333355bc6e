#pragma once
// The in-memory MCP session manager: sessions keyed by their
// `mcp-session-id`, created on initialize, ended by DELETE, by the
// service's stop signal, after sitting unused past the idle limit, or when
// their owner or the service has too many and they are the least recently
// used.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/stop_signal.hpp"
#include "mcp/session.hpp"

namespace kavro::mcp {

struct SessionLimits {
  // A client that opens sessions and never ends them must not fill memory
  // (a few KB each): one owner keeps this many, the service this many.
  std::size_t per_owner = 64;
  std::size_t total = 10000;
};

class SessionManager {
 public:
  explicit SessionManager(std::chrono::steady_clock::duration idle_limit, SessionLimits limits = {},
                          SessionClock clock = std::chrono::steady_clock::now);

  // A new session with a fresh random id (128 bits, hex); its stop signal
  // is a child of `parent`, its owner the handler's session_owner() (none
  // when empty). Makes room first: sessions idle past the limit go (found in
  // order of their last use, not by a walk over every session), then the
  // owner's least recently used one while it holds its limit, then the
  // service's while the table is full.
  [[nodiscard]] std::shared_ptr<Session> create(std::shared_ptr<ServerHandler> handler, std::string version,
                                                const async::StopSignal& parent);
  [[nodiscard]] std::shared_ptr<Session> find(const std::string& id) const;
  // Ends the session (fires its stop signal); false when unknown.
  bool remove(const std::string& id);
  [[nodiscard]] std::size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  // Sessions by the last use they were seen with; a session used since
  // then is moved up when it reaches the front, so the front is the least
  // recently used one.
  using UseOrder = std::multimap<Clock::time_point, std::string>;
  struct Entry {
    std::shared_ptr<Session> session;
    std::string owner;
    UseOrder::iterator in_order;
  };

  using Table = std::map<std::string, Entry, std::less<>>;

  // The least recently used session, its place in the order brought up to
  // date; end() when there is none.
  [[nodiscard]] Table::iterator least_recent_locked();
  // Takes the session out of every index and hands it back to be ended.
  [[nodiscard]] std::shared_ptr<Session> erase_locked(Table::iterator it);
  // Makes room for one more session of `owner`; the sessions taken out.
  [[nodiscard]] std::vector<std::shared_ptr<Session>> make_room_locked(const std::string& owner);

  Clock::duration idle_limit_;
  SessionLimits limits_;
  SessionClock clock_;
  mutable std::mutex mutex_;
  Table sessions_;
  UseOrder use_order_;
  // The ids of each owner's sessions; sessions without an owner are in none.
  std::unordered_map<std::string, std::set<std::string>> owned_;
};

}  // namespace kavro::mcp
