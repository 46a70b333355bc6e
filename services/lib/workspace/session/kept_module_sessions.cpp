/*
 * Keeps sessions in a map by key, beside a list of the keys in order of use. Each entry holds its
 * own place in that list, so the two must change together, under the one mutex. Sessions are
 * copied on the way in and on the way out, so no caller shares a token cell with the store.
 * Nothing expires in the background: a stale entry goes when it is next asked for, replaced,
 * forgotten or evicted.
 */
#include "session/kept_module_sessions.hpp"

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "config/positive_setting.hpp"

namespace kavro::session {

// A capacity of 0 becomes 1, and a keep time of zero or less makes each take miss.
KeptModuleSessions::KeptModuleSessions(std::chrono::seconds keep, std::size_t capacity, Clock clock)
    : keep_(std::min(keep, kLongestKeep)), capacity_(std::max<std::size_t>(capacity, 1)), clock_(std::move(clock)) {}

std::chrono::seconds KeptModuleSessions::keep_from_environment() {
  const auto seconds =
      config::positive_setting("KAVRO_MCP_SESSION_KEEP_SECONDS", static_cast<std::uint64_t>(kDefaultKeep.count()));
  // The cap is applied while the value is still unsigned, so a huge setting cannot overflow the
  // seconds: 600 gives 120.
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(kLongestKeep.count())));
}

std::chrono::steady_clock::time_point KeptModuleSessions::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

namespace {

// A copy of `client` whose token cell is its own: a renewal through either
// never reaches the other.
db::DbClient with_own_cell(const db::DbClient& client) {
  db::DbClient copy = client;
  auto cell = std::make_shared<db::TokenCell>();
  if (client.token) {
    // Token and poisoned flag are read under one lock, so the copy gets a matching pair.
    std::shared_lock read(client.token->mutex);
    cell->token = client.token->token;
    cell->poisoned = client.token->poisoned;
  }
  copy.token = std::move(cell);
  return copy;
}

// Whether the token of `client` leaves a call handed it now the time the
// longest keep would.
bool token_lasts(const db::DbClient& client) {
  if (!client.token) return false;
  std::shared_lock read(client.token->mutex);
  if (client.token->poisoned || !client.token->token) return false;
  const auto margin = static_cast<std::uint64_t>(KeptModuleSessions::kCallMargin.count());
  return !db::token_expires_within(client.token->token->claims, margin, db::whole_seconds(client.now()));
}

}  // namespace

std::optional<KeptSession> KeptModuleSessions::take(const std::string& key, const std::string& facts) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  const KeptSession& kept = found->second.session;
  // An age equal to the keep time is already too old: at 60 seconds, 59 passes and 60 is dropped.
  if (found->second.facts != facts || now() - found->second.kept_at >= keep_ || !token_lasts(kept.client)) {
    drop(found);
    return std::nullopt;
  }
  // Splicing leaves the entry's stored iterator valid. Use renews only the eviction order, not
  // kept_at.
  order_.splice(order_.begin(), order_, found->second.order);
  return KeptSession{with_own_cell(kept.client), kept.principal};
}

void KeptModuleSessions::keep(const std::string& key, const std::string& facts, const KeptSession& session) {
  std::lock_guard lock(mutex_);
  // Dropped before the eviction loop, so replacing a key in a full store pushes out no other
  // session; emplace would not overwrite it either.
  if (auto found = entries_.find(key); found != entries_.end()) drop(found);
  while (entries_.size() >= capacity_ && !order_.empty()) drop(entries_.find(order_.back()));
  order_.push_front(key);
  entries_.emplace(key,
                   Entry{KeptSession{with_own_cell(session.client), session.principal}, facts, now(), order_.begin()});
}

void KeptModuleSessions::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(key); found != entries_.end()) drop(found);
}

std::size_t KeptModuleSessions::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void KeptModuleSessions::drop(std::unordered_map<std::string, Entry>::iterator at) {
  // The list node goes first, because its iterator lives in the entry erased next. The caller
  // holds the mutex.
  order_.erase(at->second.order);
  entries_.erase(at);
}

}  // namespace kavro::session
