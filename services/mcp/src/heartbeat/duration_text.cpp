#include "heartbeat/duration_text.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "text/utf8.hpp"

namespace kavro::heartbeat {
namespace {

using u128 = unsigned __int128;

constexpr std::string_view kMicroSign = "\xC2\xB5";

constexpr std::array<std::pair<std::string_view, std::uint64_t>, 9> kUnits{{
    {"w", 604800000},
    {"d", 86400000},
    {"h", 3600000},
    {"m", 60000},
    {"s", 1000},
    {"ms", 1},
    {"us", 0},
    {"\xC2\xB5s", 0},
    {"ns", 0},
}};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::uint64_t> unit_millis(std::string_view unit) {
  for (const auto& [name, millis] : kUnits) {
    if (name == unit) return millis;
  }
  return std::nullopt;
}

// The length of the unit run at the start of `rest`: ASCII letters and micro signs.
std::size_t unit_run(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    if (is_ascii_letter(rest[i])) {
      ++i;
    } else if (rest.substr(i).starts_with(kMicroSign)) {
      i += kMicroSign.size();
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

std::optional<u128> parse_duration_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr u128 kMax = ~u128{0};
  u128 total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    u128 number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      const auto digit = static_cast<u128>(text[i] - '0');
      if (number > (kMax - digit) / 10) return std::nullopt;
      number = number * 10 + digit;
      ++i;
    }
    const auto run = unit_run(text.substr(i));
    if (run == 0) return std::nullopt;
    const auto millis = unit_millis(text.substr(i, run));
    if (!millis) return std::nullopt;
    i += run;
    if (*millis != 0 && number > kMax / *millis) return std::nullopt;
    const u128 product = number * *millis;
    if (total > kMax - product) return std::nullopt;
    total += product;
  }
  return total;
}

std::string normalize_duration_text(std::string_view text) {
  const auto trimmed = text::trim_unicode(text);
  if (const auto millis = parse_duration_text(trimmed); millis && *millis <= kMaxTimeoutMillis) {
    return std::string(trimmed);
  }
  return std::string(kDefaultTimeoutText);
}

}  // namespace kavro::heartbeat
