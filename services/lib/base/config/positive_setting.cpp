/*
 * Reads an environment variable as a decimal count, giving the fallback unless the whole text is a
 * nonzero number that fits 64 bits.
 */
#include "config/positive_setting.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace kavro::config {

std::uint64_t positive_setting(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  const std::string_view text(raw);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "30s" parses as 30 but leaves end before the "s", so it falls back.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
  return value;
}

}  // namespace kavro::config
