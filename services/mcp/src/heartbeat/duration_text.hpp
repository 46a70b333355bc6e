#pragma once
// Heartbeat timeouts as short duration texts ("90s", "1m30s"): their value in
// milliseconds and the bounded form a run uses. Pure; bad input gives no
// value or the default, never an error.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::heartbeat {

// A heartbeat statement never runs longer than five minutes.
inline constexpr unsigned __int128 kMaxTimeoutMillis = 300000;
inline constexpr std::string_view kDefaultTimeoutText = "300s";

// Groups of digits and a unit (w d h m s ms us µs ns), no blanks; sub-millisecond
// groups count nothing. None for an empty or invalid text or an overflow.
[[nodiscard]] std::optional<unsigned __int128> parse_duration_text(std::string_view text);

// The trimmed text when it is a duration of at most kMaxTimeoutMillis, else
// kDefaultTimeoutText. The accepted text is kept as written.
[[nodiscard]] std::string normalize_duration_text(std::string_view text);

}  // namespace kavro::heartbeat
