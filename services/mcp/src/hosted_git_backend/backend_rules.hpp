#pragma once
// The rules that end a back-end run early, as pure functions of the times
// the run keeps (so tests give them any clock): silence on every side, a
// stalled delivery, and the rate floor a slow reader must keep; and the
// text an ended run leaves in its event, never one that quotes a token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavro::hosted_git_backend {

using Clock = std::chrono::steady_clock;

// More than this without output, delivery and request-body progress is idle.
inline constexpr std::chrono::seconds kBackendIdle{30};

// The transfer owes `min_rate` bytes per second once `grace` has passed.
struct RateFloor {
  std::uint64_t delivered = 0;
  std::uint64_t min_rate = 1024;
  Clock::time_point start;
  std::uint64_t grace_secs = 60;

  void add(std::uint64_t bytes);
};

// Whole seconds since the start exceed grace + delivered / min_rate (a rate
// of 0 counts as 1; sums saturate).
[[nodiscard]] bool rate_floor_broken(const RateFloor& floor, Clock::time_point now);

// Time since `stamp`, zero when the clock reads earlier.
[[nodiscard]] Clock::duration elapsed_since(Clock::time_point stamp, Clock::time_point now);

// Both `last` (output or delivery) and the request body's last progress lie
// more than kBackendIdle back.
[[nodiscard]] bool backend_idle(Clock::time_point last, Clock::time_point stdin_progress, Clock::time_point now);

// "git backend failed" for a text quoting a hosted git token or one that
// cleans to nothing; else the text without control characters (below 32 and
// 127..159), cut once it reaches 240 bytes.
[[nodiscard]] std::string scrub_backend_text(std::string_view text);

// "ok" for exit status 0; a wait failure's text or the standard error
// (invalid UTF-8 replaced) scrubbed otherwise. `wait` holds the exit code
// (-1 for a signal) or the wait failure's text.
[[nodiscard]] std::string backend_exit_text(const std::expected<int, std::string>& wait, std::string_view stderr_bytes);

}  // namespace kavro::hosted_git_backend
