#pragma once
// The failure of every AI operation: a text shown to people (a stable
// snake_case code for input checks) and how it is classed.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::ai::provider {

enum class AiErrorKind : std::uint8_t {
  NotFound = 0,     // not configured or not present
  Unavailable = 1,  // the module's AI tables are missing
  Forbidden = 2,    // refused by policy
  Invalid = 3,      // input failed a check
  Provider = 4,     // an outside party failed
  Busy = 5,         // too many AI requests in flight
};

struct AiError {
  std::string message;
  AiErrorKind kind = AiErrorKind::Provider;

  friend bool operator==(const AiError&, const AiError&) = default;
};

[[nodiscard]] inline AiError new_ai_error(AiErrorKind kind, std::string_view message) {
  return AiError{std::string(message), kind};
}

}  // namespace kavro::ai::provider
