#pragma once
// Signed-in module sessions kept between one caller's calls. Opening a
// module session costs a grant (with the principal's provisioning) and a
// refresh sign-in; a kept one skips both and only its access token is
// reused. Everything that decides whether the call may run still runs on
// every call: the bearer check, the root reads, the attestation of the kept
// token and the registry's final check. A kept session is handed out only
// for exactly the facts it was opened under (caller, target and its
// lifetime, chain, principal and, for an administrator, the profile its
// account was provisioned from), only while its token has well over a call's
// time left, and is forgotten as soon as a call on it fails.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/db_client.hpp"

namespace kavro::session {

// A signed-in module session: its bearer-only client and the principal it
// was signed in as ("user:<token>" in the target).
struct KeptSession {
  db::DbClient client;
  std::string principal;
};

class KeptModuleSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Sessions older than `keep` are not handed out; at most `capacity` are
  // kept, the least recently used going first.
  explicit KeptModuleSessions(std::chrono::seconds keep, std::size_t capacity = kDefaultCapacity, Clock clock = {});

  // The keep time from KAVRO_MCP_SESSION_KEEP_SECONDS (default 60, at most
  // kLongestKeep).
  [[nodiscard]] static std::chrono::seconds keep_from_environment();

  // A copy of the session kept under `key` (one per caller and target), its
  // client with a token cell of its own (a renewal through the copy never
  // reaches the kept one), while it is young enough and was opened under
  // exactly `facts`; nothing otherwise, and a session kept under other facts
  // is dropped.
  [[nodiscard]] std::optional<KeptSession> take(const std::string& key, const std::string& facts);
  // Keeps `session`, opened under `facts`, under `key`, replacing what was
  // there, aged from now.
  void keep(const std::string& key, const std::string& facts, const KeptSession& session);
  void forget(const std::string& key);

  [[nodiscard]] std::size_t size() const;

  static constexpr std::size_t kDefaultCapacity = 512;
  static constexpr std::chrono::seconds kDefaultKeep{60};
  // A module session's access token lives five minutes; a session handed
  // out at this age still leaves a call three minutes.
  static constexpr std::chrono::seconds kLongestKeep{120};
  // Whatever the keep time, a token that ends within this is not handed out.
  static constexpr std::chrono::seconds kCallMargin{180};

 private:
  struct Entry {
    KeptSession session;
    std::string facts;
    std::chrono::steady_clock::time_point kept_at;
    std::list<std::string>::iterator order;
  };
  [[nodiscard]] std::chrono::steady_clock::time_point now() const;
  void drop(std::unordered_map<std::string, Entry>::iterator at);

  std::chrono::seconds keep_;
  std::size_t capacity_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // most recently used first
};

}  // namespace kavro::session
