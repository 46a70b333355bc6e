#include "oauth/sign_in_throttle.hpp"

#include <algorithm>
#include <cstdint>

namespace kavro::oauth {
namespace {

// Longer than any e-mail address; a longer text is keyed by its prefix, so
// no request can make one table entry large.
constexpr std::size_t kLongestThrottleKey = 320;

std::string throttle_key(std::string_view kind, std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string key(kind);
  key.append(text.substr(0, kLongestThrottleKey));
  std::ranges::transform(key, key.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return key;
}

}  // namespace

SignInThrottle::SignInThrottle(SignInThrottleLimits limits) : limits_(limits) {}

bool SignInThrottle::shut(const std::string& key, Clock::time_point now) const {
  const auto it = entries_.find(key);
  return it != entries_.end() && now < it->second.shut_until;
}

bool SignInThrottle::admits(std::string_view account, std::string_view address, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (shut(throttle_key("account:", account), now)) return false;
  return address.empty() || !shut(throttle_key("address:", address), now);
}

void SignInThrottle::fail(std::string key, std::size_t free_failures, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (limits_.capacity == 0) return;
    if (entries_.size() >= limits_.capacity) {
      entries_.erase(recency_.back());
      recency_.pop_back();
    }
    recency_.push_front(key);
    it = entries_.emplace(std::move(key), Entry{}).first;
    it->second.recency = recency_.begin();
  } else {
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    if (now - it->second.last_failure >= limits_.forget_after) it->second.failures = 0;
  }
  auto& e = it->second;
  ++e.failures;
  e.last_failure = now;
  if (e.failures <= free_failures) return;
  const auto doublings = std::min<std::size_t>(e.failures - free_failures - 1, 30);
  const auto delay = std::min(limits_.first_delay * (std::int64_t{1} << doublings), limits_.longest_delay);
  e.shut_until = now + delay;
}

void SignInThrottle::record_failure(std::string_view account, std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  fail(throttle_key("account:", account), limits_.free_failures, now);
  if (!address.empty()) fail(throttle_key("address:", address), limits_.free_address_failures, now);
}

void SignInThrottle::record_success(std::string_view account) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(throttle_key("account:", account));
  if (it == entries_.end()) return;
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

std::size_t SignInThrottle::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kavro::oauth
