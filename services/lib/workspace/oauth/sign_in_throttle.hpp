#pragma once
// Slows password guessing at the sign-in form. Failures are counted per
// account from one client address, and per address, in a small in-memory
// table; past a few free tries each further failure shuts that key for a
// delay that doubles up to a cap. An account is never shut as a whole, so a
// guesser cannot keep its owner out from another address. A shut key is
// refused at once, never made to wait, so a flood of guesses holds no
// worker and queues nobody else's sign-in.
//
// Guesses spread over many addresses are counted per account as well: past
// a few free failures the account's sign-ins take turns, one per spacing
// that doubles up to a cap, each waiting for its turn (a timer, not a
// worker) before its password is tried. An address that proved the
// account's password before skips the line, so its owner is not slowed; a
// sign-in whose turn is further off than the longest wait is refused.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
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
  // Failures of one account from all addresses before its sign-ins take turns.
  std::size_t free_account_failures = 10;
  std::chrono::seconds first_account_spacing{1};
  std::chrono::seconds longest_account_spacing{8};
  // A sign-in waits for its turn at most this long; past it, it is refused.
  std::chrono::seconds longest_wait{30};
  // How long an address that proved an account's password skips its line.
  std::chrono::hours remember_proven{24 * 30};
};

// An e-mail address as the account lookup compares it: Unicode white space
// trimmed, then fully lower-cased.
[[nodiscard]] std::string normalized_sign_in_email(std::string_view email);

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SignInThrottle(SignInThrottleLimits limits = {});

  // Whether a sign-in of `account` (an e-mail address, compared as
  // normalized_sign_in_email gives it) from `address` (the client's IP;
  // empty when unknown) may be tried at `now`.
  [[nodiscard]] bool admits(std::string_view account, std::string_view address, Clock::time_point now) const;
  // How long a sign-in of `account` from `address` that admits() let
  // through waits for its turn before its password is tried (zero unless
  // the account's failures from all addresses passed the free ones), or
  // nothing when its turn is further off than the longest wait. Takes the
  // turn: the account's next sign-in waits a spacing longer.
  [[nodiscard]] std::optional<Clock::duration> take_turn(std::string_view account, std::string_view address,
                                                         Clock::time_point now);
  // A refused sign-in: counts against the account from this address, against
  // the account from all addresses, and against the address.
  void record_failure(std::string_view account, std::string_view address, Clock::time_point now);
  // A proven password clears the account's count from this address, and the
  // address skips the account's line from now on; the address keeps its own
  // count, so one good account cannot reset a guesser's address, and the
  // account keeps its count from all addresses.
  void record_success(std::string_view account, std::string_view address, Clock::time_point now = Clock::now());

  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::size_t failures = 0;
    Clock::time_point last_failure;
    Clock::time_point shut_until;
    Clock::time_point next_turn;  // of an account's line
    std::list<std::string>::iterator recency;
  };

  [[nodiscard]] bool shut(const std::string& key, Clock::time_point now) const;
  // The key's entry after one more failure at `now`.
  Entry* fail(std::string key, std::size_t free_failures, Clock::time_point now);

  SignInThrottleLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recency_;  // most recent failure first
  // Account and address pairs that proved the password, and when; at most
  // `capacity`, the oldest proof going first.
  std::unordered_map<std::string, Clock::time_point> proven_;
};

}  // namespace kavro::oauth
