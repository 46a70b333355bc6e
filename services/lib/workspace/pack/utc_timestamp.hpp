#pragma once
// The time stamps pack records carry: UTC to the second as
// "YYYY-MM-DDTHH:MM:SSZ", every part zero-padded.

#include <cstdint>
#include <string>

namespace kavro::pack {

// The real-time clock now; a clock set before 1970 gives the first second of
// 1970.
[[nodiscard]] std::string utc_timestamp();

// `seconds` since the start of 1970 in that form; negative counts as 0.
[[nodiscard]] std::string format_utc_timestamp(std::int64_t seconds);

}  // namespace kavro::pack
