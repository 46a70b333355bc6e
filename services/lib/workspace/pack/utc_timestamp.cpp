/*
 * Reads the clock in whole seconds, dropping the nanoseconds, and formats the broken-down UTC
 * time.
 */
#include "pack/utc_timestamp.hpp"

#include <ctime>

#include <fmt/format.h>

namespace kavro::pack {

std::string utc_timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return format_utc_timestamp(now.tv_sec);
}

std::string format_utc_timestamp(std::int64_t seconds) {
  const std::time_t t = seconds < 0 ? 0 : static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  // tm_year counts from 1900 and tm_mon from 0: January 1970 arrives as 70 and 0.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace kavro::pack
