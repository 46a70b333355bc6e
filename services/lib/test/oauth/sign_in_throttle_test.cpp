// The sign-in throttle: free tries, a shut window that doubles up to its
// cap, per account from one address and per address, one spelling of an
// account whatever its case and blanks, forgetting after quiet time, a
// table that never grows past its capacity, and turns for guesses at one
// account spread over many addresses.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "oauth/sign_in_throttle.hpp"

namespace kavro::oauth {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

SignInThrottleLimits small_limits() {
  SignInThrottleLimits l;
  l.free_failures = 2;
  l.free_address_failures = 4;
  l.first_delay = 1s;
  l.longest_delay = 8s;
  l.forget_after = 60s;
  l.capacity = 100;
  return l;
}

TEST(SignInThrottle, EachFailurePastTheFreeOnesShutsTheAccountTwiceAsLong) {
  SignInThrottle t(small_limits());
  const auto t0 = Clock::time_point{} + 1000s;
  struct Step {
    const char* name;
    std::chrono::seconds shut_for;  // 0: still admitted right after the failure
  };
  const Step steps[] = {{"first", 0s}, {"second", 0s}, {"third", 1s}, {"fourth", 2s},
                        {"fifth", 4s}, {"sixth", 8s},  {"capped", 8s}};
  auto now = t0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    t.record_failure("ann@example.org", "", now);
    EXPECT_EQ(t.admits("ann@example.org", "", now), s.shut_for == 0s);
    if (s.shut_for > 0s) {
      EXPECT_FALSE(t.admits(" ANN@Example.org ", "", now + s.shut_for - 1ms));
      EXPECT_TRUE(t.admits("ann@example.org", "", now + s.shut_for));
    }
    // Another account is never held back by this one.
    EXPECT_TRUE(t.admits("bob@example.org", "", now));
    now += s.shut_for;
  }
  // A success clears the account; quiet time does too.
  t.record_success("Ann@example.org", "");
  t.record_failure("ann@example.org", "", now);
  EXPECT_TRUE(t.admits("ann@example.org", "", now));
  for (int i = 0; i < 3; ++i) t.record_failure("cid@example.org", "", now);
  EXPECT_FALSE(t.admits("cid@example.org", "", now));
  t.record_failure("cid@example.org", "", now + 61s);
  EXPECT_TRUE(t.admits("cid@example.org", "", now + 61s));
}

TEST(SignInThrottle, AnAddressGuessingManyAccountsIsShutForAllOfThem) {
  SignInThrottle t(small_limits());
  const auto now = Clock::time_point{} + 1000s;
  for (int i = 0; i < 5; ++i) t.record_failure("user" + std::to_string(i) + "@example.org", "192.0.2.7", now);
  EXPECT_FALSE(t.admits("new@example.org", "192.0.2.7", now));
  EXPECT_TRUE(t.admits("new@example.org", "192.0.2.8", now));
  EXPECT_TRUE(t.admits("new@example.org", "192.0.2.7", now + 1s));
  // A good password on one account does not reopen the address.
  t.record_failure("user0@example.org", "192.0.2.7", now + 1s);
  t.record_success("user1@example.org", "192.0.2.7");
  EXPECT_FALSE(t.admits("user1@example.org", "192.0.2.7", now + 1s));
}

// The account lookup trims Unicode white space and lower-cases fully: every
// spelling it takes for one account is that account's key here too.
TEST(SignInThrottle, EverySpellingTheLookupTakesIsOneAccount) {
  SignInThrottle t(small_limits());
  const auto now = Clock::time_point{} + 1000s;
  for (int i = 0; i < 3; ++i) t.record_failure("acct7@example.org", "192.0.2.9", now);
  const char* spellings[] = {
      "acct7@example.org",
      "acct7@example.org\u3000",        // ideographic space
      "\u00a0acct7@example.org",        // no-break space
      "\u2003ACCT7@Example.ORG\u2028",  // em space, line separator
      " \t\u205facct7@example.org\u0085 ",
  };
  for (const auto* spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_FALSE(t.admits(spelling, "192.0.2.9", now));
  }
  EXPECT_EQ(normalized_sign_in_email("\u3000\u00c9VE@Example.org\u2003"), "\u00e9ve@example.org");
  // Failures under any spelling count for the one account.
  SignInThrottle u(small_limits());
  u.record_failure("Bo@example.org\u3000", "192.0.2.9", now);
  u.record_failure("\u00a0bo@example.org", "192.0.2.9", now);
  u.record_failure("BO@EXAMPLE.ORG", "192.0.2.9", now);
  EXPECT_FALSE(u.admits("bo@example.org", "192.0.2.9", now));
}

// A guesser shuts the account from its own address only: the owner signing
// in from elsewhere is never held back, however long the guessing goes on.
TEST(SignInThrottle, AGuesserCannotKeepTheOwnerOut) {
  SignInThrottle t(small_limits());
  auto now = Clock::time_point{} + 1000s;
  for (int i = 0; i < 40; ++i) {
    t.record_failure("victim@example.org", "198.51.100.66", now);
    EXPECT_TRUE(t.admits("victim@example.org", "203.0.113.5", now));
    now += 1s;
  }
  EXPECT_FALSE(t.admits("victim@example.org", "198.51.100.66", now));
  EXPECT_FALSE(t.admits("other@example.org", "198.51.100.66", now));  // the address is shut for every account
  // The owner's own mistakes still count, from the owner's address.
  for (int i = 0; i < 3; ++i) t.record_failure("victim@example.org", "203.0.113.5", now);
  EXPECT_FALSE(t.admits("victim@example.org", "203.0.113.5", now));
  t.record_success("victim@example.org", "203.0.113.5");
  EXPECT_TRUE(t.admits("victim@example.org", "203.0.113.5", now));
  EXPECT_FALSE(t.admits("victim@example.org", "198.51.100.66", now));
}

// Guesses at one account from ever new addresses never shut a door, but past
// the account's free failures its sign-ins take turns at a spacing that
// doubles up to its cap; a turn further off than the longest wait is
// refused. The owner's proven address skips the line.
TEST(SignInThrottle, GuessesSpreadOverAddressesTakeTurnsAndTheOwnerSkipsTheLine) {
  auto limits = small_limits();
  limits.free_account_failures = 3;
  limits.first_account_spacing = 1s;
  limits.longest_account_spacing = 4s;
  limits.longest_wait = 10s;
  limits.forget_after = 100h;
  limits.remember_proven = 1h;
  SignInThrottle t(limits);
  auto now = Clock::time_point{} + 1000s;
  const std::string owner = "203.0.113.5";
  t.record_success("victim@example.org", owner, now);
  int next_address = 0;
  const auto fresh = [&next_address] { return "198.51.100." + std::to_string(++next_address); };
  using Turn = std::optional<Clock::duration>;
  const Turn none = Clock::duration::zero();

  for (int i = 0; i < 3; ++i) {
    t.record_failure("victim@example.org", fresh(), now);
    EXPECT_EQ(t.take_turn("victim@example.org", fresh(), now), none) << "free failure " << i;
  }
  struct Step {
    std::chrono::seconds spacing;
  };
  for (const auto& step : {Step{1s}, Step{2s}, Step{4s}, Step{4s}}) {
    SCOPED_TRACE(step.spacing.count());
    t.record_failure("victim@example.org", fresh(), now);
    const auto guesser = fresh();
    EXPECT_TRUE(t.admits("victim@example.org", guesser, now)) << "no door is shut";
    EXPECT_EQ(t.take_turn("victim@example.org", guesser, now), none);
    EXPECT_EQ(t.take_turn("victim@example.org", fresh(), now), Turn{step.spacing});
    EXPECT_EQ(t.take_turn("victim@example.org", fresh(), now), Turn{2 * step.spacing});
    EXPECT_EQ(t.take_turn("victim@example.org", owner, now), none);
    EXPECT_EQ(t.take_turn(" Victim@Example.org", owner, now), none);
    EXPECT_EQ(t.take_turn("bystander@example.org", fresh(), now), none);
    now += 3 * step.spacing;
  }
  // At the cap of 4 s, turns at 0, 4 and 8 s wait; the one at 12 s is refused.
  EXPECT_EQ(t.take_turn("victim@example.org", fresh(), now), none);
  EXPECT_EQ(t.take_turn("victim@example.org", fresh(), now), Turn{4s});
  EXPECT_EQ(t.take_turn("victim@example.org", fresh(), now), Turn{8s});
  EXPECT_EQ(t.take_turn("victim@example.org", fresh(), now), std::nullopt);
  EXPECT_EQ(t.take_turn("victim@example.org", owner, now), none);
  // The owner's proof lasts as long as it is remembered; then the owner
  // waits in line too.
  const auto later = now + limits.remember_proven;
  EXPECT_EQ(t.take_turn("victim@example.org", fresh(), later), none);
  EXPECT_EQ(t.take_turn("victim@example.org", owner, later), Turn{4s});
  // Quiet time forgets the guessing.
  EXPECT_EQ(t.take_turn("victim@example.org", fresh(), now + limits.forget_after), none);
  EXPECT_EQ(t.take_turn("victim@example.org", fresh(), now + limits.forget_after), none);
}

TEST(SignInThrottle, TheTableStaysWithinItsCapacity) {
  auto limits = small_limits();
  limits.capacity = 10;
  SignInThrottle t(limits);
  const auto now = Clock::time_point{} + 1000s;
  for (int i = 0; i < 3; ++i) t.record_failure("kept@example.org", "", now);
  EXPECT_FALSE(t.admits("kept@example.org", "", now));
  for (int i = 0; i < 1000; ++i) {
    t.record_failure(std::to_string(i) + std::string(5000, 'x'), "", now);
    EXPECT_LE(t.size(), 10u);
  }
  // The flood pushed out the key that failed least recently; the newest stay.
  EXPECT_TRUE(t.admits("kept@example.org", "", now));
  for (int i = 0; i < 3; ++i) t.record_failure("late@example.org", "", now);
  EXPECT_FALSE(t.admits("late@example.org", "", now));
}

}  // namespace
}  // namespace kavro::oauth
