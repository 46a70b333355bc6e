/*
 * Keeps failed sign-ins in one table under three kinds of key: an account with an address, an
 * account alone (its line) and an address alone. A sign-in asks admits first, then take_turn, and
 * ends in record_failure or record_success, which change what the next one meets. Proven pairs sit
 * in a second table that only take_turn and record_success use. The public methods hold the one
 * mutex for their whole run; shut and fail take no lock and count on the caller holding it.
 */
#include "oauth/sign_in_throttle.hpp"

#include <algorithm>
#include <cstdint>

#include "text/unicode_case.hpp"
#include "text/utf8.hpp"

namespace kavro::oauth {
namespace {

// Longer than any e-mail address; a longer text is keyed by its prefix, so
// no request can make one table entry large.
constexpr std::size_t kLongestThrottleKey = 320;

// Two cuts bound the work and the key: at most 1280 bytes are lower-cased, and at most 320 of the
// result are kept.
std::string account_key(std::string_view account, std::string_view address) {
  std::string key = "account:";
  // Trimmed before the cut, so no padding pushes the address out of its key.
  const auto trimmed = text::trim_unicode(account);
  key.append(std::string_view(normalized_sign_in_email(trimmed.substr(0, kLongestThrottleKey * 4)))
                 .substr(0, kLongestThrottleKey));
  // An address holds no line break; the pair cannot be spelled another way.
  key.push_back('\n');
  key.append(address.substr(0, kLongestThrottleKey));
  return key;
}

std::string line_key(std::string_view account) {
  const auto trimmed = text::trim_unicode(account);
  return "line:" + std::string(std::string_view(normalized_sign_in_email(trimmed.substr(0, kLongestThrottleKey * 4)))
                                   .substr(0, kLongestThrottleKey));
}

// The prefixes keep the three kinds of key apart in the one table they share.
std::string address_key(std::string_view address) {
  return "address:" + std::string(address.substr(0, kLongestThrottleKey));
}

}  // namespace

std::string normalized_sign_in_email(std::string_view email) { return text::unicode_lower(text::trim_unicode(email)); }

SignInThrottle::SignInThrottle(SignInThrottleLimits limits) : limits_(limits) {}

// The end is exclusive: at shut_until itself the key is open again. An entry still within its free
// failures keeps the clock's epoch there and so reads as open.
bool SignInThrottle::shut(const std::string& key, Clock::time_point now) const {
  const auto it = entries_.find(key);
  return it != entries_.end() && now < it->second.shut_until;
}

bool SignInThrottle::admits(std::string_view account, std::string_view address, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (shut(account_key(account, address), now)) return false;
  // With an unknown address only the pair is checked, so clients without one share a single pair
  // key per account.
  return address.empty() || !shut(address_key(address), now);
}

// Each entry owns one node of recency_ and holds its iterator, so table and list must change
// together. The pointer is good only until the entry is erased, and is null when the capacity is
// zero.
SignInThrottle::Entry* SignInThrottle::fail(std::string key, std::size_t free_failures, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (limits_.capacity == 0) return nullptr;
    if (entries_.size() >= limits_.capacity) {
      // The table goes first, because the key it is given lives in the list node that pop_back
      // destroys.
      entries_.erase(recency_.back());
      recency_.pop_back();
    }
    // The list takes its copy before the next line moves the key away.
    recency_.push_front(key);
    it = entries_.emplace(std::move(key), Entry{}).first;
    it->second.recency = recency_.begin();
  } else {
    // A splice moves the node without invalidating the stored iterator.
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    if (now - it->second.last_failure >= limits_.forget_after) it->second.failures = 0;
  }
  auto& e = it->second;
  ++e.failures;
  e.last_failure = now;
  if (e.failures <= free_failures) return &e;
  // With the default limits the 6th failure shuts a pair for 1 s, the 7th for 2 s and the 14th for
  // 256 s; the 15th would give 512 s and is capped at 300 s. The limit of 30 keeps the shift
  // within 64 bits.
  const auto doublings = std::min<std::size_t>(e.failures - free_failures - 1, 30);
  const auto delay = std::min(limits_.first_delay * (std::int64_t{1} << doublings), limits_.longest_delay);
  e.shut_until = now + delay;
  return &e;
}

std::optional<SignInThrottle::Clock::duration> SignInThrottle::take_turn(std::string_view account,
                                                                         std::string_view address,
                                                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (const auto proof = proven_.find(account_key(account, address));
      proof != proven_.end() && now - proof->second < limits_.remember_proven) {
    return Clock::duration::zero();
  }
  const auto it = entries_.find(line_key(account));
  if (it == entries_.end()) return Clock::duration::zero();
  auto& e = it->second;
  // Old failures are only passed over here; the count itself goes back to zero at the next
  // failure, in fail.
  if (now - e.last_failure >= limits_.forget_after || e.failures <= limits_.free_account_failures) {
    return Clock::duration::zero();
  }
  const auto doublings = std::min<std::size_t>(e.failures - limits_.free_account_failures - 1, 30);
  const auto spacing =
      std::min(limits_.first_account_spacing * (std::int64_t{1} << doublings), limits_.longest_account_spacing);
  // At a spacing of 8 s, five sign-ins arriving together on an idle line get waits of 0, 8, 16 and
  // 24 s, and the fifth, at 32 s, is refused. A refusal leaves next_turn alone, so it does not
  // lengthen the line.
  const auto turn = std::max(now, e.next_turn);
  if (turn - now > limits_.longest_wait) return std::nullopt;
  e.next_turn = turn + spacing;
  return turn - now;
}

void SignInThrottle::record_failure(std::string_view account, std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  fail(account_key(account, address), limits_.free_failures, now);
  // The line counts failures only; shutting it would shut the account.
  if (auto* line = fail(line_key(account), limits_.free_account_failures, now)) line->shut_until = {};
  if (!address.empty()) fail(address_key(address), limits_.free_address_failures, now);
}

void SignInThrottle::record_success(std::string_view account, std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto key = account_key(account, address);
  if (!proven_.contains(key) && proven_.size() >= limits_.capacity) {
    // With a capacity of zero the table is empty, and min_element would give end(), which erase
    // must not receive.
    if (limits_.capacity == 0) return;
    const auto oldest = std::min_element(proven_.begin(), proven_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    proven_.erase(oldest);
  }
  proven_[key] = now;
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The list node goes first, as its iterator is stored in the entry erased next.
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

std::size_t SignInThrottle::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kavro::oauth
