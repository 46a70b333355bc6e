/*
 * Keeps live sessions in a map guarded by one mutex and hands them out as shared pointers, so a
 * caller can still hold a session that has left the map. Expiry has no timer: the sweep runs
 * inside `create`, and until then a stopped or idle session still counts in `size`, although
 * `find` already hides a stopped one.
 */
#include "mcp/session_manager.hpp"

#include <array>
#include <random>
#include <stdexcept>

#include <openssl/rand.h>

namespace kavro::mcp {

namespace {

std::string new_session_id() {
  std::array<unsigned char, 16> bytes{};
  // Session ids are bearer-like: guessing one must be infeasible.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first: byte 0xA7 becomes "a7", so 16 bytes give 32 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

SessionManager::SessionManager(std::chrono::steady_clock::duration idle_limit) : idle_limit_(idle_limit) {}

std::shared_ptr<Session> SessionManager::create(std::shared_ptr<ServerHandler> handler, std::string version,
                                                const async::StopSignal& parent) {
  auto session = std::make_shared<Session>(new_session_id(), std::move(handler), std::move(version), parent.child());
  std::lock_guard lock(mutex_);
  expire_idle_locked();
  sessions_.emplace(session->id(), session);
  return session;
}

std::shared_ptr<Session> SessionManager::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->stop().fired()) return nullptr;
  return it->second;
}

bool SessionManager::remove(const std::string& id) {
  std::shared_ptr<Session> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    gone = std::move(it->second);
    sessions_.erase(it);
  }
  // Fired after the mutex is let go, so whatever the signal sets off does not run under this
  // manager's lock.
  gone->stop().fire();
  return true;
}

std::size_t SessionManager::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// The caller must already hold `mutex_`, which is not recursive.
void SessionManager::expire_idle_locked() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->stop().fired() || now - it->second->last_used() > idle_limit_) {
      it->second->stop().fire();
      // `erase` returns the next valid iterator, which is why the loop header does not advance.
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kavro::mcp
