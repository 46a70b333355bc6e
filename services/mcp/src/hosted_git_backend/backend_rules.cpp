/*
 * Holds the rules that decide when a back end run is too slow or idle, and what text about its
 * failure may be passed on. The time rules get the current time as an argument and read no clock
 * themselves.
 */
#include "hosted_git_backend/backend_rules.hpp"

#include <limits>

#include "hosted_git/hosted_id.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git_backend {
namespace {

constexpr std::string_view kBackendFailed = "git backend failed";
constexpr std::size_t kScrubbedBytes = 240;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the remaining room, because the sum itself could wrap.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_kept(char32_t cp) { return cp >= 32 && (cp < 127 || cp > 159); }

}  // namespace

void RateFloor::add(std::uint64_t bytes) { delivered = saturating_add(delivered, bytes); }

bool rate_floor_broken(const RateFloor& floor, Clock::time_point now) {
  const auto rate = floor.min_rate == 0 ? 1 : floor.min_rate;
  // Each `min_rate` bytes delivered buy one more second: with a grace of 10, a rate of 1000 and
  // 5000 bytes, 15 seconds are allowed. Part seconds are cut off, so the floor breaks at 16.
  const auto allowed = saturating_add(floor.grace_secs, floor.delivered / rate);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed_since(floor.start, now)).count();
  return static_cast<std::uint64_t>(secs) > allowed;
}

Clock::duration elapsed_since(Clock::time_point stamp, Clock::time_point now) {
  // A stamp later than `now` counts as no time passed, which keeps the unsigned cast above from
  // turning a negative value into a huge one.
  return now > stamp ? now - stamp : Clock::duration::zero();
}

bool backend_idle(Clock::time_point last, Clock::time_point stdin_progress, Clock::time_point now) {
  // Progress on either side is enough to keep the run alive.
  return elapsed_since(last, now) > kBackendIdle && elapsed_since(stdin_progress, now) > kBackendIdle;
}

std::string scrub_backend_text(std::string_view text) {
  // One token prefix anywhere replaces the whole text, so no part of a token gets through.
  if (text.find(hosted_git::kGitTokenPrefix) != std::string_view::npos) return std::string(kBackendFailed);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < kScrubbedBytes) {
    const auto start = pos;
    auto cp = text::next_code_point(text, pos);
    if (!cp) continue;  // next_code_point stepped past the bad bytes
    // Appended as a whole code point, so the length limit never splits a character.
    if (is_kept(*cp)) out.append(text.substr(start, pos - start));
  }
  if (out.empty()) return std::string(kBackendFailed);
  return out;
}

std::string backend_exit_text(const std::expected<int, std::string>& wait, std::string_view stderr_bytes) {
  if (!wait) return scrub_backend_text(wait.error());
  // Anything written to stderr is ignored when the exit code is 0.
  if (*wait == 0) return "ok";
  return scrub_backend_text(text::to_utf8_lossy(std::string(stderr_bytes)));
}

}  // namespace kavro::hosted_git_backend
