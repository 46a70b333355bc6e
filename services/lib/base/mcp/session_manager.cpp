/*
 * Keeps sessions in three linked indexes under one mutex: by id, by owner, and by a last use time
 * that may lag behind. Creating a session first evicts others to make room; eviction and removal
 * both go through erase_locked, which keeps the indexes in step. Evicted sessions are handed back
 * so that their stop signals fire after the mutex is released. The manager's lock is taken before
 * a session's own, so code holding a session's lock must not call in here.
 */
#include "mcp/session_manager.hpp"

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/rand.h>

namespace kavro::mcp {

namespace {

// Each byte becomes two digits, high half first, so 0xAF gives "af" and 16 bytes give 32
// characters.
std::string new_session_id() {
  std::array<unsigned char, 16> bytes{};
  // Session ids are bearer-like: guessing one must be infeasible.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

SessionManager::SessionManager(std::chrono::steady_clock::duration idle_limit, SessionLimits limits, SessionClock clock)
    : idle_limit_(idle_limit), limits_(limits), clock_(std::move(clock)) {}

std::shared_ptr<Session> SessionManager::create(std::shared_ptr<ServerHandler> handler, std::string version,
                                                const async::StopSignal& parent) {
  // Read before `handler` is moved into the session; it must not be null.
  std::string owner = handler->session_owner();
  auto session =
      std::make_shared<Session>(new_session_id(), std::move(handler), std::move(version), parent.child(), clock_);
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard lock(mutex_);
    // Making room and inserting share one lock, so concurrent creates cannot both take the last
    // free place.
    ended = make_room_locked(owner);
    auto in_order = use_order_.emplace(session->last_used(), session->id());
    sessions_.emplace(session->id(), Entry{session, owner, in_order});
    if (!owner.empty()) owned_[owner].insert(session->id());
  }
  // Outside the lock: firing a stop signal runs its callbacks.
  for (const auto& gone : ended) gone->stop().fire();
  return session;
}

std::vector<std::shared_ptr<Session>> SessionManager::make_room_locked(const std::string& owner) {
  std::vector<std::shared_ptr<Session>> ended;
  const auto now = clock_();
  for (auto it = least_recent_locked(); it != sessions_.end(); it = least_recent_locked()) {
    // The front is the least recently used, so the first live session within the limit ends the
    // search; one idle for exactly the limit stays.
    if (!it->second.session->stop().fired() && now - it->second.in_order->first <= idle_limit_) break;
    ended.push_back(erase_locked(it));
  }
  // Looked up after the idle pass, which may have erased this owner's set. With a limit of 64 and
  // 64 held, one goes and the new session makes 64 again.
  if (auto mine = owned_.find(owner); !owner.empty() && mine != owned_.end()) {
    while (!mine->second.empty() && mine->second.size() >= limits_.per_owner) {
      // An owner holds few sessions: the walk is over its own.
      auto oldest = sessions_.end();
      for (const auto& id : mine->second) {
        auto it = sessions_.find(id);
        if (oldest == sessions_.end() || it->second.session->last_used() < oldest->second.session->last_used()) {
          oldest = it;
        }
      }
      // Must be read before the erase, which invalidates `mine` when the set empties.
      const bool last = mine->second.size() == 1;
      ended.push_back(erase_locked(oldest));
      if (last) break;  // the owner's set is gone with its last session
    }
  }
  while (!sessions_.empty() && sessions_.size() >= limits_.total) ended.push_back(erase_locked(least_recent_locked()));
  return ended;
}

// Session::touch does not update this order, so stale entries are corrected here. If A is filed at
// 10 but was used at 50, and B is filed and used at 20, A moves to 50 and B is returned.
SessionManager::Table::iterator SessionManager::least_recent_locked() {
  while (!use_order_.empty()) {
    auto front = use_order_.begin();
    auto it = sessions_.find(front->second);
    const auto used = it->second.session->last_used();
    // An ended session counts as used longest ago.
    if (used == front->first || it->second.session->stop().fired()) return it;
    use_order_.erase(front);
    // Takes the id from the table, as the erased entry held the other copy; in_order must follow
    // the new entry or a later erase would use a dead iterator.
    it->second.in_order = use_order_.emplace(used, it->first);
  }
  return sessions_.end();
}

std::shared_ptr<Session> SessionManager::erase_locked(Table::iterator it) {
  auto session = std::move(it->second.session);
  use_order_.erase(it->second.in_order);
  if (auto mine = owned_.find(it->second.owner); mine != owned_.end()) {
    mine->second.erase(it->first);
    if (mine->second.empty()) owned_.erase(mine);
  }
  // Goes last, because the steps above read the id and owner stored in this entry.
  sessions_.erase(it);
  return session;
}

std::shared_ptr<Session> SessionManager::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  // An ended session may still be in the table, and counted by size(), until it is evicted or
  // removed; callers see it as unknown.
  if (it == sessions_.end() || it->second.session->stop().fired()) return nullptr;
  return it->second.session;
}

bool SessionManager::remove(const std::string& id) {
  std::shared_ptr<Session> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    gone = erase_locked(it);
  }
  gone->stop().fire();
  return true;
}

std::size_t SessionManager::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace kavro::mcp
