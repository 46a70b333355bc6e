#pragma once
// Slows password guessing at the sign-in form. Failures are counted per
// account and per client address in a small in-memory table; past a few
// free tries each further failure shuts that key for a delay that doubles
// up to a cap. A shut key is refused at once, never made to wait, so a
// flood of guesses holds no worker and queues nobody else's sign-in.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavro::oauth {

struct SignInThrottleLimits {
  // A person who mistypes a few times is never slowed; an address, which
  // many people may share, gets more.
  std::size_t free_failures = 5;
  std::size_t free_address_failures = 20;
  std::chrono::seconds first_delay{1};
  // Bounds how long a guesser can keep the owner of an account out.
  std::chrono::seconds longest_delay{300};
  // Quiet time after which a key's failures are forgotten.
  std::chrono::seconds forget_after{900};
  // Keys kept at most; the one that failed least recently goes first.
  std::size_t capacity = 10000;
};

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SignInThrottle(SignInThrottleLimits limits = {});

  // Whether a sign-in of `account` (an e-mail address, compared trimmed and
  // in lower case) from `address` (the client's IP; empty when unknown) may
  // be tried at `now`.
  [[nodiscard]] bool admits(std::string_view account, std::string_view address, Clock::time_point now) const;
  // A refused sign-in: counts against both keys.
  void record_failure(std::string_view account, std::string_view address, Clock::time_point now);
  // A proven password clears the account's count; the address keeps its
  // own, so one good account cannot reset a guesser's address.
  void record_success(std::string_view account);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::size_t failures = 0;
    Clock::time_point last_failure;
    Clock::time_point shut_until;
    std::list<std::string>::iterator recency;
  };

  [[nodiscard]] bool shut(const std::string& key, Clock::time_point now) const;
  void fail(std::string key, std::size_t free_failures, Clock::time_point now);

  SignInThrottleLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recency_;  // most recent failure first
};

}  // namespace kavro::oauth
