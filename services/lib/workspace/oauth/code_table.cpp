/*
 * Keeps issued authorization codes in a map, each method holding the mutex for its whole body.
 */
#include "oauth/code_table.hpp"

namespace kavro::oauth {

void AuthorizationCodeTable::insert(std::string code, AuthorizationCodeGrant grant) {
  std::lock_guard lock(mutex_);
  codes_.insert_or_assign(std::move(code), std::move(grant));
}

// Lookup and removal share one lock, so of two concurrent exchanges of a code only one gets the
// grant. Expiry is not tested here: an entry past expires_at is returned until remove_expired
// drops it.
std::optional<AuthorizationCodeGrant> AuthorizationCodeTable::take(std::string_view code) {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  auto grant = std::move(it->second);
  codes_.erase(it);
  return grant;
}

std::size_t AuthorizationCodeTable::remove_expired(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  return std::erase_if(codes_, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

std::size_t AuthorizationCodeTable::size() const {
  std::lock_guard lock(mutex_);
  return codes_.size();
}

}  // namespace kavro::oauth
